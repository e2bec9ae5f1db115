#pragma once
// A tmux server of its own as the terminal a person would use: a command runs
// in its one pane, keys are typed with send-keys and the screen is read back
// with capture-pane.
#include <chrono>
#include <functional>
#include <string>

#include "tests/support/process.hpp"

namespace mq::testing {

class TmuxPane {
 public:
  // Starts `command` (a shell command line) in a cols x rows pane. `prefix`
  // goes before every tmux invocation (e.g. "ip netns exec NAME"), so that
  // the server and everything in the pane run there.
  TmuxPane(const std::string& command, int cols, int rows, const std::string& prefix = "");
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  // Types text literally.
  void type(const std::string& text) const;
  // Presses keys by tmux name ("Enter", "C-]").
  void press(const std::string& keys) const;
  // Sends raw bytes in one write, given as hexadecimal ("61 62 1d").
  void send_hex(const std::string& hex) const;
  // Pastes `bytes` as a terminal pastes text (paste-buffer: line feeds
  // become carriage returns).
  void paste(const std::string& bytes) const;
  void resize(int cols, int rows) const;
  // The visible screen, rows joined by "\n".
  std::string screen() const;
  // The same with the rows scrolled off above it first.
  std::string screen_and_history() const;
  // The same with each row's styles as escape sequences (`capture-pane -e`),
  // then a last line with the cursor's column and row.
  std::string styled_screen() const;
  // Waits (up to `limit`) until the screen satisfies `ready`; false when it
  // never did.
  bool wait_screen(const std::function<bool(const std::string&)>& ready,
                   std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  bool wait_text(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // True once the pane's command has ended (the pane stays, showing its
  // last screen).
  bool dead() const;
  bool wait_dead(std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // A tmux format expanded for the pane ("#{pane_title}",
  // "#{keypad_cursor_flag}"), without the final line feed.
  std::string format(const std::string& text) const;
  // The exit status of the pane's command, once dead.
  int exit_status() const;
  // The process of the pane's command.
  int pane_pid() const;

 private:
  std::string tmux(const std::string& args, int* status = nullptr) const;
  TempDir dir_{"mq-tmux"};
  std::string base_;
};

}  // namespace mq::testing

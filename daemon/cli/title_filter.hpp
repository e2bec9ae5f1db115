#pragma once
// What an attached terminal's title shows once a session has been given a
// name: the name, not the titles its program keeps setting (a shell's
// prompt sets one every time). The program's titles stay in the session's
// own terminal, where control mode reads them as the pane's title.
#include <cstdint>
#include <string>
#include <string_view>

namespace mq::local {

// The sequence that sets the window's title to `name`, its control
// characters escaped so that no name can send the terminal a command.
std::string window_title_sequence(std::string_view name);

// Takes the window-title sequences out of a session's output on its way to
// the terminal: OSC 0 and OSC 2, ended by BEL or ST, and the title stack's
// push and pop (CSI 22 t, CSI 23 t), whose pop would bring back a title the
// program set before. Everything else passes unchanged and in order. A
// sequence cut between two chunks is held until it is known to be another
// one, which changes nothing on screen: a terminal acts on it only once it
// is complete.
//
// Other strings (an OSC that is no title, DCS, SOS, PM, APC) pass as they
// come, and a name to show waits until the terminal is out of them: written
// into one, it would end the program's string early and show the rest of it
// as text. Inside a DCS, an escape other than ST stays part of the string, as
// tmux's passthrough doubles the escapes it carries.
class TitleFilter {
 public:
  std::string filter(std::string_view bytes);
  // Forgets a sequence in progress (the terminal was told to cancel it).
  void reset();
  // Sets the terminal's title to `name` at the first point between
  // sequences: in the next `filter` result, at once when nothing is open.
  void show_title(std::string_view name);

 private:
  enum class State : uint8_t {
    kGround,
    kEscape,
    kOscNumber,
    kOscDropped,
    kOscDroppedEscape,
    kCsi,
    kOscString,
    kOscStringEscape,
    kDcsString,
    kDcsStringEscape,
  };
  void step(char c, std::string& out);
  void pass_held(std::string& out);
  bool is_title_stack(char final) const;
  // True inside a string the terminal has begun to receive.
  bool in_passed_string() const;

  State state_ = State::kGround;
  std::string pending_title_;
  // The start of a sequence not yet known to be a title's.
  std::string held_;
  uint32_t osc_number_ = 0;
};

}  // namespace mq::local

// Compares our screen with tmux's for the same recorded bytes: each fixture
// is the output of a real program captured through a pseudo-terminal; tmux
// shows it by running `cat` on it in a detached pane of the same size, and
// `capture-pane -p` prints the pane.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "platform/vt/format.hpp"
#include "platform/vt/terminal.hpp"

namespace fs = std::filesystem;

namespace {



using mq::testing::quote;
using mq::testing::read_file;
using mq::testing::shell;

// One tmux server on its own socket in a temporary folder, with the status
// line off so that the pane has the whole size.
class Tmux {
 public:
  Tmux() { std::ofstream(dir_.file("conf")) << "set -g status off\nset -g history-limit 5000\n"; }
  ~Tmux() { shell("timeout 5 tmux -S " + quote(sock_) + " kill-server 2>/dev/null"); }

  // The pane's text after `cat file` in a pane of cols x rows, with its
  // history when asked.
  std::string show(const fs::path& file, int cols, int rows, bool history = false) {
    std::string tmux = "timeout 10 tmux -S " + quote(sock_) + " -f " + quote(dir_.file("conf"));
    std::string inner = "cat " + quote(file.string()) + "; tmux wait-for -S shown; sleep 30";
    int st = -1;
    shell(tmux + " new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " +
              quote(inner),
          &st);
    if (st != 0) return "<tmux failed to start>";
    shell(tmux + " wait-for shown", &st);
    if (st != 0) return "<tmux timed out>";
    std::string out = shell(tmux + " capture-pane -p" + (history ? " -S -" : ""));
    shell(tmux + " kill-server 2>/dev/null");
    return out;
  }

 private:
  mq::testing::TempDir dir_{"mq-vt-tmux"};
  std::string sock_ = dir_.file("sock");
};

std::string ours(const std::string& bytes, uint16_t cols, uint16_t rows, bool history = false) {
  mq::vt::Terminal t(cols, rows);
  t.feed(bytes);
  mq::vt::FormatOptions opts;
  opts.history = history;
  std::string out;
  mq::vt::format_terminal(t, opts, out);
  return out + "\n";
}

fs::path fixtures() {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests/vt/fixtures";
}

struct Fixture {
  const char* name;
  const char* why;  // what the fixture exercises
  uint16_t cols = 80;
  uint16_t rows = 24;
  bool history = false;
};

class Differential : public testing::TestWithParam<Fixture> {};

TEST_P(Differential, ScreenMatchesTmux) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  const fs::path file = fixtures() / (std::string(GetParam().name) + ".bin");
  ASSERT_TRUE(fs::exists(file)) << file;
  Tmux tmux;  // throws, failing the test, when its folder cannot be made
  const Fixture& f = GetParam();
  const std::string theirs = tmux.show(file, f.cols, f.rows, f.history);
  EXPECT_EQ(ours(read_file(file), f.cols, f.rows, f.history), theirs) << f.name << ": " << f.why;
}

// All recorded at 80x24; replayed at other sizes too, where the same bytes
// must wrap and scroll the same way in both terminals.
const Fixture kFixtures[] = {
    {"ls_color", "SGR colours and resets from ls --color"},
    {"git_graph", "graph drawing characters and decorations"},
    {"top_batch", "long lines, padding and truncation"},
    {"shell_prompt", "an interactive shell with a coloured prompt and bracketed paste"},
    {"vi_scroll", "the alternate screen, scroll regions and cursor motion of vi"},
    {"less_file", "the alternate screen, clear-to-end and reverse video of less"},
    {"man_page", "bold and underlined text of man through less"},
    {"cjk_emoji", "wide characters wrapping at the right margin"},
    {"cjk_emoji", "a wide character that does not fit in the last column", 11, 6},
    {"ls_color", "long coloured lines wrapping and scrolling into history", 17, 4, true},
    {"git_graph", "history of a narrow pane", 20, 3, true},
    // Not 13 columns: there the 13-cell prompt leaves the cursor waiting to
    // wrap when bash sends EL; like xterm we take EL to cancel that wait, so
    // the next letter lands in the last column, where tmux keeps the wait
    // and wraps first.
    {"shell_prompt", "prompt lines wrapping in a narrow pane", 14, 5, true},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, Differential, testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           const Fixture& f = info.param;
                           return fmt::format("{}_{}x{}{}", f.name, f.cols, f.rows, f.history ? "_history" : "");
                         });

}  // namespace

// Compares our screen with tmux's for the same recorded bytes: each fixture
// is the output of a real program captured through a pseudo-terminal; tmux
// shows it by running `cat` on it in a detached pane of the same size, and
// `capture-pane -p` prints the pane.
#include <gtest/gtest.h>

#include "tests/support/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/vt/format.hpp"
#include "platform/vt/terminal.hpp"
#include "tests/vt/screen_cases.hpp"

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

// The case's name, so that a test's listing names it and stays the same
// from run to run (the default prints the bytes, pointers among them).
void PrintTo(const Fixture& c, std::ostream* os) { *os << c.name; }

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
    {"shell_prompt", "prompt lines wrapping in a narrow pane", 14, 5, true},
    {"shell_prompt", "a 13-cell prompt leaves the cursor waiting to wrap when bash sends EL", 13, 5, true},
};

// Short byte strings, each in a session of its own on one tmux server: what
// the pane shows (rows joined by '|' as the cases write them) and where the
// cursor is. The pane's output processing is off so that the bytes reach
// tmux as they are.
struct TmuxScreen {
  std::string screen;
  int cx = -1, cy = -1;
};

std::vector<TmuxScreen> tmux_screens(const std::vector<mq::vt::cases::ScreenCase>& cases) {
  mq::testing::TempDir dir{"mq-vt-tmux"};
  std::ofstream(dir.file("conf")) << "set -g status off\n";
  const std::string tmux = "timeout 20 tmux -S " + quote(dir.file("sock")) + " -f " + quote(dir.file("conf"));
  // One tmux command line each to start every session, to wait for each to
  // have shown its bytes, and to read every pane with its cursor.
  std::string start, wait, read;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string in = dir.file(fmt::format("in{}", i));
    std::ofstream(in, std::ios::binary) << cases[i].input;
    const std::string inner = fmt::format("stty -opost; cat {}; tmux wait-for -S shown{}; sleep 60", quote(in), i);
    const std::string then = i == 0 ? " " : " \\; ";
    start += fmt::format("{}new-session -d -s c{} -x {} -y {} {}", then, i, cases[i].cols, cases[i].rows, quote(inner));
    wait += fmt::format("{}wait-for shown{}", then, i);
    read += fmt::format("{}capture-pane -p -t c{} \\; display -p -t c{} '#{{cursor_x}} #{{cursor_y}}'", then, i, i);
  }
  std::vector<TmuxScreen> out(cases.size());
  int st = -1;
  shell(tmux + start, &st);
  if (st == 0) shell(tmux + wait, &st);
  const std::string text = st == 0 ? shell(tmux + read, &st) : "";
  shell(tmux + " kill-server 2>/dev/null");
  // Each pane gives its rows, then the cursor's line.
  size_t at = 0;
  auto line = [&] {
    const size_t end = std::min(text.find('\n', at), text.size());
    std::string l = text.substr(at, end - at);
    at = std::min(end + 1, text.size());
    return l;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    for (int y = 0; y < cases[i].rows; ++y) out[i].screen += (y ? "|" : "") + line();
    // tmux keeps a cursor that waits to wrap one column past the edge.
    if (std::sscanf(line().c_str(), "%d %d", &out[i].cx, &out[i].cy) == 2)
      out[i].cx = std::min<int>(out[i].cx, cases[i].cols - 1);
  }
  return out;
}

// The terminal's tests expect these screens of their own; tmux must show the
// same for the same bytes.
void expect_tmux_shows(const std::vector<mq::vt::cases::ScreenCase>& cases) {
  const std::vector<TmuxScreen> theirs = tmux_screens(cases);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(theirs[i].screen, cases[i].screen) << cases[i].name;
    EXPECT_EQ(theirs[i].cx, cases[i].cx) << cases[i].name;
    EXPECT_EQ(theirs[i].cy, cases[i].cy) << cases[i].name;
  }
}

TEST(DifferentialCases, CombiningMarksAfterMotionMatchTmux) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  expect_tmux_shows(mq::vt::cases::kMarksAfterMotion);
}

TEST(DifferentialCases, EditsAtPendingWrapMatchTmux) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  expect_tmux_shows(mq::vt::cases::kEditsAtPendingWrap);
}

TEST(DifferentialCases, LineMotionsAroundTheScrollRegionMatchTmux) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  expect_tmux_shows(mq::vt::cases::kLineMotionsAroundTheScrollRegion);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, Differential, testing::ValuesIn(kFixtures),
                         [](const auto& info) {
                           const Fixture& f = info.param;
                           return fmt::format("{}_{}x{}{}", f.name, f.cols, f.rows, f.history ? "_history" : "");
                         });

}  // namespace

// Drives the built vt-replay tool: screen sizes, history, the formatter's
// outputs fed back in, the snapshot round trip on every recorded fixture,
// and its failures.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/app/support/process.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

std::string tool() {
  fs::path app = fs::path(mq::test::executable()).parent_path();
  return (app.parent_path() / "tools" / "vt-replay").string();
}

fs::path fixtures() {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests/vt/fixtures";
}

class VtReplay : public ::testing::Test {
 protected:
  // Writes `bytes` to a file of the test's own and returns its path.
  std::string input(const std::string& bytes) {
    fs::path p = dir_ / ("in" + std::to_string(++files_));
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  mq::test::Outcome replay(std::vector<std::string> args) const {
    return mq::test::run(tool(), args, {{"NO_COLOR", "1"}}, 20000);
  }
  // What is printed, with status 0 and standard error as `err` says.
  std::string screen(std::vector<std::string> args, const std::string& err = "") const {
    auto o = replay(args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(args) << "\n" << o.err;
    EXPECT_EQ(o.err, err) << ::testing::PrintToString(args);
    return o.out;
  }

  mq::testing::TempDir tmp_{"mq-vt-replay"};
  const fs::path dir_ = tmp_.path();
  int files_ = 0;
};

// Lines of `n` rows where the first rows are `top` and the rest are blank.
std::string rows(std::vector<std::string> top, size_t n) {
  std::string out;
  top.resize(n);
  for (const auto& r : top) out += r + "\n";
  return out;
}

TEST_F(VtReplay, PlainScreenOneLinePerRowWithTrailingBlanksTrimmed) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> size;  // extra arguments
    std::string expect;
  };
  const std::string a25(25, 'a');
  const Case cases[] = {
      {"default size is 80x24", std::string(100, 'x'), {},
       rows({std::string(80, 'x'), std::string(20, 'x')}, 24)},
      {"trailing blanks and blank rows", "hello   \r\n\r\n  world  ", {"--cols", "20", "--rows", "4"},
       rows({"hello", "", "  world"}, 4)},
      {"long lines wrap at --cols", a25, {"--cols", "10", "--rows", "3"},
       rows({std::string(10, 'a'), std::string(10, 'a'), std::string(5, 'a')}, 3)},
      {"cursor motion and erase", "abcdef\x1b[1;3H\x1b[K\x1b[3;2Hz", {"--cols", "8", "--rows", "3"},
       rows({"ab", "", " z"}, 3)},
      {"wide characters take two cells", "\xe4\xbd\xa0\xe5\xa5\xbd|", {"--cols", "6", "--rows", "1"},
       rows({"\xe4\xbd\xa0\xe5\xa5\xbd|"}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.size;
    args.push_back(input(c.bytes));
    EXPECT_EQ(screen(args), c.expect);
  }
}

TEST_F(VtReplay, HistoryOnlyWhenAskedFor) {
  std::string file = input("1\r\n2\r\n3\r\n4\r\n5");
  EXPECT_EQ(screen({"--cols", "5", "--rows", "2", file}), "4\n5\n");
  EXPECT_EQ(screen({"--cols", "5", "--rows", "2", "--history", file}), "1\n2\n3\n4\n5\n");
}

TEST_F(VtReplay, StandardInputWhenNoFileOrADash) {
  std::string file = input("from stdin\r\n");
  for (const std::string& arg : {std::string(), std::string(" -")}) {
    auto o = mq::test::run("/bin/sh", {"-c", "exec \"$0\" --rows 2" + arg + " < \"$1\"", tool(), file}, {}, 20000);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "from stdin\n\n") << arg;
  }
}

// The VT format recreates the screen, its styles and its history: replaying
// it (without the line end printed after the last row, which would scroll)
// gives the same text, and the same VT output again.
TEST_F(VtReplay, VtOutputReplaysToTheSameTerminal) {
  struct Case {
    const char* name;
    const char* styled;  // a piece of the output that carries a style
  } cases[] = {
      {"ls_color", "\x1b[0;1;34mdir\x1b[0m"},
      {"git_graph", "\x1b[0;1;32mmaster"},
      {"man_page", "\x1b["},
      {"cjk_emoji", ""},
      {"shell_prompt", "\x1b["},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fixture = (fixtures() / (std::string(c.name) + ".bin")).string();
    ASSERT_TRUE(fs::exists(fixture)) << fixture;
    std::string vt = screen({"--format", "vt", fixture});
    EXPECT_THAT(vt, HasSubstr(c.styled));
    ASSERT_THAT(vt, ::testing::EndsWith("\r\n"));
    std::string again = input(vt.substr(0, vt.size() - 2));
    EXPECT_EQ(screen({"--history", again}), screen({"--history", fixture}));
    EXPECT_EQ(screen({"--format", "vt", again}), vt);
  }
}

TEST_F(VtReplay, HtmlOutputEscapesText) {
  std::string html = screen({"--format", "html", input("a<b & \x1b[1mc>d\x1b[m")});
  EXPECT_THAT(html, HasSubstr("a&lt;b &amp; "));
  EXPECT_THAT(html, HasSubstr("c&gt;d"));
  EXPECT_THAT(html, ::testing::Not(HasSubstr("a<b")));
}

// Every recorded program's output survives encode, decode and encode byte for
// byte (the tool fails otherwise), and the decoded terminal shows the same
// screen and history.
TEST_F(VtReplay, SnapshotRoundTripOfEveryFixture) {
  size_t seen = 0;
  for (const auto& entry : fs::directory_iterator(fixtures())) {
    if (entry.path().extension() != ".bin") continue;
    ++seen;
    SCOPED_TRACE(entry.path().filename().string());
    std::string file = entry.path().string();
    for (std::vector<std::string> size : {std::vector<std::string>{}, {"--cols", "17", "--rows", "5"}}) {
      auto plain = size;
      plain.insert(plain.end(), {"--history", file});
      auto trip = plain;
      trip.insert(trip.begin(), "--snapshot-roundtrip");
      EXPECT_EQ(screen(trip), screen(plain));
    }
  }
  EXPECT_GE(seen, 8u);
}

// A program in the middle of a control string longer than the pending-input
// capture still has a snapshot: the string is left out (said once, as a
// warning), the screen is kept.
TEST_F(VtReplay, SnapshotRoundTripWithAnOverlongUnfinishedString) {
  for (const char* intro : {"\x1b]2;", "\x1bP1$q", "\x1b]8;;http://x/"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(intro)));
    std::string file = input("kept\r\n" + std::string(intro) + std::string((1 << 20) + 10, 'x'));
    auto o = replay({"--snapshot-roundtrip", "--rows", "3", file});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "kept\n\n\n");
    const std::string warning = "unfinished control string longer than the pending-input capture";
    size_t at = o.err.find(warning);
    EXPECT_NE(at, std::string::npos) << o.err;
    EXPECT_EQ(o.err.find(warning, at + 1), std::string::npos) << o.err;
  }
}

// Failures exit with 1, usage errors with 2; either way with a clear
// message and nothing printed as the screen.
TEST_F(VtReplay, Failures) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string expect;  // a piece of what is said on standard error
  };
  const Case cases[] = {
      {{(dir_ / "missing").string()}, 1, "cannot open"},
      {{dir_.string()}, 1, "Is a directory"},
      {{"--cols", "65535", "--rows", "65535", input("x")}, 1, "out of memory"},
      {{"--cols", "0", "-"}, 2, "--cols"},
      {{"--rows", "65536", "-"}, 2, "--rows"},
      {{"--format", "pdf", "-"}, 2, "pdf"},
      {{"--frobnicate"}, 2, "--frobnicate"},
      {{"a", "b"}, 2, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto o = replay(c.args);
    EXPECT_EQ(o.status, c.status);
    EXPECT_THAT(o.out, IsEmpty());
    EXPECT_THAT(o.err, HasSubstr(c.expect));
  }
}

}  // namespace

// `attach` and `run` as a person uses them: in a real terminal (a tmux pane),
// against a real daemon and relay, typing with send-keys and reading the
// screen with capture-pane.

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/netns.hpp"
#include "tests/daemon/support/styled_screen.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string mq_exe() { return quote(built("app/marrowquill")); }

std::string mq_at(const std::filesystem::path& home, const std::string& args) {
  return mq_exe() + " --home " + quote(home.string()) + " " + args;
}

// Runs a client command outside any terminal; its standard output.
std::string client(const std::filesystem::path& home, const std::string& args, int* status = nullptr) {
  return shell(mq_at(home, args) + " 2>&1", status);
}

// `new` with the given program; the new session's id.
std::string new_session(const std::filesystem::path& home, const std::string& program, int cols = 80,
                        int rows = 24) {
  std::string out = client(home, "new " + std::to_string(cols) + " " + std::to_string(rows) + " -- " + program);
  return out.substr(0, out.find('\n'));
}

std::string session_row(const std::filesystem::path& home, const std::string& id) {
  std::string listing = client(home, "ls");
  std::string prefix = id + std::string(id.size() < 4 ? 4 - id.size() : 0, ' ') + " ";
  for (std::size_t at = 0; at < listing.size();) {
    auto end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    if (line.rfind(prefix, 0) == 0) return line;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// The CTRL column of a session's `ls` row: who controls it, or "-" (also
// for no row).
std::string controller_in(const std::string& row) {
  std::istringstream words(row);
  std::string id, state, size, ctrl;
  return words >> id >> state >> size >> ctrl ? ctrl : "-";
}

// True once `text` is on the screen twice: typed into a terminal that
// echoes it, and printed back by `cat`.
std::function<bool(const std::string&)> echoed(const std::string& text) {
  return [text](const std::string& s) {
    auto first = s.find(text);
    return first != std::string::npos && s.find(text, first + 1) != std::string::npos;
  };
}

class Attach : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = new DaemonEnv(); }
  static void TearDownTestSuite() {
    delete env_;
    env_ = nullptr;
  }
  static const std::filesystem::path& home() { return env_->daemon().home(); }
  static DaemonEnv* env_;
};
DaemonEnv* Attach::env_ = nullptr;

TEST_F(Attach, ShowsTheScreenPassesKeysAndDetachesWithCtrlBracket) {
  std::string id = new_session(home(), "sh -c 'echo painted-before-attach; exec cat'");
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("running") != std::string::npos; }));

  TmuxPane pane("exec " + mq_at(home(), "attach " + id), 200, 50);
  ASSERT_TRUE(pane.wait_text("painted-before-attach")) << pane.screen();
  pane.type("typed by a person");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_screen(echoed("typed by a person"))) << pane.screen();

  pane.press("C-]");
  ASSERT_TRUE(pane.wait_dead()) << pane.screen();
  EXPECT_EQ(pane.exit_status(), 0);
  EXPECT_THAT(pane.screen(), HasSubstr("[marrowquill: detached]"));
  // Detaching leaves the session running, with no controller.
  EXPECT_THAT(session_row(home(), id), HasSubstr("running"));
}

TEST_F(Attach, BytesAfterTheDetachKeyAreNeverSent) {
  TempDir tmp("mq-attach");
  std::string file = tmp.file("received");
  std::string id = new_session(home(), "sh -c " + quote("stty raw -echo; exec cat > " + quote(file)));
  ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("running") != std::string::npos; }));
  TmuxPane pane("exec " + mq_at(home(), "attach " + id), 200, 50);
  ASSERT_TRUE(eventually([&] { return controller_in(session_row(home(), id)) != "-"; }));

  pane.send_hex("61 62 1d 63 64");  // "ab", Ctrl-], "cd" in one write
  ASSERT_TRUE(pane.wait_dead()) << pane.screen();
  EXPECT_THAT(pane.screen(), HasSubstr("[marrowquill: detached]"));
  ASSERT_TRUE(eventually([&] { return read_file(file) == "ab"; })) << read_file(file);
  client(home(), "kill " + id);
  EXPECT_EQ(read_file(file), "ab");
}

TEST_F(Attach, APasteCutByTheDetachKeyNeverReachesTheShell) {
  std::string id = new_session(home(), "sh -c 'stty raw -echo; exec cat >/dev/null'");
  ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("running") != std::string::npos; }));
  // The shell runs whatever the attach leaves queued on the terminal; the
  // markers are computed, so that only a command that ran prints them.
  TmuxPane pane("sh -c " + quote(mq_at(home(), "attach " + id) + "; exec sh"), 80, 24);
  ASSERT_TRUE(eventually([&] { return controller_in(session_row(home(), id)) != "-"; }));

  std::string paste = "ab\x1d";
  while (paste.size() < 62'000) paste += "# filler meant for the session, never for the shell\n";
  paste += "echo AFTER-DETACH-$((40+2))\n";
  pane.paste(paste);
  ASSERT_TRUE(pane.wait_text("[marrowquill: detached]")) << pane.screen();
  pane.type("echo shell-$((1+1))");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_text("shell-2")) << pane.screen();
  EXPECT_THAT(pane.screen(), Not(HasSubstr("AFTER-DETACH-42")));
  EXPECT_THAT(pane.screen(), Not(HasSubstr("filler")));
  client(home(), "kill " + id);
}

// A title is the session's to choose: printed raw, its line feed would
// forge a row of the listing and its OSC would retitle the user's window.
TEST_F(Attach, TitlesAndCommandsReachTheTerminalEscaped) {
  std::string id = new_session(home(), "sh -c 'exec cat' \"$(printf '\\007')\"");
  ASSERT_FALSE(id.empty());
  const std::string title = "line1\nline2\x1b]0;pwned\x07";
  int status = -1;
  shell(mq_at(home(), "rename " + id + " " + quote(title)), &status);
  ASSERT_EQ(status, 0);
  TmuxPane pane("sh -c " + quote(mq_at(home(), "ls") + "; exec cat"), 160, 24);
  ASSERT_TRUE(pane.wait_text("TITLE / COMMAND")) << pane.screen();
  ASSERT_TRUE(pane.wait_text("line1\\nline2\\e]0;pwned\\x07 (sh -c exec cat \\x07)")) << pane.screen();
  EXPECT_NE(pane.format("#{pane_title}"), "pwned");
  EXPECT_THAT(pane.screen(), Not(HasSubstr("\nline2")));
  // The record itself is kept as it was given.
  auto c = env_->local();
  auto listing = answers(*c, req::ListSessions{});
  ASSERT_EQ(listing.size(), 1u);
  auto* sessions = std::get_if<rep::Sessions>(&listing[0]);
  ASSERT_NE(sessions, nullptr);
  bool kept = false;
  for (const auto& s : sessions->sessions) kept |= std::to_string(s.id) == id && s.title == title;
  EXPECT_TRUE(kept);
  client(home(), "kill " + id);
}

// The program turned its modes on before this terminal attached: they are
// only in the snapshot, and the first paint must set them here; the detach
// gives the shell a terminal in its usual modes back.
TEST_F(Attach, TheFirstPaintSetsTheSessionsModesAndTheDetachClearsThem) {
  std::string id = new_session(
      home(), "sh -c " + quote("printf '\\033[?1049h\\033[?1h\\033=\\033[?1000h\\033[?1006h\\033[?7l'; echo modes-on; "
                               "stty raw -echo; exec cat >/dev/null"));
  ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("running") != std::string::npos; }));
  TmuxPane pane("sh -c " + quote(mq_at(home(), "attach " + id) + "; exec cat"), 80, 24);
  ASSERT_TRUE(pane.wait_text("modes-on")) << pane.screen();
  const std::string flags =
      "#{alternate_on} #{keypad_cursor_flag} #{keypad_flag} #{mouse_standard_flag} #{mouse_sgr_flag} #{wrap_flag}";
  EXPECT_TRUE(eventually([&] { return pane.format(flags) == "1 1 1 1 1 0"; })) << pane.format(flags);
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_text("[marrowquill: detached]")) << pane.screen();
  EXPECT_EQ(pane.format(flags), "0 0 0 0 0 1");
  client(home(), "kill " + id);
}

// The processor time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // utime and stime are the 14th and 15th fields; the state is the 3rd.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14) utime = std::stol(field);
    if (n == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// `attach` typed in the session it would attach to: refused with a reason,
// where it would paint the session into itself for ever. Attaching another
// session from inside one, or a session of the same number that the
// terminal does not run in, still works.
TEST_F(Attach, ASessionIsNotAttachedInsideItself) {
  std::string outer = new_session(home(), "sh -c 'echo outer-ready; exec sh'");
  std::string other = new_session(home(), "sh -c 'echo other-session-screen; exec cat'");
  TmuxPane pane("exec " + mq_at(home(), "attach " + outer), 100, 30);
  ASSERT_TRUE(pane.wait_text("outer-ready")) << pane.screen();

  const pid_t daemon = env_->daemon().child().pid();
  const long before = cpu_ticks(daemon);
  pane.type(mq_at(home(), "attach " + outer) + "; echo nested-status=$?");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_text("nested-status=1")) << pane.screen();
  EXPECT_THAT(pane.screen(), HasSubstr("this terminal runs inside session " + outer));
  // Nothing loops behind the refusal: the daemon stays idle.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(daemon) - before, ::sysconf(_SC_CLK_TCK) / 2);

  pane.type("clear; " + mq_at(home(), "attach " + other));
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_text("other-session-screen")) << pane.screen();
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_text("[marrowquill: detached]")) << pane.screen();

  // The number alone names no session of this daemon's for a terminal that
  // runs in none of them.
  TmuxPane outside("MARROWQUILL_SESSION=" + other + " exec " + mq_at(home(), "attach " + other), 100, 30);
  EXPECT_TRUE(outside.wait_text("other-session-screen")) << outside.screen();
  outside.press("C-]");
  EXPECT_TRUE(outside.wait_dead());
  pane.press("C-]");
  client(home(), "kill " + outer);
  client(home(), "kill " + other);
}

// A loop that the environment does not tell: the name removed by hand, or
// two sessions each attached inside the other. What a terminal shows comes
// back as the output it shows; the attach that sees its own paint come back
// ends, and the daemon goes quiet again.
TEST_F(Attach, ATerminalThatShowsItselfEndsItsAttach) {
  struct {
    std::string what;
    bool through_other;
  } cases[] = {{"the name removed from the environment", false}, {"through another session", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outer = new_session(home(), "sh -c 'echo outer-ready; exec sh'");
    std::string other = new_session(home(), "sh -c 'echo other-ready; exec sh'");
    TmuxPane pane("exec " + mq_at(home(), "attach " + outer), 100, 30);
    ASSERT_TRUE(pane.wait_text("outer-ready")) << pane.screen();
    if (c.through_other) {
      pane.type(mq_at(home(), "attach " + other) + "; echo first-status=$?");
      pane.press("Enter");
      ASSERT_TRUE(pane.wait_text("other-ready")) << pane.screen();
      // Typed into the other session, which now runs an attach of the first.
      pane.type(mq_at(home(), "attach " + outer) + "; echo second-status=$?");
    } else {
      pane.type("env -u MARROWQUILL_SESSION " + mq_at(home(), "attach " + outer) + "; echo first-status=$?");
    }
    pane.press("Enter");
    // Either attach of the loop may be the one that sees its paint first.
    ASSERT_TRUE(pane.wait_text("-status=1")) << pane.screen();
    EXPECT_THAT(pane.screen(), HasSubstr("what this terminal shows comes back as the output of session"));
    const pid_t daemon = env_->daemon().child().pid();
    const long before = cpu_ticks(daemon);
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks(daemon) - before, ::sysconf(_SC_CLK_TCK) / 2);
    client(home(), "kill " + outer);
    client(home(), "kill " + other);
  }
}

// The lines of a text: the rows of a screen as capture-pane gives them (the
// trailing blank ones left out), or of a log.
std::vector<std::string> screen_rows(const std::string& screen) {
  std::vector<std::string> rows;
  for (std::size_t at = 0; at <= screen.size();) {
    auto end = std::min(screen.find('\n', at), screen.size());
    rows.push_back(screen.substr(at, end - at));
    at = end + 1;
  }
  return rows;
}

// The detach line goes on the row below the session's cursor and the shell's
// prompt below that: nothing of the session's screen is written over, also
// when the program had set a scroll region (whose reset homes the cursor).
TEST_F(Attach, TheDetachLineGoesBelowTheSessionsCursor) {
  struct {
    std::string what;
    std::string setup;  // printed by the session's program before its prompt
    std::size_t prompt_row;
  } cases[] = {
      {"plain lines", "", 5},
      {"a scroll region", "\\033[3;20r\\033[9;1H", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = new_session(
        home(), "sh -c " + quote("for i in 1 2 3 4 5; do echo \"line $i of the session\"; done; printf '" + c.setup +
                                 "session-prompt$ '; stty raw -echo; exec cat >/dev/null"));
    ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("running") != std::string::npos; }));
    TmuxPane pane("sh -c " + quote(mq_at(home(), "attach " + id) + "; printf 'shell-prompt> '; exec cat"), 80, 24);
    ASSERT_TRUE(pane.wait_text("session-prompt$")) << pane.screen();
    pane.press("C-]");
    ASSERT_TRUE(pane.wait_text("shell-prompt>")) << pane.screen();
    auto rows = screen_rows(pane.screen());
    ASSERT_GT(rows.size(), c.prompt_row + 2) << pane.screen();
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(rows[std::size_t(i - 1)], fmt::format("line {} of the session", i));
    EXPECT_EQ(rows[c.prompt_row], "session-prompt$") << pane.screen();
    EXPECT_EQ(rows[c.prompt_row + 1], "[marrowquill: detached]") << pane.screen();
    EXPECT_EQ(rows[c.prompt_row + 2], "shell-prompt>") << pane.screen();
    client(home(), "kill " + id);
  }
}

// An attached terminal through a burst of long lines (30,000 of them, 6 MB,
// enough to pass the lag limit), stalled from the burst's start until the
// viewer lags and is resynchronised: once the burst is over, the screen, the
// cursor and its visibility are what a terminal that got the whole burst
// shows.
TEST_F(Attach, AnAttachDuringABurstEndsOnTheBurstsScreenAndCursor) {
  TempDir tmp("mq-attach-burst");
  const std::string start = tmp.file("start");
  const std::string script = tmp.file("burst.sh");
  {
    std::ofstream out(script);
    out << "while [ ! -e " << quote(start) << " ]; do sleep 0.05; done\n"
        << "i=0; while [ $i -lt 30000 ]; do printf '\\033[3%dm%05d %s\\033[0m\\n' $((i % 8)) $i "
        << std::string(190, 'x') << "; i=$((i+1)); done\n"
        << "printf 'burst-done $ '; exec cat\n";
  }
  std::ofstream(start).flush();
  TmuxPane reference("sh " + quote(script), 200, 50);
  ASSERT_TRUE(reference.wait_text("burst-done $", 60s)) << reference.screen();
  const std::string seen = as_seen(reference.styled_screen(), 200);
  const std::string cursor_flag = "#{cursor_flag}";
  ASSERT_EQ(reference.format(cursor_flag), "1");

  std::filesystem::remove(start);
  std::string id = new_session(home(), "sh " + quote(script), 200, 50);
  TmuxPane pane("exec " + mq_at(home(), "attach " + id), 200, 50);
  ASSERT_TRUE(eventually([&] { return controller_in(session_row(home(), id)) != "-"; }));
  const pid_t terminal = std::stoi(pane.format("#{pid}"));
  ::kill(terminal, SIGSTOP);
  std::ofstream(start).flush();
  const bool lagged = eventually(
      [&] {
        for (const std::string& line : screen_rows(env_->daemon().log()))
          if (line.find("session " + id + ": viewer ") != std::string::npos &&
              line.find("lagging, dropped for resync") != std::string::npos)
            return true;
        return false;
      },
      20s);
  ::kill(terminal, SIGCONT);
  EXPECT_TRUE(lagged);
  ASSERT_TRUE(pane.wait_text("burst-done $", 60s)) << pane.screen();
  EXPECT_TRUE(eventually([&] { return as_seen(pane.styled_screen(), 200) == seen; }, 5s)) << pane.styled_screen();
  EXPECT_EQ(pane.format(cursor_flag), "1");
  pane.press("C-]");
  EXPECT_TRUE(pane.wait_dead());
  client(home(), "kill " + id);
}

// A session's program writes the first part of a stream before the attach
// and the rest after it; the attached terminal must then show what a
// terminal that got the whole stream shows, styles and cursor included. The
// reference panes take the bytes as they are, like the session's terminal.
struct CutStream {
  std::string name;
  std::string before;
  std::string after;
};

std::filesystem::path fixture(const std::string& name) {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  return std::filesystem::path(src ? src : ".") / "tests/vt/fixtures" / (name + ".bin");
}

// A pane that shows `file` and stays; its styled screen once shown.
std::string reference_screen(TempDir& tmp, const std::string& name, const std::string& bytes) {
  const std::string file = tmp.file(name);
  const std::string done = tmp.file(name + ".shown");
  std::ofstream(file, std::ios::binary) << bytes;
  TmuxPane pane("stty -opost; cat " + quote(file) + "; : >" + quote(done) + "; exec sleep 600", 80, 24);
  if (!eventually([&] { return std::filesystem::exists(done); })) return "<the reference pane never showed it>";
  return pane.styled_screen();
}

// The cases and more, then recorded full-screen programs cut at two
// points each; one test each, every one against the same daemon.
std::vector<CutStream> cut_streams() {
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::vector<CutStream> cases = {
      {"scroll region", "top\r\n\x1b[2;10r\x1b[10;1H", lines},
      {"scroll region and origin mode", "\x1b[5;15r\x1b[?6h", "\x1b[1;1Htext"},
      {"tab stops", "\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH\r", "a\tb\tc"},
      {"character sets", "\x1b(0\x1b)B", "lqqk\x0e-\x0fx"},
      {"insert mode", "abcdef\r\x1b[4h", "XY"},
      {"autowrap off", "\x1b[?7l", std::string(100, 'w')},
      {"a cursor waiting to wrap", std::string(79, 'x') + "+", "b"},
      {"saved cursor", "\x1b[5;7H\x1b[1;31m\x1b" "7\x1b[H\x1b[0m", "\x1b" "8red"},
      {"pen", "\x1b[1;4;38;5;202m", "styled"},
      {"alternate screen", "primary\r\n\x1b[?1049h\x1b[Halt", "\x1b[?1049lback"},
      {"input modes", "\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?2004h", "keys"},
  };
  // A mark on the last row, so that the first paint is seen even where the
  // state shows nothing.
  for (CutStream& c : cases) c.before = "\x1b[24;1Hattached\x1b[H" + c.before;
  for (const char* name : {"vi_scroll", "less_file"}) {
    const std::string bytes = read_file(fixture(name));
    for (size_t cut : {bytes.size() / 3, bytes.size() * 2 / 3})
      cases.push_back({std::string(name) + " cut at " + std::to_string(cut), bytes.substr(0, cut), bytes.substr(cut)});
  }
  return cases;
}
constexpr int kCutStreams = 15;

class AttachCarries : public Attach, public ::testing::WithParamInterface<int> {};

TEST_P(AttachCarries, TheTerminalTakesTheSessionsStateAndTheDetachGivesItBack) {
  const std::vector<CutStream> cases = cut_streams();
  ASSERT_EQ(cases.size(), size_t(kCutStreams));
  const CutStream& c = cases[size_t(GetParam())];
  SCOPED_TRACE(c.name);
  ASSERT_FALSE(c.before.empty());
  const std::string flags =
      "#{alternate_on} #{cursor_flag} #{insert_flag} #{keypad_cursor_flag} #{keypad_flag} #{mouse_any_flag} "
      "#{mouse_button_flag} #{mouse_standard_flag} #{mouse_sgr_flag} #{mouse_utf8_flag} #{origin_flag} "
      "#{wrap_flag} #{scroll_region_upper} #{scroll_region_lower}";
  std::string fresh_flags;
  {
    TmuxPane fresh("exec sleep 600", 80, 24);
    fresh_flags = fresh.format(flags);
  }
  TempDir tmp("mq-attach-state");
  const std::string shown_before = reference_screen(tmp, "before", c.before);
  const std::string shown_whole = reference_screen(tmp, "whole", c.before + c.after);
  std::string whole_flags;
  {
    const std::string done = tmp.file("flags.shown");
    TmuxPane whole("stty -opost; cat " + quote(tmp.file("whole")) + "; : >" + quote(done) + "; exec sleep 600", 80,
                   24);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
    whole_flags = whole.format(flags);
  }
  std::ofstream(tmp.file("after"), std::ios::binary) << c.after;
  const std::string go = tmp.file("go");
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  const std::string program = "stty raw -echo; cat " + quote(tmp.file("before")) + "; head -c1 " + quote(go) +
                              " >/dev/null; cat " + quote(tmp.file("after")) + "; exec cat >/dev/null";
  std::string id = new_session(home(), "sh -c " + quote(program));
  ASSERT_FALSE(id.empty());
  TmuxPane pane("sh -c " + quote(mq_at(home(), "attach " + id) + "; exec sh"), 80, 24);
  auto seen = [&] { return as_seen(pane.styled_screen(), 80); };
  ASSERT_TRUE(pane.wait_screen([&](const std::string&) { return seen() == as_seen(shown_before, 80); }))
      << seen() << "\nagainst\n" << as_seen(shown_before, 80);
  shell("printf x >" + quote(go));
  pane.wait_screen([&](const std::string&) { return seen() == as_seen(shown_whole, 80); });
  EXPECT_EQ(seen(), as_seen(shown_whole, 80));
  EXPECT_EQ(pane.format(flags), whole_flags);

  // Given back, the terminal is a fresh one: the shell's output fills
  // every row.
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_text("[marrowquill: detached]")) << pane.screen();
  EXPECT_EQ(pane.format(flags), fresh_flags);
  pane.type("clear; seq 1 50");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_screen([](const std::string& s) { return s.starts_with("28\n29\n"); })) << pane.screen();
  EXPECT_THAT(pane.screen(), HasSubstr("\n49\n50\n"));
  client(home(), "kill " + id);
}

INSTANTIATE_TEST_SUITE_P(Cases, AttachCarries, ::testing::Range(0, kCutStreams));

TEST_F(Attach, ResizingTheTerminalResizesTheSession) {
  std::string id = new_session(home(), "sh -c 'echo sized; exec cat'");
  TmuxPane pane("exec " + mq_at(home(), "attach " + id), 90, 20);
  ASSERT_TRUE(pane.wait_text("sized")) << pane.screen();
  // Attaching announces the terminal's size.
  ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("90x20") != std::string::npos; }))
      << session_row(home(), id);
  pane.resize(100, 30);
  EXPECT_TRUE(eventually([&] { return session_row(home(), id).find("100x30") != std::string::npos; }))
      << session_row(home(), id);
  pane.press("C-]");
  EXPECT_TRUE(pane.wait_dead());
}

TEST_F(Attach, AnExitedSessionShowsItsLastScreenAndHowItEnded) {
  struct {
    int status;
    std::string ending;
  } cases[] = {
      {0, "[marrowquill: session exited]"},
      {2, "[marrowquill: session {} exited with status 2; `marrowquill attach {}` shows its last screen, "
          "`marrowquill ls` its state]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string id = new_session(home(), "sh -c 'echo last-words; exit " + std::to_string(c.status) + "'");
    ASSERT_TRUE(eventually([&] { return session_row(home(), id).find("exit:") != std::string::npos; }));
    // Wide enough for the whole line, which names the session twice. The
    // pane lives on, as tmux scrolls a dead pane's screen for its notice.
    TmuxPane pane(mq_at(home(), "attach " + id) + "; echo exit-status=$?; sleep 600", 200, 24);
    ASSERT_TRUE(pane.wait_text("exit-status=")) << pane.screen();
    std::string ending = c.ending;
    for (auto at = ending.find("{}"); at != std::string::npos; at = ending.find("{}")) ending.replace(at, 2, id);
    EXPECT_THAT(pane.screen(), HasSubstr("last-words"));
    EXPECT_THAT(pane.screen(), HasSubstr(ending + "\nexit-status=0"));
    client(home(), "kill " + id);
  }
}

// The control socket as the client sees it, through a relay of its own
// that passes the first connection's replies only up to `budget` bytes
// until released: a session stream held in the middle of its snapshot.
class HeldSocket {
 public:
  HeldSocket(std::filesystem::path listen_at, std::filesystem::path daemon, std::size_t budget) :
      daemon_(std::move(daemon)), budget_(budget) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(listen_at);
    bound_ = listener_ >= 0 && ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
             ::listen(listener_, 8) == 0;
    if (::pipe2(stop_, O_CLOEXEC) != 0) bound_ = false;
    if (bound_) thread_ = std::thread([this] { run(); });
  }
  ~HeldSocket() {
    (void)!::write(stop_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    for (int fd : {listener_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool bound() const { return bound_; }
  void release() { released_ = true; }
  // Bytes the first connection has been given so far and held back.
  std::size_t passed() const { return passed_; }
  bool holding() const { return holding_; }

 private:
  static sockaddr_un address(const std::filesystem::path& p) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }
  struct Pair {
    int client = -1, daemon = -1;
    bool held = false;
  };
  void run() {
    std::vector<Pair> pairs;
    std::vector<char> buf(65536);
    for (;;) {
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        // A held connection's replies wait in the daemon's socket.
        const bool wait = p.held && !released_ && passed_ >= budget_;
        holding_ = holding_ || wait;
        fds.push_back({p.daemon, short(wait ? 0 : POLLIN), 0});
      }
      if (::poll(fds.data(), fds.size(), 20) < 0) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        Pair p;
        p.client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        p.daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(daemon_);
        if (::connect(p.daemon, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
        p.held = pairs.empty();
        pairs.push_back(p);
        continue;
      }
      for (std::size_t i = 0; i < pairs.size(); ++i) {
        Pair& p = pairs[i];
        auto pass = [&](int from, int to, bool counted) {
          std::size_t room = buf.size();
          if (counted && !released_) room = std::min(room, budget_ - passed_);
          ssize_t n = ::read(from, buf.data(), room);
          if (n <= 0) return false;
          if (counted) passed_ += std::size_t(n);
          return ::send(to, buf.data(), std::size_t(n), MSG_NOSIGNAL) == n;
        };
        if ((fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) && !pass(p.client, p.daemon, false)) ::shutdown(p.daemon, SHUT_WR);
        if ((fds[3 + 2 * i].revents & (POLLIN | POLLHUP)) && !pass(p.daemon, p.client, p.held)) ::shutdown(p.client, SHUT_WR);
      }
    }
    for (const Pair& p : pairs) {
      ::close(p.client);
      ::close(p.daemon);
    }
  }

  std::filesystem::path daemon_;
  std::size_t budget_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  bool bound_ = false;
  std::atomic<bool> released_{false};
  std::atomic<std::size_t> passed_{0};
  std::atomic<bool> holding_{false};
  std::thread thread_;
};

// The screen is painted from the front of the snapshot: with the stream held
// well before the end of a long history, the whole screen is already there.
TEST_F(Attach, PaintsTheScreenWhileTheHistoryStillStreams) {
  std::string id = new_session(
      home(),
      "sh -c \"i=0; while [ \\$i -lt 6000 ]; do printf "
      "'\\033[38;5;%dm%06d coloured history line\\033[0m\\n' \\$((i % 256)) \\$i; i=\\$((i+1)); done; "
      "echo last-screen-line; exec cat\"",
      80, 24);
  ASSERT_FALSE(id.empty());
  TempDir proxy("mq-attach-held");
  // The hello, the first reply and the screens of an 80x24 terminal fit in
  // 160 KiB; 6,000 coloured lines of history take megabytes.
  HeldSocket held(proxy.path() / "sock", home() / "sock", 160 << 10);
  ASSERT_TRUE(held.bound());
  {
    TmuxPane warm("exec " + mq_at(home(), "attach " + id), 80, 24);
    ASSERT_TRUE(warm.wait_text("last-screen-line", std::chrono::seconds(60))) << warm.screen();
    warm.press("C-]");
    ASSERT_TRUE(warm.wait_dead());
  }
  TmuxPane pane("exec " + mq_at(proxy.path(), "attach " + id), 80, 24);
  ASSERT_TRUE(pane.wait_text("last-screen-line")) << pane.screen() << "\npassed " << held.passed();
  EXPECT_THAT(pane.screen(), HasSubstr("005999 coloured history line"));
  // The rest of the snapshot is behind the budget, not yet through it.
  EXPECT_TRUE(eventually([&] { return held.holding(); })) << "passed " << held.passed();
  // Keys typed now wait behind the snapshot's end; once released they echo.
  held.release();
  pane.type("after the history");
  pane.press("Enter");
  ASSERT_TRUE(pane.wait_screen(echoed("after the history"))) << pane.screen();
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_dead()) << pane.screen();
}

TEST_F(Attach, RefusesWithoutATerminalOrASession) {
  std::string id = new_session(home(), "sh -c 'exec cat'");
  TempDir tmp("mq-attach");
  std::string err = tmp.file("err");
  struct {
    std::string what;
    std::string command;
    bool in_terminal;
    std::string error;
  } cases[] = {
      {"output to a file", mq_at(home(), "attach " + id) + " >/dev/null", false,
       "Error: `attach` needs a terminal\n"},
      {"input from a pipe", "echo | " + mq_at(home(), "attach " + id), true, "Error: stdin is not a terminal\n"},
      {"no such session", mq_at(home(), "attach 999"), true, "Error: no session 999\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string line = c.command + " 2>" + quote(err) + "; echo status=$? >>" + quote(err);
    if (c.in_terminal) {
      TmuxPane pane(line, 80, 24);
      ASSERT_TRUE(pane.wait_dead());
    } else {
      shell(line);
    }
    EXPECT_EQ(read_file(err), c.error + "status=1\n");
  }
  client(home(), "kill " + id);
}

// Takes a running daemon's place on its socket path, as a socket that stays
// bound while nothing answers (a daemon in the middle of an upgrade): clients
// that connect wait there for an answer, until `release` lets them go and
// they try again. The socket is bound beside the daemon's and moved over it,
// so that the daemon, still serving on its own descriptor, can be killed
// without taking the path away. `step_aside` moves it off the path, so that
// a new daemon can bind it.
class SocketHold {
 public:
  explicit SocketHold(const std::filesystem::path& path) : path_(path) {
    const std::string beside = path.string() + ".taking";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, beside.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 8) == 0 &&
             ::rename(beside.c_str(), path.c_str()) == 0;
  }
  ~SocketHold() { release(); }
  bool bound() const { return bound_; }
  // True once a client is waiting in the queue.
  bool client_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  void step_aside() {
    std::error_code ec;
    std::filesystem::rename(path_, path_.string() + ".held", ec);
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::error_code ec;
    std::filesystem::remove(path_.string() + ".held", ec);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

// A daemon that goes away and comes back: the attach re-attaches by itself.
class Reattach : public ::testing::Test {
 protected:
  void start_daemon() {
    daemon_ = std::make_unique<Daemon>(home_.path(), relay_.url());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
  }
  // Kills the daemon with its socket path held, so that the attach's
  // attempts find a socket that accepts and never answers; once one waits
  // there, the hold is given back.
  std::unique_ptr<SocketHold> kill_daemon_holding_socket() {
    auto hold = std::make_unique<SocketHold>(home_.path() / "sock");
    EXPECT_TRUE(hold->bound());
    daemon_->child().signal(SIGKILL);
    EXPECT_TRUE(daemon_->child().wait_exit().has_value());
    EXPECT_TRUE(eventually([&] { return hold->client_waiting(); }));
    return hold;
  }
  // Restarts the daemon while the attach's attempts are held on the socket
  // path, so that the first one to get through finds what `prepare` made of
  // the new daemon instead of racing it.
  void restart_holding_attempts(const std::function<void()>& prepare = {}) {
    auto hold = kill_daemon_holding_socket();
    ASSERT_FALSE(::testing::Test::HasFailure());
    hold->step_aside();
    start_daemon();
    if (prepare) prepare();
    hold->release();
  }
  // A pane attached to a new session of a fresh daemon, once the daemon
  // lists it as the session's viewer.
  std::unique_ptr<TmuxPane> attached_pane(const std::string& command) {
    start_daemon();
    std::string id = new_session(home_.path(), "sh -c 'echo attached-screen; exec cat'");
    auto pane = std::make_unique<TmuxPane>(command + " " + id, 80, 24);
    EXPECT_TRUE(pane->wait_text("attached-screen")) << pane->screen();
    EXPECT_TRUE(eventually([&] { return controller_in(session_row(home_.path(), id)) != "-"; }));
    return pane;
  }
  TempDir dir_{"mq-reattach"};
  TempDir home_{"mq-reattach-home"};
  Relay relay_{dir_.path()};
  std::unique_ptr<Daemon> daemon_;
};

// A restarted daemon numbers its sessions from 1 again: a new session with
// the old one's id is another session, and the waiting attach must neither
// show it nor type into it.
TEST_F(Reattach, ANewSessionThatTookTheIdAfterARestartIsNotAttachedTo) {
  start_daemon();
  std::string id = new_session(home_.path(), "sh -c 'echo from-the-first-daemon; exec cat'");
  ASSERT_EQ(id, "1");
  TmuxPane pane("exec " + mq_at(home_.path(), "attach 1"), 80, 24);
  ASSERT_TRUE(pane.wait_text("from-the-first-daemon")) << pane.screen();

  TempDir tmp("mq-reattach-typed");
  std::string typed = tmp.file("typed");
  ASSERT_NO_FATAL_FAILURE(restart_holding_attempts([&] {
    ASSERT_EQ(new_session(home_.path(), "sh -c " + quote("echo from-the-second-daemon; stty raw -echo; exec cat > " +
                                                         quote(typed))),
              "1");
  }));

  ASSERT_TRUE(pane.wait_dead(10s)) << pane.screen();
  EXPECT_THAT(pane.screen(), HasSubstr("[marrowquill: the daemon went away]"));
  EXPECT_THAT(pane.screen(), Not(HasSubstr("from-the-second-daemon")));
  // Not even the attach's size reached it.
  EXPECT_THAT(session_row(home_.path(), "1"), HasSubstr(" -    "));
  EXPECT_EQ(read_file(typed), "");
}

TEST_F(Reattach, GivesUpWhenTheSessionIsGoneOrTheDaemonStaysAway) {
  // A daemon that comes back without the session: the first attempt says
  // so and the attach ends at once.
  start_daemon();
  ASSERT_EQ(new_session(home_.path(), "sh -c 'exec cat'"), "1");
  {
    TmuxPane pane(mq_at(home_.path(), "attach 1") + "; echo exit-status=$?", 80, 24);
    ASSERT_TRUE(eventually([&] { return controller_in(session_row(home_.path(), "1")) != "-"; }))
        << pane.screen() << "\n" << client(home_.path(), "ls");
    ASSERT_NO_FATAL_FAILURE(restart_holding_attempts());
    ASSERT_TRUE(pane.wait_dead(10s)) << pane.screen();
    EXPECT_THAT(pane.screen(), HasSubstr("[marrowquill: the daemon went away]"));
    // A failure, unlike a detach, and nothing more is printed for it.
    EXPECT_THAT(pane.screen(), HasSubstr("went away]\nexit-status=1"));
  }
  // A socket that stays bound and never answers (an upgrade that does not
  // come back): about 30 s of attempts, then the same.
  ASSERT_EQ(new_session(home_.path(), "sh -c 'exec cat'"), "1");
  TmuxPane pane("exec " + mq_at(home_.path(), "attach 1"), 80, 24);
  ASSERT_TRUE(eventually([&] { return controller_in(session_row(home_.path(), "1")) != "-"; }));
  // The attach's 30 s start when it loses its connection, which is after the
  // kill.
  auto killed = std::chrono::steady_clock::now();
  auto hold = kill_daemon_holding_socket();
  ASSERT_TRUE(pane.wait_dead(60s)) << pane.screen();
  EXPECT_GE(std::chrono::steady_clock::now() - killed, 30s);
  EXPECT_THAT(pane.screen(), HasSubstr("[marrowquill: the daemon went away]"));
}

// True while the process runs; a zombie has ended.
bool running(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// After a stop nothing listens on the socket: every attached terminal says
// so at once, and a Ctrl-] typed meanwhile ends its attach at once too.
TEST_F(Reattach, AStoppedDaemonEndsEveryAttachAtOnce) {
  start_daemon();
  ASSERT_EQ(new_session(home_.path(), "sh -c 'echo first-screen; exec cat'"), "1");
  ASSERT_EQ(new_session(home_.path(), "sh -c 'echo second-screen; exec cat'"), "2");
  TmuxPane first(mq_at(home_.path(), "attach 1") + "; echo exit-status=$?", 80, 24);
  TmuxPane second(mq_at(home_.path(), "attach 2") + "; echo exit-status=$?", 80, 24);
  ASSERT_TRUE(first.wait_text("first-screen")) << first.screen();
  ASSERT_TRUE(second.wait_text("second-screen")) << second.screen();
  ASSERT_TRUE(eventually([&] {
    return controller_in(session_row(home_.path(), "1")) != "-" && controller_in(session_row(home_.path(), "2")) != "-";
  }));

  auto stopping = std::chrono::steady_clock::now();
  daemon_->child().signal(SIGTERM);
  first.press("C-]");
  ASSERT_TRUE(first.wait_text("exit-status=", 10s)) << first.screen();
  ASSERT_TRUE(second.wait_text("exit-status=", 10s)) << second.screen();
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 10s);
  // The detach key may come before or after the daemon's end.
  EXPECT_THAT(first.screen(), ::testing::AnyOf(HasSubstr("[marrowquill: detached]\nexit-status=0"),
                                               HasSubstr("[marrowquill: the daemon went away]\nexit-status=1")));
  EXPECT_THAT(second.screen(), HasSubstr("[marrowquill: the daemon went away]\nexit-status=1"));
  EXPECT_TRUE(daemon_->child().wait_exit().has_value());
}

// While the attach waits for a daemon whose socket accepts and does not
// answer, its terminal still ends it at once: the detach key, or the
// terminal closing (a hang-up for the session's leader, the end of input
// for a process beneath it).
TEST_F(Reattach, TheTerminalEndsTheAttachInTheWaitForTheDaemon) {
  TempDir tmp("mq-reattach-pid");
  const std::string pid_file = tmp.file("pid");
  const std::string record_pid = "echo $$ >" + quote(pid_file) + "; exec " + mq_at(home_.path(), "attach");
  struct {
    std::string what;
    std::string command;
    bool detach;  // else the terminal closes
  } cases[] = {
      {"the detach key", "sh -c " + quote(record_pid + " \"$0\""), true},
      {"closed, the attach leads the session", "sh -c " + quote(record_pid + " \"$0\""), false},
      {"closed, the attach runs beneath a shell",
       "sh -c " + quote("sh -c " + quote(record_pid + " \"$0\"") + " \"$0\"; sleep 600"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pane = attached_pane(c.command);
    pid_t pid = std::stoi(read_file(pid_file));
    ASSERT_TRUE(running(pid));
    auto hold = kill_daemon_holding_socket();
    ASSERT_FALSE(HasFailure());
    auto ending = std::chrono::steady_clock::now();
    if (c.detach) {
      pane->press("C-]");
      ASSERT_TRUE(pane->wait_dead(10s)) << pane->screen();
      EXPECT_THAT(pane->screen(), HasSubstr("[marrowquill: detached]"));
      EXPECT_EQ(pane->exit_status(), 0);
    } else {
      pane.reset();
      ASSERT_TRUE(eventually([&] { return !running(pid); }, 10s));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - ending, 3s);
    if (running(pid)) ::kill(pid, SIGKILL);
  }
}

// `run` with no daemon: it starts one in the background, which waits for
// the build's default relay on 127.0.0.1:3340. A network namespace of the
// test's own gives it that address whatever else runs on this machine.
class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    netns_.emplace("run");
    ASSERT_TRUE(netns_->made()) << "cannot make a network namespace";
    ASSERT_NO_FATAL_FAILURE(start_relay());
  }
  void start_relay() {
    relay_ = std::make_unique<Child>(
        // Through the shell, which finds `ip` on the PATH.
        std::vector<std::string>{"/bin/sh", "-c", "exec " + prefix() + " \"$0\" \"$@\"",
                                 built("platform/p2p/marrowquill-relay"), "--listen", "127.0.0.1:3340"},
        dir_.file("relay.out"), dir_.file("relay.err"));
    ASSERT_TRUE(eventually([&] { return netns_->listens(3340); }));
  }
  void TearDown() override {
    // The daemon runs in a session of its own, outside the test's children.
    // "[-]" keeps the pattern from matching the shell that runs it.
    std::string daemon = quote("[-]-home " + home_.path().string() + " start");
    shell("pkill -f -- " + daemon + " 2>/dev/null");
    eventually([&] { return shell("pgrep -f -- " + daemon).empty(); });
    relay_.reset();
    netns_.reset();
  }
  std::string in_netns(const std::string& command) const { return netns_->in(command); }
  std::string prefix() const { return netns_->prefix(); }
  const std::filesystem::path& home() const { return home_.path(); }

  TempDir dir_{"mq-run"};
  TempDir home_{"mq-run-home"};
  std::optional<NetNamespace> netns_;
  std::unique_ptr<Child> relay_;
};

TEST_F(RunCommand, StartsADaemonWhenNoneAnswersAndAttachesToTheNewSession) {
  // What a crashed daemon leaves: a socket file nobody accepts on.
  {
    SocketHold stale(home() / "sock");
    ASSERT_TRUE(stale.bound());
  }
  ASSERT_TRUE(std::filesystem::exists(home() / "sock"));

  std::string err = dir_.file("err");
  TmuxPane pane("umask 000; exec " + mq_at(home(), "run -- sh -c 'echo inside-run; exec cat'") + " 2>" + quote(err),
                80, 24, prefix());
  ASSERT_TRUE(pane.wait_text("inside-run")) << pane.screen() << read_file(err);
  EXPECT_EQ(read_file(err),
            "[marrowquill] starting the daemon (log: " + (home() / "daemon.log").string() + ")\n");
  // The log holds the banner's read-write ticket: the owner's alone.
  struct stat st {};
  ASSERT_EQ(::stat((home() / "daemon.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(read_file(home() / "daemon.log"), HasSubstr("ticket: marrowquill"));
  pane.press("C-]");
  ASSERT_TRUE(pane.wait_dead());
  EXPECT_THAT(read_file(err), HasSubstr("[marrowquill: detached]"));

  // With the daemon running, `run` goes straight to a new session.
  std::string err2 = dir_.file("err2");
  TmuxPane second("exec " + mq_at(home(), "run -- sh -c 'echo second-run; exec cat'") + " 2>" + quote(err2), 80, 24,
                  prefix());
  ASSERT_TRUE(second.wait_text("second-run")) << second.screen() << read_file(err2);
  second.press("C-]");
  ASSERT_TRUE(second.wait_dead());
  EXPECT_EQ(read_file(err2), "\r\n[marrowquill: detached]\n");
  EXPECT_THAT(client(home(), "ls"), HasSubstr("(sh -c echo second-run; exec cat)"));
}

TEST_F(RunCommand, ReportsADaemonThatEndsAtOnce) {
  // An identity file the daemon cannot read ends it before it listens.
  std::filesystem::create_directories(home() / "identity.key");
  std::string err = dir_.file("err");
  TmuxPane pane(mq_at(home(), "run") + " 2>" + quote(err) + "; echo exit-status=$? >>" + quote(err), 80, 24,
                prefix());
  ASSERT_TRUE(pane.wait_dead());
  std::string log = read_file(home() / "daemon.log");
  ASSERT_FALSE(log.empty());
  std::string shown = read_file(err);
  EXPECT_THAT(shown, HasSubstr("Error: the daemon exited (exit status: 1):\n"));
  // The log's own last line closes the report.
  std::string last = log.substr(0, log.size() - 1);
  last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
  EXPECT_THAT(shown, HasSubstr(last + "\nexit-status=1\n"));
}

TEST_F(RunCommand, SaysThatTheDaemonWaitsForItsRelayAndASecondRunWaitsForThatDaemon) {
  relay_.reset();  // nothing answers at the default relay's address
  std::string err = dir_.file("err");
  TmuxPane pane("exec " + mq_at(home(), "run -- sh -c 'echo first-run; exec cat'") + " 2>" + quote(err), 80, 24,
                prefix());
  const std::string log = (home() / "daemon.log").string();
  EXPECT_TRUE(eventually([&] {
    return read_file(err).find("[marrowquill] the daemon is waiting for its home relay http://127.0.0.1:3340/ (log: " +
                               log + ")\n") != std::string::npos;
  })) << read_file(err);

  // Another `run` meanwhile is told that a daemon is starting, and waits for
  // it; a `start` is told the same and ends.
  const std::string starting = "a marrowquill daemon is starting on " + home().string();
  std::string err2 = dir_.file("err2");
  TmuxPane second("exec " + mq_at(home(), "run -- sh -c 'echo second-run; exec cat'") + " 2>" + quote(err2), 80, 24,
                  prefix());
  EXPECT_TRUE(eventually([&] {
    return read_file(err2).find("[marrowquill] " + starting + "; waiting for it\n") != std::string::npos;
  })) << read_file(err2) << read_file(home() / "daemon.log");
  int status = -1;
  std::string out = shell(in_netns(mq_at(home(), "start")) + " 2>&1", &status);
  EXPECT_EQ(status, 1);
  EXPECT_THAT(out, HasSubstr("Error: " + starting + " and does not answer on " + (home() / "sock").string() +
                             " yet\n"));

  // Once the relay is there, both go on into their sessions.
  ASSERT_NO_FATAL_FAILURE(start_relay());
  EXPECT_TRUE(pane.wait_text("first-run")) << pane.screen() << read_file(err);
  EXPECT_TRUE(second.wait_text("second-run")) << second.screen() << read_file(err2);
}

TEST_F(RunCommand, NeedsATerminalBeforeAnythingStarts) {
  int status = -1;
  std::string out = shell(in_netns(mq_at(home(), "run -- true")) + " 2>&1 >/dev/null", &status);
  EXPECT_EQ(out, "Error: `run` needs a terminal\n");
  EXPECT_EQ(status, 1);
  EXPECT_FALSE(std::filesystem::exists(home() / "daemon.log"));
}

}  // namespace
}  // namespace mq::testing

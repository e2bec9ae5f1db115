// Control mode through a real daemon: a client on the control socket after
// `controlMode`, driven line by line, and `marrowquill cc` relaying it on
// pipes; tmux's own control mode where the two share behaviour.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "daemon/cc/output.hpp"
#include "daemon/cc/parse.hpp"
#include "daemon/daemon.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/cc/support/tmux.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::vector<std::string> kSleeper = {"/bin/sh", "-c", "sleep 600"};

SessionInfo new_session(viewer::Connection& c, const std::vector<std::string>& command = kSleeper) {
  auto got = answers(c, req::NewSession{80, 24, command, {}, {}});
  auto* created = got.size() == 1 ? std::get_if<rep::SessionCreated>(&got[0]) : nullptr;
  if (!created) throw std::runtime_error("newSession: " + (got.empty() ? "(none)" : viewer::describe(got[0])));
  return created->info;
}

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The start block's two lines and the session line, with the number of the
// start block.
void expect_start_block(CcLines& cc, const std::string& session_name) {
  auto first = cc.next_line();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->starts_with("\x1bP1000p%begin ")) << *first;
  ASSERT_TRUE(first->ends_with(" 1 0")) << *first;
  const std::string time = first->substr(14, first->size() - 14 - 4);
  EXPECT_EQ(cc.next_line(), "%end " + time + " 1 0");
  EXPECT_TRUE(cc.wait_for_line("%session-changed $0 " + session_name));
}

// The bytes of one pane seen so far, fed line by line.
struct PaneWatch {
  explicit PaneWatch(uint64_t id) : pane(id) {}
  uint64_t pane;
  std::vector<std::string> lines;
  std::string bytes;
  // Takes one line; true once the bytes hold `want`.
  bool add(const std::string& line, const std::string& want) {
    lines.push_back(line);
    bytes = pane_bytes(lines, pane);
    return bytes.find(want) != std::string::npos;
  }
  bool has(const std::string& want) const { return pane_bytes(lines, pane).find(want) != std::string::npos; }
  void reset() {
    lines.clear();
    bytes.clear();
  }
};

class ControlMode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = std::make_unique<DaemonEnv>(); }
  static void TearDownTestSuite() { env_.reset(); }
  static DaemonEnv& env() { return *env_; }
  static std::unique_ptr<CcLines> client(const std::string& name = "") {
    return CcLines::over_control_socket(env().daemon().socket_path(), name);
  }
  static const std::string& host() {
    static const std::string name = daemon::read_hostname();
    return name;
  }
  static inline std::unique_ptr<DaemonEnv> env_;
};

TEST_F(ControlMode, StartsWithItsBlockAndNumbersEveryCommandOfALine) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));

  auto ls = cc->command("list-sessions");
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->number, 2u);
  ASSERT_EQ(ls->body.size(), 1u);
  EXPECT_TRUE(ls->body[0].starts_with(host() + ": ") && ls->body[0].ends_with(" windows")) << ls->body[0];

  cc->send_line("display -p one; display -p two");
  auto one = cc->next_block(), two = cc->next_block();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->number, 3u);
  EXPECT_THAT(one->body, ElementsAre("one"));
  EXPECT_EQ(two->number, 4u);
  EXPECT_THAT(two->body, ElementsAre("two"));

  struct Case {
    std::string line;
    bool failed;
    std::vector<std::string> body;
  } cases[] = {
      {"frobnicate -x", true, {"parse error: unknown command: frobnicate"}},
      {"select-pane", false, {}},
      {"split-window", true, {"marrowquill sessions have a single pane; use new-window"}},
      {"new-session -d", true, {"new-session: marrowquill serves one session"}},
      {"rename-session -t x renamed", false, {}},
      {"display -p '#{session_name}'", false, {"renamed"}},
  };
  uint64_t number = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto b = cc->command(c.line);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->number, number++);
    EXPECT_EQ(b->failed, c.failed);
    EXPECT_EQ(b->body, c.body);
  }
}

// A carriage return and a line feed together are one line end: a client
// that sends CR LF stays attached (an empty line would detach it).
TEST_F(ControlMode, EachLineEndEndsOneLineAndCrLfIsOne) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  cc->send("display -p crlf\r\ndisplay -p cr\rdisplay -p lf\n");
  for (const char* want : {"crlf", "cr", "lf"}) {
    auto b = cc->next_block();
    ASSERT_TRUE(b) << want;
    EXPECT_THAT(b->body, ElementsAre(want));
  }
  // The two bytes of one line end arriving apart.
  cc->send("display -p split\r");
  auto split = cc->next_block();
  ASSERT_TRUE(split);
  EXPECT_THAT(split->body, ElementsAre("split"));
  std::vector<std::string> skipped;
  cc->send("\ndisplay -p after\r\n");
  auto after = cc->next_block(&skipped);
  ASSERT_TRUE(after);
  EXPECT_THAT(after->body, ElementsAre("after"));
  EXPECT_FALSE(has_line(skipped, "%exit"));
}

// After "%exit" nothing but the string terminator, and the client ends by
// itself, whether or not its input ends meanwhile.
TEST_F(ControlMode, ABlankLineDetachesAndOnlyTheTerminatorFollows) {
  for (const std::string blank : {"", " \t ", "\x03\x03"}) {
    SCOPED_TRACE(::testing::PrintToString(blank));
    auto cc = client();
    ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
    cc->send("display -p x\n" + blank + "\ndisplay -p ignored\n");
    auto b = cc->next_block();
    ASSERT_TRUE(b);
    EXPECT_TRUE(cc->wait_for_line("%exit"));
    cc->close_input();
    std::vector<std::string> rest;
    EXPECT_TRUE(cc->ends(&rest));
    EXPECT_THAT(rest, ElementsAre("\x1b\\"));
  }
}

// A pane that never stops writing and a session that comes after the blank
// line: neither shows after "%exit", and the client ends with its input
// still open.
TEST_F(ControlMode, NoOutputOrNotificationFollowsTheExit) {
  auto viewer = env().local();
  auto busy = new_session(*viewer, {"/bin/sh", "-c", "while :; do echo busy; done"});
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  ASSERT_TRUE(cc->wait_for([&](const std::string& l) { return l.starts_with(fmt::format("%output %{} ", busy.id)); }));
  cc->send("\n");
  ASSERT_TRUE(cc->wait_for_line("%exit"));
  auto later = new_session(*viewer);
  std::vector<std::string> rest;
  ASSERT_TRUE(cc->ends(&rest, 5s));
  EXPECT_THAT(rest, ElementsAre("\x1b\\"));
  (void)answers(*viewer, req::KillSession{busy.id});
  (void)answers(*viewer, req::KillSession{later.id});
}

TEST_F(ControlMode, DetachClientEndsTheLineAndTheStream) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  cc->send_line("detach-client ; list-sessions");
  auto b = cc->next_block();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->number, 2u);
  EXPECT_FALSE(b->failed);
  EXPECT_THAT(b->body, IsEmpty());
  EXPECT_EQ(cc->next_line(), "%exit");
  std::vector<std::string> rest;
  EXPECT_TRUE(cc->ends(&rest));
  EXPECT_THAT(rest, ElementsAre("\x1b\\"));
}

// The input ending is the client's own leaving: a bare "%exit", as tmux
// writes it, and the terminator, so that the terminal leaves control mode.
TEST_F(ControlMode, TheInputEndingWritesTheExitAndTheTerminator) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  cc->send("display -p last\n");
  cc->close_input();
  std::vector<std::string> rest;
  ASSERT_TRUE(cc->ends(&rest));
  ASSERT_GE(rest.size(), 3u);
  EXPECT_TRUE(has_line(rest, "last"));
  EXPECT_THAT(std::vector<std::string>(rest.end() - 2, rest.end()), ElementsAre("%exit", "\x1b\\"));
}

// A daemon that stops says so to every control-mode client before their
// streams end.
TEST(ControlModeEnd, AStoppingDaemonAnnouncesItsExit) {
  DaemonEnv env;
  std::vector<std::unique_ptr<CcLines>> clients;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(CcLines::over_control_socket(env.daemon().socket_path()));
    ASSERT_NO_FATAL_FAILURE(expect_start_block(*clients.back(), daemon::read_hostname()));
  }
  env.daemon().child().signal(SIGTERM);
  for (auto& cc : clients) {
    std::vector<std::string> rest;
    ASSERT_TRUE(cc->ends(&rest));
    ASSERT_GE(rest.size(), 2u);
    EXPECT_THAT(std::vector<std::string>(rest.end() - 2, rest.end()), ElementsAre("%exit server exited", "\x1b\\"));
  }
}

// A daemon of its own, so that the windows and the current one are known.
TEST(ControlModeWindows, SessionsComingGoingRenamedAndResizedAreAnnounced) {
  DaemonEnv env;
  auto viewer = env.local();
  auto first = new_session(*viewer);
  auto cc = CcLines::over_control_socket(env.daemon().socket_path());
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, daemon::read_hostname()));
  auto lw = cc->command("list-windows -F '#{window_id} #{window_active}'");
  ASSERT_TRUE(lw);
  EXPECT_THAT(lw->body, ElementsAre(fmt::format("@{} 1", first.id)));

  auto second = new_session(*viewer);
  EXPECT_TRUE(cc->wait_for_line(fmt::format("%window-add @{}", second.id)));

  (void)answers(*viewer, req::RenameSession{second.id, "a\\b"});
  EXPECT_TRUE(cc->wait_for_line(fmt::format("%window-renamed @{} a\\\\b", second.id)));

  // The client attached to both sessions first, so it controls them and
  // its sizes apply.
  for (const auto& [id, mark] : {std::pair{first.id, "*"}, std::pair{second.id, ""}}) {
    SCOPED_TRACE(id);
    auto b = cc->command(fmt::format("resize-window -t @{} -x 100 -y 30", id));
    ASSERT_TRUE(b);
    const std::string layout = daemon::cc::layout_string(100, 30, id);
    EXPECT_TRUE(cc->wait_for_line(fmt::format("%layout-change @{} {} {} {}", id, layout, layout, mark)));
  }

  (void)answers(*viewer, req::KillSession{first.id});
  EXPECT_TRUE(cc->wait_for_line(fmt::format("%window-close @{}", first.id)));
  auto current = cc->command("display -p '#{window_id}'");
  ASSERT_TRUE(current);
  EXPECT_THAT(current->body, ElementsAre(fmt::format("@{}", second.id)));

  auto kill = cc->command("kill-window -t '$0'");
  ASSERT_TRUE(kill);
  EXPECT_TRUE(kill->failed);
  EXPECT_THAT(kill->body, ElementsAre("can't find window: $0"));
  // The window goes as the command runs: its notice may come before the
  // reply block.
  std::vector<std::string> skipped;
  kill = cc->command("kill-window", &skipped);
  ASSERT_TRUE(kill);
  EXPECT_FALSE(kill->failed);
  EXPECT_TRUE(has_line(skipped, fmt::format("%window-close @{}", second.id)) ||
              cc->wait_for_line(fmt::format("%window-close @{}", second.id)));
  current = cc->command("display -p 'now:#{window_id}'");
  ASSERT_TRUE(current);
  EXPECT_THAT(current->body, ElementsAre("now:"));
}

TEST_F(ControlMode, NewWindowShowsItsProgramsOutputAndSendKeysTypesIntoIt) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  std::vector<std::string> seen;
  auto made = cc->command("new-window -P -F '#{pane_id}' cat", &seen);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->body.size(), 1u);
  const uint64_t pane = std::stoull(made->body[0].substr(1));
  EXPECT_TRUE(has_line(seen, fmt::format("%window-add @{}", pane)) ||
              cc->wait_for_line(fmt::format("%window-add @{}", pane), &seen));

  auto typed = cc->command(fmt::format("send-keys -t %{} hel 0x6c 'o' Enter", pane), &seen);
  ASSERT_TRUE(typed);
  EXPECT_FALSE(typed->failed);
  // The terminal's echo, then cat's own copy.
  EXPECT_TRUE(cc->wait_for([&](const std::string& l) {
    seen.push_back(l);
    return pane_bytes(seen, pane).find("hello\r\nhello\r\n") != std::string::npos;
  }));

  auto capture = cc->command(fmt::format("capture-pane -p -t %{}", pane));
  ASSERT_TRUE(capture);
  ASSERT_GE(capture->body.size(), 2u);
  EXPECT_EQ(capture->body[0], "hello");
  EXPECT_EQ(capture->body[1], "hello");

  auto missing = cc->command("send-keys -t %999999 x");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->failed);
  EXPECT_THAT(missing->body, ElementsAre("can't find pane: %999999"));
  (void)cc->command(fmt::format("kill-window -t %{}", pane));
}

// Blanks at a row's end that show their style (inverse, underline, a
// background) are part of the row for capture-pane -e; plain ones are not.
TEST_F(ControlMode, CapturePaneWithEscapesKeepsStyledBlanksAtTheEndOfARow) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  TempDir dir("mq-cc-capture");
  std::ofstream(dir.file("styled")) << "printf 'x\\033[7m   \\033[0m\\r\\ny\\033[4m \\033[41m \\033[0m   \\r\\nz'\n"
                                       "exec cat\n";
  auto made = cc->command("new-window -P -F '#{pane_id}' sh " + dir.file("styled"));
  ASSERT_TRUE(made && made->body.size() == 1);
  const uint64_t pane = std::stoull(made->body[0].substr(1));
  std::optional<CcBlock> styled;
  ASSERT_TRUE(eventually([&] {
    styled = cc->command(fmt::format("capture-pane -p -e -t %{}", pane));
    return styled && styled->body.size() >= 3 && styled->body[2] == "z";
  }));
  EXPECT_EQ(styled->body[0], "x\x1b[0;7m   \x1b[0m");
  EXPECT_EQ(styled->body[1], "y\x1b[0;4m \x1b[0;4;41m \x1b[0m");
  (void)cc->command(fmt::format("kill-window -t %{}", pane));
}

TEST_F(ControlMode, FlowControlChangesTheLineFormAndPausedPanesStaySilentUntilContinued) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  ASSERT_TRUE(cc->command("refresh-client -f no-output,pause-after=2"));
  auto made = cc->command("new-window -P -F '#{pane_id}' cat");
  ASSERT_TRUE(made && made->body.size() == 1);
  const uint64_t pane = std::stoull(made->body[0].substr(1));
  const std::string extended = fmt::format("%extended-output %{} 0 : ", pane);

  std::vector<std::string> seen;
  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} -l one", pane), &seen));
  EXPECT_TRUE(cc->wait_for([&](const std::string& l) { return l.starts_with(extended) && l.find("one") != l.npos; },
                           &seen));
  EXPECT_FALSE(std::any_of(seen.begin(), seen.end(),
                           [&](auto& l) { return l.starts_with(fmt::format("%output %{} ", pane)); }));

  // Paused: what the program writes meanwhile is never shown.
  auto paused = cc->command(fmt::format("refresh-client -A %{}:pause", pane));
  ASSERT_TRUE(paused && !paused->failed);
  EXPECT_THAT(paused->body, ElementsAre(fmt::format("%pause %{}", pane)));
  seen.clear();
  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} -l two", pane), &seen));
  ASSERT_TRUE(eventually([&] {
    auto c = cc->command(fmt::format("capture-pane -p -t %{}", pane), &seen);
    return c && !c->body.empty() && c->body[0].find("onetwo") != std::string::npos;
  }));
  EXPECT_EQ(pane_bytes(seen, pane).find("two"), std::string::npos);

  ASSERT_TRUE(cc->command(fmt::format("refresh-client -A %{}:continue", pane)));
  ASSERT_TRUE(cc->command(fmt::format("send-keys -t %{} -l three", pane), &seen));
  EXPECT_TRUE(cc->wait_for([&](const std::string& l) { return l.starts_with(extended) && l.find("three") != l.npos; },
                           &seen));
  (void)cc->command(fmt::format("kill-window -t %{}", pane));
}

TEST_F(ControlMode, CommandsReadTheirOptionsAsTheyShould) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  // The client size set by refresh-client is what new windows get.
  ASSERT_TRUE(cc->command("refresh-client -C 100x30"));
  auto made = cc->command("new-window -P -F '#{pane_id} #{window_width}x#{window_height}' cat");
  ASSERT_TRUE(made && made->body.size() == 1);
  const uint64_t pane = std::stoull(made->body[0].substr(1));
  EXPECT_EQ(made->body[0], fmt::format("%{} 100x30", pane));

  struct Case {
    std::string keys;
    std::string bytes;  // what the terminal echoes
  } cases[] = {
      {"-H 61 62 zz 63", "abc"},
      {"-N 3 z", "zzz"},
      {"-N 0 q", "q"},
      {"-l -- -t x", "-t x"},
      {"0x20ac C-m", "\xe2\x82\xac\r\n"},
  };
  PaneWatch watch{pane};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    auto b = cc->command(fmt::format("send-keys -t %{} {}", pane, c.keys), &watch.lines);
    ASSERT_TRUE(b && !b->failed);
    EXPECT_TRUE(watch.has(c.bytes) || cc->wait_for([&](const std::string& l) { return watch.add(l, c.bytes); }));
    watch.reset();
  }

  auto windows = cc->command(fmt::format("list-windows -t %{} -F '#{{window_id}}'", pane));
  ASSERT_TRUE(windows);
  EXPECT_THAT(windows->body, ElementsAre(fmt::format("@{}", pane)));
  auto none = cc->command("list-windows -t %999999");
  ASSERT_TRUE(none && !none->failed);
  EXPECT_THAT(none->body, IsEmpty());
  for (const char* quiet : {"capture-pane -q -t %999999", "resize-window -x 50"}) {
    auto b = cc->command(quiet);
    ASSERT_TRUE(b) << quiet;
    EXPECT_FALSE(b->failed) << quiet;
    EXPECT_THAT(b->body, IsEmpty()) << quiet;
  }
  auto loud = cc->command("capture-pane -t %999999");
  ASSERT_TRUE(loud);
  EXPECT_THAT(loud->body, ElementsAre("can't find pane: %999999"));
  auto dead = cc->command(fmt::format("display -p -t %{} '#{{?pane_dead,dead,alive}} #{{pane_current_command}}'", pane));
  ASSERT_TRUE(dead);
  EXPECT_THAT(dead->body, ElementsAre("alive cat"));
  (void)cc->command(fmt::format("kill-window -t %{}", pane));
}

TEST_F(ControlMode, OptionsAndRefreshClientAnswerAsTheyShould) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  struct Case {
    std::string line;
    bool failed;
    std::vector<std::string> body;
  } cases[] = {
      {"set-option @a 1", false, {}},
      {"show-options @a", false, {"@a 1"}},
      {"show-options -v @a", false, {"1"}},
      {"show-options @never", false, {}},
      {"set-option status on", false, {}},
      {"show-options status", false, {"status off"}},
      {"show-options no-such-option", true, {"unknown option: no-such-option"}},
      {"show-options -q no-such-option", false, {}},
      {"refresh-client -B x -C 80x24", true, {"subscriptions are not supported"}},
      {"refresh-client", false, {}},
      {"display -p '#{T:status} #{E:message-style}'", false, {"off fg=black,bg=yellow"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto b = cc->command(c.line);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->failed, c.failed);
    EXPECT_EQ(b->body, c.body);
  }
}

TEST_F(ControlMode, TheCcCommandRelaysControlModeOnItsPipes) {
  auto viewer = env().local();
  auto info = new_session(*viewer);
  TempDir dir("mq-cc");
  auto cc = CcProcess::marrowquill_cc(env().daemon().home().string(), {"--name", "relay-probe"}, dir.file("err"));
  ASSERT_NO_FATAL_FAILURE(expect_start_block(cc->lines(), host()));
  auto hi = cc->lines().command("display -p hi");
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->number, 2u);
  EXPECT_THAT(hi->body, ElementsAre("hi"));
  EXPECT_TRUE(env().daemon().wait_log("switching to tmux control mode as relay-probe"));

  // The client attached to the session on its start, under its name.
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : answers(*viewer, req::ListSessions{}))
      if (auto* s = std::get_if<rep::Sessions>(&r))
        for (const auto& i : s->sessions)
          if (i.id == info.id) return i.controller_name == std::optional<std::string>("relay-probe");
    return false;
  }));

  cc->lines().send_line("detach");
  EXPECT_TRUE(cc->lines().wait_for_line("%exit"));
  std::vector<std::string> rest;
  EXPECT_TRUE(cc->lines().ends(&rest));
  EXPECT_THAT(rest, ElementsAre("\x1b\\"));
  EXPECT_EQ(cc->wait_exit(), 0) << read_file(dir.file("err"));
  (void)answers(*viewer, req::KillSession{info.id});
}

// A script piped in whole, its input ending at once: every reply is still
// printed, and the relay ends when the daemon ends the stream.
TEST_F(ControlMode, TheCcCommandPrintsEveryReplyOfAPipedScript) {
  struct Case {
    std::string script;
    bool detaches;                  // the script's own detach block comes first
    std::vector<std::string> tail;  // what follows the two replies
  } cases[] = {
      {"display -p a\ndisplay -p b\n", false, {"%exit", "\x1b\\"}},
      {"display -p a\ndisplay -p b\ndetach\n", true, {"%exit", "\x1b\\"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.script));
    TempDir dir("mq-cc-script");
    auto cc = CcProcess::marrowquill_cc(env().daemon().home().string(), {}, dir.file("err"));
    cc->lines().send(c.script);
    cc->lines().close_input();
    ASSERT_NO_FATAL_FAILURE(expect_start_block(cc->lines(), host()));
    for (const char* want : {"a", "b"}) {
      auto b = cc->lines().next_block();
      ASSERT_TRUE(b) << want << ": " << read_file(dir.file("err"));
      EXPECT_THAT(b->body, ElementsAre(want));
    }
    std::vector<std::string> rest;
    ASSERT_TRUE(cc->lines().ends(&rest));
    if (c.detaches) {
      auto detach = std::find_if(rest.begin(), rest.end(), [](auto& l) { return l.starts_with("%begin"); });
      ASSERT_NE(detach, rest.end());
      rest.erase(rest.begin(), detach + 2);  // the detach block: %begin, %end
    }
    rest.erase(std::remove_if(rest.begin(), rest.end(), [](auto& l) { return l.starts_with("%output"); }), rest.end());
    EXPECT_EQ(rest, c.tail);
    EXPECT_EQ(cc->wait_exit(), 0) << read_file(dir.file("err"));
  }
}

// A line much longer than a socket's buffer goes through `cc` whole: its
// writer waits for the daemon to read instead of failing or dropping bytes.
TEST_F(ControlMode, TheCcCommandRelaysALineLongerThanTheSocketHolds) {
  TempDir dir("mq-cc-long");
  auto cc = CcProcess::marrowquill_cc(env().daemon().home().string(), {}, dir.file("err"));
  ASSERT_NO_FATAL_FAILURE(expect_start_block(cc->lines(), host()));
  const std::string long_word(3 << 20, 'w');
  cc->lines().send_line("display -p " + long_word);
  cc->lines().send_line("display -p after");
  auto taken = cc->lines().next_block();
  ASSERT_TRUE(taken) << read_file(dir.file("err"));
  EXPECT_FALSE(taken->failed);
  ASSERT_EQ(taken->body.size(), 1u);
  EXPECT_EQ(taken->body.front().size(), long_word.size());
  EXPECT_EQ(taken->body.front(), long_word);
  auto after = cc->lines().next_block();
  ASSERT_TRUE(after) << read_file(dir.file("err"));
  EXPECT_THAT(after->body, ElementsAre("after"));
}

// A `cc` whose standard output nobody reads while a pane writes 64 MB: the
// daemon keeps at most a few MiB for it, and once the client reads again
// the pane is drawn again from its screen, so nothing is silently missing.
TEST(ControlModeBacklog, AClientThatStopsReadingCostsABoundedBacklogAndIsRepaintedAfter) {
  DaemonEnv env;
  auto viewer = env.local();
  TempDir dir("mq-cc-backlog");
  const std::string go = dir.file("go"), done = dir.file("done");
  // Every line goes back to the top, so the screen keeps no history.
  auto info = new_session(*viewer, {"/bin/sh", "-c",
                                    fmt::format("until [ -e {0} ]; do sleep 0.05; done; "
                                                "yes \"$(printf '\\033[H')0123456789abcdefghijklmnopqrstuvwxyz\" | "
                                                "head -c 64000000; printf '\\033[2J\\033[Hflood-over'; touch {1}; "
                                                "exec sleep 600",
                                                quote(go), quote(done))});
  auto cc = CcProcess::marrowquill_cc(env.daemon().home().string(), {}, dir.file("err"));
  ASSERT_NO_FATAL_FAILURE(expect_start_block(cc->lines(), daemon::read_hostname()));
  ASSERT_TRUE(cc->lines().command("display -p ready"));
  const pid_t pid = env.daemon().child().pid();
  const uint64_t before = resident_kib(pid);

  std::fclose(std::fopen(go.c_str(), "w"));
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(done); }, 120s));
  uint64_t peak = 0;
  for (int k = 0; k < 10; ++k) {
    peak = std::max(peak, resident_kib(pid));
    std::this_thread::sleep_for(100ms);
  }
#if !defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer freed memory waits in its quarantine (256 MiB) and
  // stays resident, so the bound holds only for the plain build.
  EXPECT_LT(peak - std::min(peak, before), 32u * 1024) << "RSS before " << before << " KiB, after " << peak << " KiB";
#else
  (void)before;
  (void)peak;
#endif

  std::string recent;
  EXPECT_TRUE(cc->lines().wait_for(
      [&](const std::string& l) {
        recent += pane_bytes({l}, info.id);
        if (recent.size() > 4096) recent.erase(0, recent.size() - 4096);
        return recent.find("flood-over") != std::string::npos;
      },
      nullptr, 60s));
  (void)answers(*viewer, req::KillSession{info.id});
}

// The bytes of one character written in two writes 300 ms apart arrive as
// that character, not as two replacement characters.
TEST_F(ControlMode, ACharacterSplitBetweenTwoWritesArrivesWhole) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  auto viewer = env().local();
  TempDir dir("mq-cc-split");
  const std::string go = dir.file("go");
  auto info = new_session(*viewer, {"/bin/sh", "-c",
                                    fmt::format("until [ -e {} ]; do sleep 0.05; done; printf '\\342\\224'; "
                                                "sleep 0.3; printf '\\200-end'; exec sleep 600",
                                                quote(go))});
  ASSERT_TRUE(cc->wait_for_line(fmt::format("%window-add @{}", info.id)));
  std::fclose(std::fopen(go.c_str(), "w"));
  PaneWatch watch{info.id};
  ASSERT_TRUE(cc->wait_for([&](const std::string& l) { return watch.add(l, "-end"); }));
  EXPECT_THAT(watch.bytes, HasSubstr("\xe2\x94\x80-end"));
  EXPECT_THAT(watch.bytes, Not(HasSubstr("\xef\xbf\xbd")));
  (void)answers(*viewer, req::KillSession{info.id});
}

// Lines up to the limit are taken whole, however many reads they take; a
// longer one is answered with an error block and the client stays.
TEST_F(ControlMode, AnOverlongLineIsRefusedAndTheClientStays) {
  auto cc = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, host()));
  const std::string long_word(1 << 20, 'w');
  cc->send_line("display -p " + long_word);
  auto taken = cc->next_block();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->failed);
  EXPECT_THAT(taken->body, ElementsAre(long_word));

  cc->send(std::string(daemon::cc::kInputLineLimit + 1, 'x'));
  auto refused = cc->next_block();
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->failed);
  EXPECT_THAT(refused->body, ElementsAre(daemon::cc::line_too_long_error()));
  // The rest of that line is dropped up to its end.
  cc->send("more of the same line\ndisplay -p after\n");
  auto after = cc->next_block();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->number, refused->number + 1);
  EXPECT_THAT(after->body, ElementsAre("after"));
}

// A title is user text: whatever it holds, it cannot end a control-mode
// line, neither in another client's notification nor in list output.
TEST_F(ControlMode, ControlCharactersInATitleAreEscapedWhereverItIsShown) {
  auto viewer = env().local();
  auto info = new_session(*viewer);
  auto renamer = client(), watcher = client();
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*renamer, host()));
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*watcher, host()));
  auto renamed = renamer->command(fmt::format("rename-window -t @{} \"cat\\n%exit detached\\n%begin 1 1 1\\t\x7f\"", info.id));
  ASSERT_TRUE(renamed && !renamed->failed);
  const std::string shown = "cat\\012%exit detached\\012%begin 1 1 1\\011\\177";
  std::vector<std::string> seen;
  EXPECT_TRUE(watcher->wait_for(
      [&](const std::string& l) { return l.starts_with(fmt::format("%window-renamed @{} ", info.id)); }, &seen));
  EXPECT_EQ(seen.back(), fmt::format("%window-renamed @{} {}", info.id, shown));
  for (const char* format : {"#{window_name}", "#{pane_title}"}) {
    SCOPED_TRACE(format);
    auto listed = watcher->command(fmt::format("list-windows -t @{} -F '{}'", info.id, format));
    ASSERT_TRUE(listed);
    EXPECT_THAT(listed->body, ElementsAre(shown));
  }
  // The same title given from the command line.
  (void)answers(*viewer, req::RenameSession{info.id, "a\nb"});
  EXPECT_TRUE(watcher->wait_for_line(fmt::format("%window-renamed @{} a\\012b", info.id)));
  (void)answers(*viewer, req::KillSession{info.id});
}

TEST_F(ControlMode, TheCcCommandWithoutADaemonFailsWithTheConnectingError) {
  TempDir dir("mq-cc-none");
  auto cc = CcProcess::marrowquill_cc((dir.path() / "home").string(), {}, dir.file("err"));
  EXPECT_TRUE(cc->lines().ends());
  EXPECT_EQ(cc->wait_exit(), 1);
  EXPECT_THAT(read_file(dir.file("err")), HasSubstr("is `marrowquill start` running?"));
}

// The command lines iTerm2 and WezTerm send, as they send them, with the
// blocks they need back: a line stops at its first error, variables are
// numbers where the clients parse numbers, rearranging panes answers
// without an error, each command sees what the ones before it did, and
// user options live in the daemon.
TEST(ControlModeClients, TheirConversationsGetTheBlocksTheyNeed) {
  DaemonEnv env;
  auto viewer = env.local();
  const uint64_t a = new_session(*viewer).id, b = new_session(*viewer).id;
  auto cc = CcLines::over_control_socket(env.daemon().socket_path());
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*cc, daemon::read_hostname()));
  struct Reply {
    bool failed;
    std::vector<std::string> body;
  };
  const struct {
    std::string line;
    std::vector<Reply> replies;
  } conversations[] = {
      {"display -p a; kill-pane -t \"%99999\"; display -p b", {{false, {"a"}}, {true, {"can't find pane: %99999"}}}},
      {"list-panes -t %A -F '#{pane_id}'; split-window -h -t \"%A\"; list-panes -t %A -F '#{pane_id}'",
       {{false, {"%A"}}, {true, {"marrowquill sessions have a single pane; use new-window"}}}},
      {"list-panes -aF '#{session_id} #{window_id} #{pane_id} #{pane_index} #{cursor_x} #{cursor_y} #{pane_width} "
       "#{pane_height} #{pane_left} #{pane_top}'",
       {{false, {"$0 @A %A 0 0 0 80 24 0 0", "$0 @B %B 0 0 0 80 24 0 0"}}}},
      {"break-pane -P -F \"#{window_id}\" -s \"%A\"", {{false, {"@A"}}}},
      {"break-pane -s %A; swap-pane -s %A -t %B; move-pane -s %A -t %B; list-windows -F '#{window_id}'",
       {{false, {}}, {false, {}}, {false, {}}, {false, {"@A", "@B"}}}},
      {"refresh-client -C 100,30; list-windows -F '#{window_id} #{window_width}x#{window_height}'",
       {{false, {}}, {false, {"@A 100x30", "@B 100x30"}}}},
      {"rename-window -t @A renamed; list-windows -t @A -F '#{window_name}'", {{false, {}}, {false, {"renamed"}}}},
      {"show -v -q -t $0 @iterm2_id", {{false, {}}}},
      {"set -t $0 @affinities \"1,2 3\"; show -v -q -t $0 @affinities", {{false, {}}, {false, {"1,2 3"}}}},
      {"kill-window -t @B; list-windows -F '#{window_id}'", {{false, {}}, {false, {"@A"}}}},
  };
  auto ids = [&](std::string text) {
    for (const auto& [mark, id] : {std::pair{"%A", a}, std::pair{"%B", b}}) {
      for (const char* sigil : {"%", "@"}) {
        const std::string from = std::string(sigil) + (mark + 1), to = std::string(sigil) + std::to_string(id);
        for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  for (const auto& c : conversations) {
    SCOPED_TRACE(c.line);
    cc->send_line(ids(c.line));
    for (const auto& want : c.replies) {
      auto got = cc->next_block();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->failed, want.failed);
      std::vector<std::string> body;
      for (const auto& l : want.body) body.push_back(ids(l));
      EXPECT_EQ(got->body, body);
    }
    // Nothing more answers the line: the next block is the next line's.
    auto after = cc->command("display -p next");
    ASSERT_TRUE(after);
    EXPECT_THAT(after->body, ElementsAre("next"));
  }

  // The options outlive the client and every client sees the same.
  auto other = CcLines::over_control_socket(env.daemon().socket_path());
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*other, daemon::read_hostname()));
  ASSERT_TRUE(other->command("set -t $0 @iterm2_id 17"));
  auto seen = cc->command("show -v -q -t $0 @iterm2_id");
  ASSERT_TRUE(seen);
  EXPECT_THAT(seen->body, ElementsAre("17"));
  cc->send_line("");
  ASSERT_TRUE(cc->ends());
  other->send_line("");
  ASSERT_TRUE(other->ends());
  auto later = CcLines::over_control_socket(env.daemon().socket_path());
  ASSERT_NO_FATAL_FAILURE(expect_start_block(*later, daemon::read_hostname()));
  auto kept = later->command("show -v -q -t $0 @affinities; show -v -q -t $0 @iterm2_id");
  ASSERT_TRUE(kept);
  EXPECT_THAT(kept->body, ElementsAre("1,2 3"));
  auto second = later->next_block();
  ASSERT_TRUE(second);
  EXPECT_THAT(second->body, ElementsAre("17"));
}

// A line's commands after an error are not run, in tmux as here, and
// breaking a window of one pane is no error. (tmux 3.3a prints nothing for
// -P there; ours prints the format for the window, which is what a client
// that asks for it wants to read.)
TEST(ControlModeReference, TmuxStopsALineAtItsFirstErrorAndBreaksAOnePaneWindowIntoItself) {
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxServer server;
  ASSERT_TRUE(server.start("sleep 600"));
  CcProcess tmux({"tmux", "-L", server.socket(), "-f", "/dev/null", "-C", "attach"}, server.dir().file("cc-err"));
  auto& lines = tmux.lines();
  ASSERT_TRUE(lines.wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }));
  auto ids = lines.command("display -p '#{pane_id} #{window_id}'");
  ASSERT_TRUE(ids && ids->body.size() == 1);
  const std::string pane = ids->body[0].substr(0, ids->body[0].find(' '));
  const std::string window = ids->body[0].substr(ids->body[0].find(' ') + 1);
  lines.send_line("display -p a; kill-pane -t \"%99999\"; display -p b");
  auto one = lines.next_block(), two = lines.next_block();
  ASSERT_TRUE(one && two);
  EXPECT_THAT(one->body, ElementsAre("a"));
  EXPECT_TRUE(two->failed);
  auto next = lines.command("display -p next");
  ASSERT_TRUE(next);
  EXPECT_THAT(next->body, ElementsAre("next"));
  auto broken = lines.command("break-pane -P -F \"#{window_id}\" -s \"" + pane + "\"");
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->failed);
  EXPECT_THAT(broken->body, ::testing::AnyOf(IsEmpty(), ElementsAre(window)));
}

// One pane as tmux -C and as a daemon's control mode show it: the same
// program, started once both clients watch, and the same command lines.
class TwoPanes {
 public:
  explicit TwoPanes(const std::string& script)
      : env_(), viewer_(env_.local()), go_(dir_.file("go")) {
    const std::string gated = fmt::format("until [ -e {} ]; do sleep 0.05; done; {}", quote(go_), script);
    if (!tmux_.start(gated)) throw std::runtime_error("tmux would not start");
    tmux_cc_ = std::make_unique<CcProcess>(
        std::vector<std::string>{"tmux", "-L", tmux_.socket(), "-f", "/dev/null", "-C", "attach"},
        tmux_.dir().file("cc-err"));
    if (!tmux_cc_->lines().wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }))
      throw std::runtime_error("tmux -C did not attach");
    auto id = tmux_cc_->lines().command("display -p '#{pane_id}'");
    if (!id || id->body.size() != 1) throw std::runtime_error("no tmux pane id");
    theirs_ = id->body[0];
    auto info = new_session(*viewer_, {"/bin/sh", "-c", gated});
    ours_ = fmt::format("%{}", info.id);
    ours_cc_ = CcLines::over_control_socket(env_.daemon().socket_path());
    if (!ours_cc_->wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }))
      throw std::runtime_error("no control mode");
    std::fclose(std::fopen(go_.c_str(), "w"));
  }

  // Waits until both panes show `text`.
  bool show(const std::string& text) {
    auto shows = [&](CcLines& cc, const std::string& pane) {
      return eventually([&] {
        auto b = cc.command("capture-pane -p -t " + pane);
        return b && std::any_of(b->body.begin(), b->body.end(),
                                [&](const std::string& l) { return l.find(text) != std::string::npos; });
      });
    };
    return shows(tmux_cc_->lines(), theirs_) && shows(*ours_cc_, ours_);
  }

  // The reply of tmux and ours to `line`, its "{P}" naming the pane.
  std::pair<std::optional<CcBlock>, std::optional<CcBlock>> ask(const std::string& line) {
    auto with = [&](const std::string& pane) {
      std::string out = line;
      for (size_t at; (at = out.find("{P}")) != std::string::npos;) out.replace(at, 3, pane);
      return out;
    };
    return {tmux_cc_->lines().command(with(theirs_)), ours_cc_->command(with(ours_))};
  }

 private:
  TempDir dir_{"mq-cc-two"};
  DaemonEnv env_;
  std::unique_ptr<viewer::Connection> viewer_;
  std::string go_;
  TmuxServer tmux_;
  std::unique_ptr<CcProcess> tmux_cc_;
  std::unique_ptr<CcLines> ours_cc_;
  std::string theirs_, ours_;
};

// capture-pane as iTerm2 reads a pane at attach, and as scripts dump one:
// which screen with and without -a, history ranges, joined lines, kept
// spaces (styled ones too) and the rows the range ends in, against tmux.
TEST(ControlModeReference, CapturePaneAnswersAsTmuxDoes) {
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string history = "i=1; while [ $i -le 30 ]; do echo \"line $i\"; i=$((i+1)); done; ";
  const std::string wrapped(100, 'w');
  const struct {
    std::string name;
    std::string script;
    std::string ready;
    std::vector<std::string> lines;
  } conversations[] = {
      {"a program on the alternate screen",
       history + "printf 'trail  \\npri\\033[?1049h\\033[2;3Halt  \\033[5;1Hbottom'; exec sleep 600",
       "bottom",
       {"capture-pane -p -t {P}", "capture-pane -p -a -t {P}", "capture-pane -p -S - -t {P}",
        "capture-pane -p -S -5 -E 2 -t {P}", "capture-pane -p -S 3 -E 1 -t {P}", "capture-pane -p -a -S -4 -t {P}",
        "capture-pane -peqJN -t {P} -S -1000", "capture-pane -peqJN -a -t {P} -S -1000",
        "list-panes -t {P} -F '#{alternate_on} #{alternate_saved_x} #{alternate_saved_y} #{cursor_x} #{cursor_y}'"}},
      {"a program on the primary screen",
       history + "printf 'trail  \\n" + wrapped + "\\n\\nend'; exec sleep 600",
       "end",
       {"capture-pane -p -t {P}", "capture-pane -p -a -t {P}", "capture-pane -p -a -q -t {P}",
        "capture-pane -p -J -S - -t {P}", "capture-pane -p -N -t {P}", "capture-pane -p -S - -E - -t {P}",
        "capture-pane -p -S -3 -E -1 -t {P}", "capture-pane -p -S -100 -E 100 -t {P}",
        "capture-pane -peqJN -t {P} -S -1000",
        "list-panes -t {P} -F '#{alternate_on} #{alternate_saved_x} #{alternate_saved_y} #{cursor_x} #{cursor_y}'"}},
      {"blanks with a style at the ends of rows",
       "printf '\\033[41mred   \\033[0m\\n\\033[42mgreen\\033[K\\033[0m\\nplain   \\n"
       "\\033[7m%85s\\033[0m\\n\\033[4m \\033[0m\\nend' x; exec sleep 600",
       "end",
       {"capture-pane -p -t {P}", "capture-pane -p -N -t {P}", "capture-pane -p -J -t {P}",
        "capture-pane -p -J -N -t {P}", "capture-pane -p -S 1 -E 3 -t {P}"}},
  };
  for (const auto& c : conversations) {
    SCOPED_TRACE(c.name);
    TwoPanes panes(c.script);
    ASSERT_TRUE(panes.show(c.ready));
    for (const auto& line : c.lines) {
      SCOPED_TRACE(line);
      auto [theirs, ours] = panes.ask(line);
      ASSERT_TRUE(theirs && ours);
      EXPECT_EQ(ours->failed, theirs->failed);
      EXPECT_EQ(ours->body, theirs->body);
    }
  }
}

// Modified keys as iTerm2 types them, into a program that turned
// modifyOtherKeys on and into one that did not: the pane receives what
// tmux's pane receives.
TEST(ControlModeReference, ModifiedKeysReachThePaneAsInTmux) {
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  const std::vector<std::string> keys = {"C-Space", "C-M-a", "C-M-Space", "C-Enter", "C-Tab", "C-BSpace",
                                         "C-Escape", "C-1", "S-a", "M-x", "C-Up", "Space", "a"};
  for (const std::string mode : {"printf '\\033[>4;2m'; ", ""}) {
    SCOPED_TRACE(mode);
    TwoPanes panes(mode + "stty raw -echo; printf ready; exec cat -v");
    // Keys typed before the terminal is raw would be echoed.
    ASSERT_TRUE(panes.show("ready"));
    for (const auto& key : keys) {
      for (const auto& line : {"send -t {P} '" + key + "'", std::string("send -t {P} -l '|'")}) {
        auto [theirs, ours] = panes.ask(line);
        ASSERT_TRUE(theirs && ours) << line;
        EXPECT_FALSE(ours->failed) << line;
      }
    }
    (void)panes.ask("send -t {P} -l END");
    ASSERT_TRUE(panes.show("END"));
    auto [theirs, ours] = panes.ask("capture-pane -p -t {P}");
    ASSERT_TRUE(theirs && ours && !theirs->body.empty() && !ours->body.empty());
    EXPECT_EQ(ours->body[0], theirs->body[0]);
  }
}

// tmux -C is the reference for the shape of reply blocks: one block per
// command of a line, numbered consecutively, and the single-pane layout.
// Both write "%exit" without a reason for an empty line.
TEST(ControlModeReference, TmuxNumbersTheCommandsOfALineAsWeDo) {
  TmuxServer server;
  ASSERT_TRUE(server.start("sleep 600"));
  CcProcess tmux({"tmux", "-L", server.socket(), "-f", "/dev/null", "-C", "attach"}, server.dir().file("cc-err"));
  auto& lines = tmux.lines();
  ASSERT_TRUE(lines.wait_for([](const std::string& l) { return l.starts_with("%session-changed"); }));
  lines.send_line("display -p one; display -p two");
  auto one = lines.next_block(), two = lines.next_block();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(two->number, one->number + 1);
  EXPECT_THAT(one->body, ElementsAre("one"));
  EXPECT_THAT(two->body, ElementsAre("two"));
  auto layout = lines.command("display -p '#{window_layout}'");
  auto pane = lines.command("display -p '#{pane_id}'");
  ASSERT_TRUE(layout && pane && pane->body.size() == 1);
  EXPECT_THAT(layout->body, ElementsAre(daemon::cc::layout_string(80, 24, std::stoull(pane->body[0].substr(1)))));
  lines.send_line("");
  EXPECT_TRUE(lines.wait_for_line("%exit"));
}

}  // namespace
}  // namespace mq::testing

// Control mode against tmux 3.3a as tmux's own regression scripts drive it:
// the same windows on both sides, one or more clients attached to each in
// the same order, the same lines sent, and the replies and notifications
// compared. tmux numbers its windows from 1 here, as the daemon numbers its
// sessions, and our window and pane ids are renumbered to tmux's.
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/cc/support/tmux.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Adds `by` to the number of every "@N" and "%N" in `text`.
std::string shift_ids(std::string text, int64_t by) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    size_t digits = i + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
    if ((c == '@' || c == '%') && digits > i + 1 && digits - i < 19) {
      out += c;
      out += std::to_string(std::stoll(text.substr(i + 1, digits - i - 1)) + by);
      i = digits;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

bool is_client_line(const std::string& l) { return l.starts_with("%session-changed"); }

// tmux and a daemon with `windows` windows each, and their clients.
class SideBySide {
 public:
  explicit SideBySide(int windows, int clients = 1) {
    if (!tmux_.start("sleep 600")) throw std::runtime_error("tmux would not start");
    (void)tmux_.run("set -g base-index 1");
    (void)tmux_.run("move-window -r -t t");
    for (int i = 1; i < windows; ++i) (void)tmux_.run("new-window -d -t t: " + quote("sleep 600"));
    auto viewer = env_.local();
    for (int i = 0; i < windows; ++i) {
      auto got = answers(*viewer, req::NewSession{80, 24, {"/bin/sh", "-c", "sleep 600"}, {}, {}});
      auto* created = got.size() == 1 ? std::get_if<rep::SessionCreated>(&got[0]) : nullptr;
      if (!created) throw std::runtime_error("no session");
      // Our sessions are numbered from 1 as tmux's windows are here.
      if (created->info.id != uint64_t(i + 1)) throw std::runtime_error("sessions not numbered from 1");
    }
    for (int i = 0; i < clients; ++i) attach();
  }

  // One more client on each side, the latest.
  void attach() {
    tmux_clients_.push_back(std::make_unique<CcProcess>(
        std::vector<std::string>{"tmux", "-L", tmux_.socket(), "-f", "/dev/null", "-C", "attach"},
        tmux_.dir().file("cc-err-" + std::to_string(tmux_clients_.size()))));
    if (!tmux_clients_.back()->lines().wait_for(is_client_line)) throw std::runtime_error("tmux -C did not attach");
    ours_.push_back(CcLines::over_control_socket(env_.daemon().socket_path()));
    if (!ours_.back()->wait_for(is_client_line)) throw std::runtime_error("no control mode");
  }

  CcLines& theirs(size_t client) { return tmux_clients_.at(client)->lines(); }
  CcLines& ours(size_t client) { return *ours_.at(client); }

  // The replies of client `client` on each side to `line`, written with
  // tmux's ids; ours renumbered to tmux's.
  std::pair<std::optional<CcBlock>, std::optional<CcBlock>> ask(size_t client, const std::string& line) {
    auto theirs_block = theirs(client).command(line);
    auto ours_block = ours(client).command(shift_ids(line, 1));
    if (ours_block)
      for (auto& l : ours_block->body) l = shift_ids(l, -1);
    return {std::move(theirs_block), std::move(ours_block)};
  }

  // Sends `line` (tmux's ids) to both sides without reading a reply.
  void send(size_t client, const std::string& line) {
    theirs(client).send_line(line);
    ours(client).send_line(shift_ids(line, 1));
  }

  // Asks both sides and expects the same reply.
  void expect_same(size_t client, const std::string& line) {
    SCOPED_TRACE(line);
    auto [t, o] = ask(client, line);
    ASSERT_TRUE(t && o);
    EXPECT_EQ(o->failed, t->failed);
    EXPECT_EQ(o->body, t->body);
  }

  // Waits on both sides until client `client` reads `want` (tmux's ids).
  void expect_line(size_t client, const std::string& want) {
    SCOPED_TRACE(fmt::format("client {} waits for {}", client, want));
    EXPECT_TRUE(theirs(client).wait_for_line(want)) << "tmux";
    EXPECT_TRUE(ours(client).wait_for_line(shift_ids(want, 1))) << "marrowquill";
  }

  // Waits on both sides for a "%layout-change" of window `window` to
  // `size` ("100x30"), as client `client` reads it.
  void expect_layout(size_t client, int window, const std::string& size) {
    SCOPED_TRACE(fmt::format("client {} waits for @{} at {}", client, window, size));
    auto match = [&](int id) {
      return [id, size](const std::string& l) {
        return l.starts_with(fmt::format("%layout-change @{} ", id)) && l.find("," + size + ",") != std::string::npos;
      };
    };
    EXPECT_TRUE(theirs(client).wait_for(match(window))) << "tmux";
    EXPECT_TRUE(ours(client).wait_for(match(window + 1))) << "marrowquill";
  }

  // Both sides' streams of client `client` end within `limit`.
  void expect_end(size_t client, bool ends, Millis limit = kLineGuard) {
    EXPECT_EQ(theirs(client).ends(nullptr, limit), ends) << "tmux";
    EXPECT_EQ(ours(client).ends(nullptr, limit), ends) << "marrowquill";
  }

 private:
  TmuxServer tmux_;
  DaemonEnv env_;
  std::vector<std::unique_ptr<CcProcess>> tmux_clients_;
  std::vector<std::unique_ptr<CcLines>> ours_;
};

constexpr size_t A = 0, B = 1, C = 2;

#define REQUIRE_TMUX() \
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed"

// A window several clients see takes the size of the latest client that
// has one: a client that attached later wins over an earlier one however
// often that one asks, and the earlier one's size returns when it leaves.
TEST(ControlModeReference, TheLatestClientsSizeIsTheWindowsSize) {
  REQUIRE_TMUX();
  {
    SideBySide s(1, 2);
    s.expect_same(B, "refresh-client -C 100x30");
    s.expect_layout(A, 0, "100x30");
    s.expect_layout(B, 0, "100x30");
    s.expect_same(B, "display -p \"#{window_width}x#{window_height}\"");
  }
  SideBySide s(1, 1);
  s.expect_same(A, "refresh-client -C 70x22");
  s.expect_layout(A, 0, "70x22");
  s.attach();
  s.expect_same(B, "refresh-client -C 60x20");
  s.expect_layout(A, 0, "60x20");
  s.expect_same(A, "refresh-client -C 75x23");
  s.expect_same(A, "display -p \"#{window_width}x#{window_height}\"");
  s.expect_same(B, "detach-client");
  s.expect_layout(A, 0, "75x23");
  s.expect_same(A, "display -p \"#{window_width}x#{window_height}\"");
}

// A size for one window stays until the client clears it with the window
// and no size; the window then takes the client's size again.
TEST(ControlModeReference, ASizeForOneWindowIsClearedWithoutASize) {
  REQUIRE_TMUX();
  SideBySide s(2);
  s.expect_same(A, "refresh -C 80,24");
  s.expect_same(A, "refresh -C @1:40x10");
  s.expect_same(A, "display -p -t @1 '#{window_width} #{window_height}'");
  s.expect_same(A, "display -p -t @0 '#{window_width} #{window_height}'");
  for (const char* clear : {"refresh -C @1:", "refresh -C @1:junk"}) {
    s.expect_same(A, "refresh -C @1:30x8");
    s.expect_same(A, "display -p -t @1 '#{window_width} #{window_height}'");
    s.expect_same(A, clear);
    s.expect_same(A, "display -p -t @1 '#{window_width} #{window_height}'");
  }
}

// detach-client with the session detaches every client of it, the one
// that asks too; with -a every client but the one that asks.
TEST(ControlModeReference, DetachClientReachesTheOtherClients) {
  REQUIRE_TMUX();
  {
    SideBySide s(1, 2);
    s.expect_same(B, "detach-client -s '$0'");
    s.expect_line(A, "%exit");
    s.expect_line(B, "%exit");
    s.expect_end(A, true);
  }
  SideBySide s(1, 3);
  s.expect_same(C, "detach-client -a");
  s.expect_line(A, "%exit");
  s.expect_line(B, "%exit");
  s.expect_same(C, "display -p still");
}

// With wait-exit the stream stays after "%exit", other lines unanswered,
// until the client sends an empty line.
TEST(ControlModeReference, WaitExitHoldsTheStreamUntilAnEmptyLine) {
  REQUIRE_TMUX();
  SideBySide s(1);
  s.expect_same(A, "refresh-client -f wait-exit");
  s.expect_same(A, "list-clients -F '#{client_flags}'");
  s.send(A, "detach-client");
  s.expect_line(A, "%exit");
  s.send(A, "display -p ignored");
  s.expect_end(A, false, 600ms);
  s.send(A, "");
  s.expect_end(A, true);
}

// One current window for all clients: a change is announced to each, and
// selecting the current window again announces nothing.
TEST(ControlModeReference, TheCurrentWindowIsSharedAndItsChangesAnnounced) {
  REQUIRE_TMUX();
  SideBySide s(3, 2);
  s.expect_same(B, "display-message -p \"#{active_window_index} #{window_index}\"");
  s.expect_same(A, "select-window -t :2");
  s.expect_line(B, "%session-window-changed $0 @1");
  s.expect_line(A, "%session-window-changed $0 @1");
  s.expect_same(B, "display-message -p \"#{active_window_index} #{window_index} #{window_id}\"");
  s.expect_same(B, "list-windows -F '#{window_id} #{window_active}'");
  s.expect_same(B, "select-window -t @2");
  s.expect_line(A, "%session-window-changed $0 @2");
  s.expect_line(B, "%session-window-changed $0 @2");
  s.expect_same(A, "display-message -p -t @0 \"#{active_window_index} #{window_index}\"");
  // Selected again: the next line B reads is the reply to its own command.
  s.expect_same(A, "select-window -t @2");
  for (auto* cc : {&s.theirs(B), &s.ours(B)}) {
    std::vector<std::string> skipped;
    ASSERT_TRUE(cc->command("display -p next", &skipped));
    EXPECT_THAT(skipped, ::testing::Each(::testing::Not(::testing::StartsWith("%session-window-changed"))));
  }
}

// Every client is listed, each with its own flags.
TEST(ControlModeReference, ListClientsShowsEachClientsFlags) {
  REQUIRE_TMUX();
  SideBySide s(1, 2);
  s.expect_same(A, "refresh-client -f pause-after=10");
  s.expect_same(A, "list-clients -F '#{client_flags}'");
  s.expect_same(B, "list-clients -F '#{client_flags}'");
  s.expect_same(B, "display -p '#{client_flags}'");
}

// Pausing and continuing a pane are answered inside the command's reply,
// each only when it changes the pane.
TEST(ControlModeReference, PauseAndContinueAreAnnouncedInTheReply) {
  REQUIRE_TMUX();
  SideBySide s(1);
  for (const char* line : {"refresh-client -A '%0:pause'", "refresh-client -A '%0:pause'",
                           "refresh-client -A '%0:continue'", "refresh-client -A '%0:continue'",
                           "refresh-client -A '%0:off'", "refresh-client -A '%0:on'", "refresh-client -A '%9:pause'"})
    s.expect_same(A, line);
}

// Double-quoted words with tmux's escapes, and the lines tmux refuses for
// one; either way a line answers with as many blocks as tmux's.
TEST(ControlModeReference, EscapesInDoubleQuotesReadAsInTmux) {
  REQUIRE_TMUX();
  SideBySide s(1);
  for (const char* line : {
           R"(display-message -p "\u23F1")",       R"(display-message -p "\U0001F550")",
           R"(display-message -p "a\eb")",         R"(display-message -p "a\rb")",
           R"(display-message -p "\u00e9x")",      R"(display-message -p "\u0041\u0042")",
           R"(display-message -p "\u23f1\u12345")", R"(display-message -p "\U000000411")",
           R"(display-message -p "a\tb\a\b\f\v")", R"(display-message -p "\n")",
           R"(display-message -p '\u23F1')",       R"(display-message -p "\\u0041")",
           R"(display-message -p "\u000")",        R"(display-message -p "\U0000000")",
           R"(display-message -p "\uD800")",       R"(display-message -p "x\u12")",
           R"(display-message -p "\u")",           R"(display -p a; display -p "\u00")",
       })
    s.expect_same(A, line);
}

// Format rows as tmux 3.3a expands them: a format that expands to nothing
// still gives its line, and comparisons and logical operators compare
// their expanded sides as texts.
TEST(ControlModeReference, FormatsExpandAsInTmux) {
  REQUIRE_TMUX();
  SideBySide s(4);
  s.expect_same(A, "display -p \"#{nonexistent}\"");
  s.expect_same(A, "list-windows -F \"#{nonexistent}\"");
  s.expect_same(A, "list-windows -F \"#{?#{==:#{window_index},2},two,}\"");
  for (const char* row : {
           "#{==:a,b}",       "#{==:a,a}",       "#{!=:a,b}",        "#{!=:a,a}",
           "#{<:a,b}",        "#{<:b,a}",        "#{>:b,a}",         "#{>:a,a}",
           "#{<=:a,a}",       "#{>=:a,b}",       "#{>=:b,a}",        "#{<:10,9}",
           "#{<:B,a}",        "#{==:A,a}",       "#{==: a,a}",       "#{==:00,0}",
           "#{==:,}",         "#{!=:,}",         "#{<:,a}",          "#{<:a,}",
           "#{>:a,}",         "#{<=:,}",         "#{==:a,b,c}",      "#{==:session_name,x}",
           "#{==:#{window_width},80}",           "#{==:#{?1,a,b},a}", "#{||:0,0}",
           "#{||:0,1}",       "#{||:,x}",        "#{||:nonexist,0}", "#{||:0,0,1}",
           "#{&&:1,1}",       "#{&&:1,0}",       "#{&&:1,}",         "#{&&:1,1,1}",
           "#{&&:#{==:a,a},#{!=:a,b}}",          "#{||:#{nonexistent},#{window_id}}",
           "#{?#{==:a,a},yes,no}",               "#{?#{!=:a,a},yes,no}", "#{?#{&&:1,0},yes,no}",
           "#{!:0}",          "#{!:1}",          "#{!:}",            "#{!!:abc}",
           "#{!:#{window_index}}",               "abc#{window_index}x",
           "#{==:a}z",        "#{==:a,b}x#{==:a}y", "#{||:1}",       "#{&&:}",
       })
    s.expect_same(A, fmt::format("display -p \"[{}]\"", row));
}

// The pane's pid is its program's, as tmux gives it.
TEST(ControlModeReference, PanePidIsTheProgramsPid) {
  REQUIRE_TMUX();
  SideBySide s(1);
  auto [theirs, ours] = s.ask(A, "display -p '#{pane_pid}'");
  ASSERT_TRUE(theirs && ours && theirs->body.size() == 1 && ours->body.size() == 1);
  for (const auto& pid : {theirs->body[0], ours->body[0]}) {
    SCOPED_TRACE(pid);
    ASSERT_FALSE(pid.empty());
    EXPECT_GT(std::stoll(pid), 0);
    std::ifstream cmdline("/proc/" + pid + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("sleep"), std::string::npos);
  }
}

// Errors in tmux's words: a target that names nothing, and a command tmux
// does not know, which fails its whole line before any of it runs.
TEST(ControlModeReference, ErrorsReadAsTmuxWritesThem) {
  REQUIRE_TMUX();
  SideBySide s(1);
  for (const char* line : {"kill-window -t @99", "kill-pane -t %99", "kill-window -t nope", "kill-window -t :9",
                           "rename-window -t @99 x", "x", "display -p a; x", "x; display -p a"})
    s.expect_same(A, line);
}

}  // namespace
}  // namespace mq::testing

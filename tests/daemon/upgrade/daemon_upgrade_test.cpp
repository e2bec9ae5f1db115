// The in-place upgrade end to end: real daemons in a temporary home, real
// sessions, the upgrade client as a process, and connections on the control
// socket that must go on as if nothing happened.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/core/fdutil.hpp"
#include "daemon/session/handoff.hpp"
#include "daemon/cli/local.hpp"
#include "proto/ticket.hpp"
#include "proto/token.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/rebuilt_screen.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

// The upgrade's `--version` check may take this long before it gives up;
// the client itself waits up to a minute for the hand-over.
constexpr auto kUpgradeGuard = std::chrono::milliseconds(150s);

uint64_t new_session(Connection& ctl, std::vector<std::string> command) {
  for (auto& r : answers(ctl, req::NewSession{80, 24, std::move(command), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  ADD_FAILURE() << "no session created";
  return 0;
}

// The processes whose parent is `pid`.
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && state != 'Z') out.insert(std::stoi(name));
  }
  return out;
}

// The processes, but `except`, that run as a daemon on `home`: whatever an
// upgrade starts beside the daemon (the guard, and what starts it, which
// shares the old daemon's memory and so its command line) shows so.
std::set<pid_t> daemons_on(const fs::path& home, pid_t except) {
  using namespace std::string_literals;
  const std::string marker = "--home\0"s + home.string() + "\0start\0"s;
  std::set<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (pid != except && read_file(e.path() / "cmdline").find(marker) != std::string::npos) out.insert(pid);
  }
  return out;
}

struct CliRun {
  std::optional<int> status;
  std::string out, err;
};

// `marrowquill --home HOME ARGS...` as a process of its own.
CliRun run_cli(const fs::path& home, const std::vector<std::string>& args, viewer::Millis limit = kUpgradeGuard) {
  static int runs = 0;
  ++runs;
  const std::string out = fmt::format("{}.cli{}.out", home.string(), runs);
  const std::string err = fmt::format("{}.cli{}.err", home.string(), runs);
  std::vector<std::string> argv = {built("app/marrowquill"), "--home", home.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  Child child(argv, out, err);
  CliRun run;
  run.status = child.wait_exit(limit);
  run.out = read_file(out);
  run.err = read_file(err);
  return run;
}

// A shell script with `body`, made executable.
fs::path script(const fs::path& path, const std::string& body, const std::string& shell = "/bin/sh") {
  std::ofstream(path) << "#!" << shell << "\n" << body;
  fs::permissions(path, fs::perms(0755));
  return path;
}

// The names in the upgrade area.
std::vector<std::string> staged(const fs::path& home) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(home / "upgrade", ec)) names.push_back(e.path().filename().string());
  return names;
}

// Who controls session `id` now, as the daemon lists it.
std::optional<std::string> controller_name(Connection& c, uint64_t id) {
  for (auto& r : answers(c, req::ListSessions{}))
    if (auto* list = std::get_if<rep::Sessions>(&r))
      for (const auto& info : list->sessions)
        if (info.id == id) return info.controller_name;
  return std::nullopt;
}

// Sends `request` until its answer, past whatever the daemon pushes first.
std::optional<Reply> answer_of(Connection& c, const Request& request) {
  auto got = c.exchange(request);
  if (!got) {
    ADD_FAILURE() << got.error().to_string();
    return std::nullopt;
  }
  for (auto& r : *got)
    if (!std::holds_alternative<rep::Sessions>(r) && !std::holds_alternative<rep::SessionEventReply>(r)) return r;
  return std::nullopt;
}

// Session `id` (a `cat`) reads what is typed and shows it again.
void expect_echoes(DaemonEnv& env, uint64_t id) {
  auto viewer = env.local("viewer");
  auto attached = viewer->call(req::AttachInline{id, 1});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt screen;
  ASSERT_TRUE(screen.pump(*viewer, [](const Rebuilt& r) { return r.term != nullptr; }));
  ASSERT_OK(viewer->send_input(stream::Input{Bytes{'o', 'k', '\n'}}));
  EXPECT_TRUE(screen.pump(*viewer, [](const Rebuilt& r) { return count(r.screen(), "ok") == 2; }));
}

TEST(Upgrade, SessionsAndLocalConnectionsGoOnInTheSameProcess) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  const uint64_t cat = new_session(*ctl, {"cat"});
  const uint64_t shell = new_session(*ctl, {"/bin/sh", "-c", "echo shell-started; exec cat"});

  // An inline session stream that has typed into its session.
  auto typist = env.local("typist");
  auto attached = typist->call(req::AttachInline{cat, 7});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt screen;
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));
  ASSERT_OK(typist->send_input(stream::Input{Bytes{'o', 'l', 'd', '\n'}}));
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return count(r.screen(), "old") == 2; })) << screen.screen();
  const uint64_t offset_before = screen.next_offset;

  // A request loop with nothing in flight (besides `ctl`, also carried).
  auto loop = env.local("loop");
  // A control-mode client with one command answered.
  auto cc = CcLines::over_control_socket(env.daemon().socket_path(), "tmux-app");
  ASSERT_TRUE(cc->wait_for([](const std::string& l) { return l.starts_with("%session-changed $0 "); }));
  auto before = cc->command("set-option @kept yes");
  ASSERT_TRUE(before && !before->failed);
  // Nobody else watches the shell: the control-mode client controls it.
  ASSERT_TRUE(eventually([&] { return controller_name(*loop, shell) == "tmux-app"; }));
  const pid_t daemon_pid = env.daemon().child().pid();
  const auto children = children_of(daemon_pid);
  ASSERT_EQ(children.size(), 2u);

  // The new executable: a copy of this build's.
  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  EXPECT_NE(run.err.find("[marrowquill] daemon 0.0.1 ("), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(") hands over to 0.0.1 ("), std::string::npos) << run.err;
  EXPECT_TRUE(run.out.starts_with("upgraded to 0.0.1 (") && run.out.ends_with(" (2 sessions kept)\n")) << run.out;

  // The same process, now running the new file, with the same children.
  EXPECT_TRUE(env.daemon().child().running());
  EXPECT_TRUE(env.daemon().wait_log("continuing from "));
  EXPECT_TRUE(env.daemon().wait_log("carrying 4 local connection(s)")) << env.daemon().log();
  EXPECT_TRUE(env.daemon().wait_log("control-mode client carried")) << env.daemon().log();
  std::error_code ec;
  auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", daemon_pid), ec).string();
  EXPECT_NE(exe.find((home / "upgrade" / "marrowquill-").string()), std::string::npos) << exe;
  EXPECT_EQ(children_of(daemon_pid), children);

  // The request loop answers as before.
  auto pong = answer_of(*loop, req::Ping{42});
  ASSERT_TRUE(pong);
  EXPECT_EQ(viewer::describe(*pong), "pong 42");

  // The control-mode client goes on with its numbering and options, and
  // sees no new start block.
  std::vector<std::string> skipped;
  auto after = cc->command("show-options -v @kept", &skipped);
  ASSERT_TRUE(after) << env.daemon().log();
  EXPECT_EQ(after->number, before->number + 1);
  EXPECT_THAT(after->body, ::testing::ElementsAre("yes"));
  // It runs under its own name again, and takes the shell's control so.
  EXPECT_TRUE(eventually([&] { return controller_name(*loop, shell).has_value(); }));
  EXPECT_EQ(controller_name(*loop, shell), std::optional<std::string>("tmux-app"));
  for (const auto& line : skipped) EXPECT_FALSE(line.starts_with("\x1bP1000p") || line.starts_with("%exit")) << line;

  // The stream says why it repaints, repaints the same screen from where its
  // output stood, and carries on typing.
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return !r.resyncs.empty(); })) << screen.screen();
  EXPECT_EQ(screen.reasons, std::vector<std::string>{"upgraded"});
  EXPECT_EQ(screen.resyncs[0].first, screen.resyncs[0].second);
  EXPECT_EQ(screen.next_offset, offset_before);
  ASSERT_OK(typist->send_input(stream::Input{Bytes{'n', 'e', 'w', '\n'}}));
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return count(r.screen(), "new") == 2; }))
      << screen.screen();

  // The other session kept its screen too.
  auto viewer = env.local("viewer");
  attached = viewer->call(req::AttachInline{shell, 8});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt other;
  ASSERT_TRUE(other.pump(*viewer, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_EQ(count(other.screen(), "shell-started"), 1u) << other.screen();

  // Only the running executable is left in the upgrade area.
  auto left = staged(home);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(home / "upgrade" / left[0], fs::path(exe));
}

// A control-mode client that has stopped reading (a terminal application
// the system put to sleep) is carried with what it has not read and holds
// nobody up: the other control-mode client goes on, an attach started while
// the upgrade runs gets its session, and the sleeper, once it reads again,
// finds every answer and goes on where it was.
TEST(Upgrade, AControlModeClientThatStoppedReadingIsCarriedAndHoldsNobodyUp) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  const uint64_t cat = new_session(*ctl, {"/bin/sh", "-c", "echo attach-shows-me; exec cat"});
  auto asleep = CcLines::over_control_socket(env.daemon().socket_path(), "asleep");
  auto awake = CcLines::over_control_socket(env.daemon().socket_path(), "awake");
  for (CcLines* cc : {asleep.get(), awake.get()})
    ASSERT_TRUE(cc->wait_for([](const std::string& l) { return l.starts_with("%session-changed $0 "); }));
  const std::string name(1000, 'n');
  auto renamed = asleep->command("rename-session " + name);
  ASSERT_TRUE(renamed && !renamed->failed);
  // More answers than the socket holds; the option says all have run.
  constexpr int kAnswers = 2'000;
  std::string batch;
  for (int k = 0; k < kAnswers; ++k) batch += "display-message -p '#{session_name}'\n";
  asleep->send(batch + "set-option @asked yes\n");
  ASSERT_TRUE(eventually([&] {
    auto shown = awake->command("show-options -v @asked");
    return shown && shown->body == std::vector<std::string>{"yes"};
  }));
  auto before = awake->command("display-message -p before");
  ASSERT_TRUE(before);

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  const std::string out = (env.dir() / "upgrade.out").string(), err = (env.dir() / "upgrade.err").string();
  Child upgrade({built("app/marrowquill"), "--home", home.string(), "upgrade", "--exe", copy.string()}, out, err);
  TmuxPane pane("exec " + quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " attach " +
                    std::to_string(cat),
                80, 24);
  ASSERT_EQ(upgrade.wait_exit(kUpgradeGuard), std::optional<int>(0)) << read_file(out) << read_file(err);
  EXPECT_TRUE(pane.wait_text("attach-shows-me")) << pane.screen();
  EXPECT_EQ(pane.screen().find("Error:"), std::string::npos) << pane.screen();
  EXPECT_TRUE(eventually([&] { return count(env.daemon().log(), "control-mode client carried") >= 2; }))
      << env.daemon().log();
  EXPECT_EQ(env.daemon().log().find("not carried"), std::string::npos) << env.daemon().log();

  auto after = awake->command("display-message -p after");
  ASSERT_TRUE(after) << env.daemon().log();
  EXPECT_EQ(after->number, before->number + 1);
  std::vector<std::string> seen;
  for (int k = 0; k <= kAnswers; ++k) {
    auto block = asleep->next_block(&seen);
    ASSERT_TRUE(block) << k << env.daemon().log();
    EXPECT_EQ(block->number, renamed->number + 1 + uint64_t(k));
    if (k < kAnswers) {
      EXPECT_THAT(block->body, ::testing::ElementsAre(name)) << k;
    }
  }
  auto woke = asleep->command("display-message -p woke", &seen);
  ASSERT_TRUE(woke) << env.daemon().log();
  EXPECT_EQ(woke->number, renamed->number + kAnswers + 2);
  for (const auto& line : seen) EXPECT_FALSE(line.starts_with("%exit") || line.starts_with("\x1bP1000p")) << line;
}

// The new daemon sends a carried control-socket client the session list on
// its own; what the client then reads for a request is that request's
// answer, not the list (an attach started during an upgrade met this).
TEST(Upgrade, ACarriedClientReadsItsAnswerNotTheListTheNewDaemonSends) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  const StateLocation location{home, std::nullopt};
  boost::asio::io_context io;
  std::optional<Result<local::ControlClient>> client;
  auto connect = [&]() -> boost::asio::awaitable<void> { client.emplace(co_await local::ControlClient::connect(location)); };
  boost::asio::co_spawn(io, connect(), boost::asio::detached);
  io.run();
  ASSERT_TRUE(client && client->ok()) << (client ? client->error().to_string() : "no client");

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();

  std::optional<Result<Reply>> reply;
  auto ask = [&](Request request) -> boost::asio::awaitable<void> {
    if (auto s = co_await (*client)->send(request); !s) {
      reply.emplace(std::move(s).error());
      co_return;
    }
    reply.emplace(co_await (*client)->read_reply());
  };
  for (Request request : {Request(req::Ping{7}), Request(req::ListSessions{}), Request(req::Ping{8})}) {
    reply.reset();
    boost::asio::co_spawn(io, ask(request), boost::asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(reply && reply->ok()) << (reply ? reply->error().to_string() : "no reply");
    if (auto* ping = std::get_if<req::Ping>(&request))
      EXPECT_EQ(viewer::describe(**reply), fmt::format("pong {}", ping->value));
    else
      EXPECT_TRUE(std::holds_alternative<rep::Sessions>(**reply)) << viewer::describe(**reply);
  }
}

// Nothing that the upgrade started beside the daemon stays once the new
// executable has taken over: the guard ends, and so does the process that
// kept the old daemon's memory through the exec, which would otherwise keep
// a whole daemon's heap for good.
TEST(Upgrade, NoProcessOfTheUpgradeOutlivesIt) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  const pid_t daemon_pid = env.daemon().child().pid();
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"cat"});
  ASSERT_TRUE(daemons_on(home, daemon_pid).empty());
  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  for (int k = 1; k <= 2; ++k) {
    SCOPED_TRACE(k);
    auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
    ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
    EXPECT_TRUE(eventually([&] { return daemons_on(home, daemon_pid).empty(); }, 10s))
        << fmt::format("{}", fmt::join(daemons_on(home, daemon_pid), " "));
  }
  expect_echoes(env, id);
}

// The new daemon serves the carried connections as soon as its sessions are
// restored, without waiting for its relay; a ticket asked for meanwhile
// waits for the relay it must name.
TEST(Upgrade, CarriedConnectionsAreServedBeforeTheRelayIsReached) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  const uint64_t cat = new_session(*ctl, {"cat"});
  auto typist = env.local("typist");
  auto attached = typist->call(req::AttachInline{cat, 7});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt screen;
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));
  auto loop = env.local("loop");

  // A relay that takes connections and never answers them.
  const pid_t relay = env.relay().child().pid();
  ASSERT_EQ(::kill(relay, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{relay};
  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  ASSERT_TRUE(env.daemon().wait_log("continuing from ")) << env.daemon().log();

  // Typing goes on, and the request loop answers.
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return !r.resyncs.empty(); })) << screen.screen();
  ASSERT_OK(typist->send_input(stream::Input{Bytes{'n', 'e', 'w', '\n'}}));
  ASSERT_TRUE(screen.pump(*typist, [](const Rebuilt& r) { return count(r.screen(), "new") == 2; }))
      << screen.screen();
  auto pong = answer_of(*loop, req::Ping{7});
  ASSERT_TRUE(pong);
  EXPECT_EQ(viewer::describe(*pong), "pong 7");
  const std::string log = env.daemon().log();
  EXPECT_EQ(log.find("online via", log.find("continuing from ")), std::string::npos) << log;

  // The ticket waits for the relay, and names it.
  ASSERT_OK(loop->send(req::Ticket{AccessMode::ReadOnly, 60}));
  auto early = loop->next(std::chrono::milliseconds(300));
  ASSERT_FALSE(early.ok() && *early && std::holds_alternative<rep::Ticket>(**early)) << viewer::describe(**early);
  ASSERT_EQ(::kill(relay, SIGCONT), 0);
  std::optional<std::string> ticket;
  for (int i = 0; i < 20 && !ticket; ++i) {
    auto got = loop->next(std::chrono::seconds(1));
    if (got.ok() && *got)
      if (auto* t = std::get_if<rep::Ticket>(&**got)) ticket = t->ticket;
  }
  ASSERT_TRUE(ticket) << env.daemon().log();
  auto parsed = ticket_from_string(*ticket);
  ASSERT_OK(parsed);
  EXPECT_THAT(parsed->relay_urls, ::testing::Contains(env.relay().url()));
  EXPECT_TRUE(env.daemon().wait_log("online via")) << env.daemon().log();
}

// A ticket that let someone in once, or was exchanged for a credential,
// stays used after an upgrade as long as it is valid.
TEST(Upgrade, ATicketUsedBeforeTheUpgradeStaysUsed) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto present = [&](const std::string& ticket, bool once) {
    auto remote = env.dial(ticket);
    const Bytes token = remote->ticket_token();
    return remote->say_hello(viewer::hello(once ? Auth(auth::TicketOnce{token}) : Auth(auth::TicketExchange{token})));
  };
  const std::string used_once = env.mint_ticket();
  const std::string exchanged = env.mint_ticket();
  const std::string unused = env.mint_ticket();
  {
    auto first = present(used_once, true);
    ASSERT_OK(first);
    auto second = present(exchanged, false);
    ASSERT_OK(second);
  }

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  ASSERT_TRUE(env.daemon().wait_log("continuing from ")) << env.daemon().log();
  ASSERT_TRUE(eventually([&] {
    const std::string log = env.daemon().log();
    return log.find("online via", log.find("continuing from ")) != std::string::npos;
  })) << env.daemon().log();

  struct Case {
    const char* name;
    const std::string& ticket;
    bool once;
    bool admitted;
  };
  for (const Case& c : {Case{"used once, used once again", used_once, true, false},
                        Case{"used once, then exchanged", used_once, false, false},
                        Case{"exchanged, then used once", exchanged, true, false},
                        Case{"exchanged, exchanged again", exchanged, false, true},
                        Case{"never used", unused, true, true}}) {
    SCOPED_TRACE(c.name);
    auto r = present(c.ticket, c.once);
    if (c.admitted) {
      EXPECT_OK(r);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), std::string("rejected: ") + kTicketUsedText);
    }
  }
}

TEST(Upgrade, ANewExecutableThatCannotRestoreHandsTheStateBack) {
  TempDir scratch("mq-fallback");
  // The daemon runs from a file of its own, which is gone (as a package
  // manager leaves it) by the time the way back is taken: the way back is
  // the descriptor the old daemon carried. The failing new program points
  // that descriptor at a wrapper that gives the sessions their snapshots
  // back, which it has emptied: so the new program cannot restore, and its
  // way back can.
  const fs::path previous = scratch.path() / "previous";
  const fs::path real = scratch.path() / "real";
  fs::copy_file(built("app/marrowquill"), previous);
  fs::copy_file(built("app/marrowquill"), real);
  DaemonEnv env({}, {previous.string()});
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"/bin/sh", "-c", "echo kept-screen; exec cat"});
  const auto children = children_of(env.daemon().child().pid());

  // Each snapshot file is emptied, its bytes kept aside for the way back.
  const std::string saved = (scratch.path() / "saved").string();
  const std::string hide_snapshots = "for f in /proc/$$/fd/*; do\n"
                                     "  case $(readlink $f) in *marrowquill-session-*)\n"
                                     "    cp $f " + saved + ".${f##*/}; : > $f;; esac\n"
                                     "done\n";
  const std::string give_back = "for s in " + saved + ".*; do cat $s > /proc/$$/fd/${s##*.}; done\n";
  const fs::path wrapper = script(scratch.path() / "wrapper", give_back + "exec " + real.string() + " \"$@\"\n");
  const std::string swap_way_back = "for f in /proc/$$/fd/*; do\n"
                                    "  case $(readlink $f) in " + previous.string() + "*)\n"
                                    "    n=${f##*/}; eval \"exec $n<" + wrapper.string() + "\";; esac\n"
                                    "done\n";
  const fs::path failing = script(scratch.path() / "failing",
                                  "[ \"$1\" = --version ] && exec " + real.string() + " --version\n" +
                                      hide_snapshots + swap_way_back + "exec " + real.string() + " \"$@\"\n",
                                  "/bin/bash");
  fs::remove(previous);

  auto run = run_cli(home, {"upgrade", "--exe", failing.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  EXPECT_TRUE(env.daemon().wait_log("cannot continue: session 1's snapshot")) << env.daemon().log();
  EXPECT_NE(env.daemon().log().find("; going back to " + previous.string()), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("(1 session kept)\n")) << run.out;
  EXPECT_EQ(children_of(env.daemon().child().pid()), children);
  auto viewer = env.local("viewer");
  auto attached = viewer->call(req::AttachInline{id, 1});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  Rebuilt screen;
  ASSERT_TRUE(screen.pump(*viewer, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_EQ(count(screen.screen(), "kept-screen"), 1u) << screen.screen();
}

TEST(Upgrade, AWayBackThatFailsTooEndsTheDaemonWithTheError) {
  TempDir scratch("mq-giving-up");
  const fs::path real = scratch.path() / "real";
  fs::copy_file(built("app/marrowquill"), real);
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  (void)new_session(*ctl, {"cat"});
  // Empties every snapshot for good: neither side can restore.
  const fs::path failing = script(scratch.path() / "failing",
                                  "[ \"$1\" = --version ] && exec " + real.string() +
                                      " --version\n"
                                      "for f in /proc/$$/fd/*; do\n"
                                      "  case $(readlink $f) in *marrowquill-session-*) : > $f;; esac\n"
                                      "done\nexec " +
                                      real.string() + " \"$@\"\n");
  // The client would wait a minute for a daemon that does not come back:
  // it is not waited for.
  Child client({built("app/marrowquill"), "--home", home.string(), "upgrade", "--exe", failing.string()},
               (scratch.path() / "cli.out").string(), (scratch.path() / "cli.err").string());
  auto ended = env.daemon().child().wait_exit(kUpgradeGuard);
  ASSERT_EQ(ended, std::optional<int>(1)) << env.daemon().log();
  EXPECT_NE(env.daemon().log().find("cannot continue: session 1's snapshot"), std::string::npos);
  EXPECT_NE(env.daemon().log().find("(and this is already the previous executable; giving up)"), std::string::npos)
      << env.daemon().log();
}

// An exec that fails after the daemon has said yes (the new executable's
// interpreter is gone by then) is reported to the requester at once, not
// after its minute of waiting for the hand-over; the daemon goes on.
TEST(Upgrade, AnExecThatFailsIsReportedAtOnceAndTheDaemonGoesOn) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  TempDir scratch("mq-exec-fails");
  const fs::path interpreter = scratch.path() / "interpreter";
  fs::copy_file("/bin/sh", interpreter);
  const fs::path exe = script(scratch.path() / "vanishing",
                              "if [ \"$1\" = --version ]; then rm -f " + interpreter.string() + "; exec " +
                                  built("app/marrowquill") + " --version; fi\nexit 9\n",
                              interpreter.string());
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"cat"});

  // Well inside the client's own minute.
  auto run = run_cli(home, {"upgrade", "--exe", exe.string()}, 30s);
  ASSERT_EQ(run.status, std::optional<int>(1)) << run.out << run.err << env.daemon().log();
  EXPECT_NE(run.err.find("executing the new executable failed: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("the daemon carries on with this one"), std::string::npos) << run.err;
  EXPECT_TRUE(env.daemon().wait_log("carrying on with this executable")) << env.daemon().log();
  EXPECT_TRUE(staged(home).empty()) << fmt::format("{}", fmt::join(staged(home), " "));
  expect_echoes(env, id);
}

TEST(Upgrade, TheClientReportsWhatStopsAnUpgrade) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  TempDir scratch("mq-refused");
  const fs::path text = scratch.path() / "notes.txt";
  std::ofstream(text) << "not a program\n";
  const fs::path failing = script(scratch.path() / "failing", "echo broken >&2\nexit 3\n");
  const fs::path silent = script(scratch.path() / "silent", "echo '   '\n");
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"cat"});

  struct Case {
    fs::path exe;
    std::string error;  // what follows the staged file's path
  };
  const std::vector<Case> cases = {
      {text, " --version: Exec format error (os error 8)"},
      {failing, " --version failed (exit status: 3): broken"},
      {silent, " --version failed (exit status: 0): "},
  };
  for (const auto& c : cases) {
    auto run = run_cli(home, {"upgrade", "--exe", c.exe.string()});
    EXPECT_EQ(run.status, std::optional<int>(1)) << c.exe;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << c.exe << ": " << run.err;
    // The staged copy goes again when the daemon refuses it.
    EXPECT_TRUE(staged(home).empty()) << c.exe;
  }
  EXPECT_TRUE(env.daemon().wait_log("upgrade refused: "));
  // The area is this user's alone.
  struct stat st {};
  ASSERT_EQ(::stat((home / "upgrade").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing was frozen: the session still echoes.
  expect_echoes(env, id);

  // The daemon runs only a plain file name of its own area, and only a file
  // no other user could have swapped.
  const fs::path planted = home / "upgrade" / "planted";
  fs::copy_file(failing, planted);
  fs::permissions(planted, fs::perms(0777));
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"", "not a file name: "},
      {".marrowquill-1.tmp", "not a file name: .marrowquill-1.tmp"},
      {"../sock", "not a file name: ../sock"},
      {"missing", (home / "upgrade" / "missing").string() + " is not a file"},
      {"planted", planted.string() + " is not safe to run: " + planted.string() + " can be changed by another user"},
  };
  for (const auto& [name, text] : requests) {
    auto refused = answer_of(*ctl, req::Upgrade{name});
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(viewer::describe(*refused), viewer::describe(rep::Error{ErrorCode::Invalid, text})) << name;
  }

  // Without a daemon the staged copy is removed and the connect error told.
  TempDir empty("mq-no-daemon");
  auto none = run_cli(empty.path(), {"upgrade", "--exe", failing.string()});
  EXPECT_EQ(none.status, std::optional<int>(1));
  EXPECT_NE(none.err.find("is `marrowquill start` running?"), std::string::npos) << none.err;
  EXPECT_TRUE(staged(empty.path()).empty());
}

TEST(Upgrade, AnExecutableReplacedAndDeletedUnderTheDaemonIsNoObstacle) {
  TempDir scratch("mq-replaced");
  const fs::path own = scratch.path() / "own";
  fs::copy_file(built("app/marrowquill"), own);
  DaemonEnv env({}, {own.string()});
  auto ctl = env.local("ctl");
  (void)new_session(*ctl, {"cat"});
  // As a package manager does it: the new file is renamed over the old one,
  // which is later removed too.
  const fs::path incoming = scratch.path() / "own.new";
  fs::copy_file(built("app/marrowquill"), incoming);
  fs::rename(incoming, own);
  fs::remove(own);

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(env.daemon().home(), {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  EXPECT_TRUE(run.out.ends_with("(1 session kept)\n")) << run.out;
  // The way back named the old file as it was started.
  EXPECT_TRUE(env.daemon().wait_log("continuing from " + own.string() + " (")) << env.daemon().log();
  auto pong = answer_of(*ctl, req::Ping{1});
  ASSERT_TRUE(pong);
  EXPECT_EQ(viewer::describe(*pong), "pong 1");
}

// One open descriptor of a process.
struct OpenFd {
  int number = -1;
  bool cloexec = false;
  std::string target;
};

// The text of a descriptor's fdinfo, or nothing once the descriptor is
// closed: a running process closes descriptors between the listing and the
// read, and the read then fails.
std::optional<std::string> fdinfo_text(pid_t pid, int number) {
  daemon::Fd file(::open(fmt::format("/proc/{}/fdinfo/{}", pid, number).c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

// The descriptors open at the moment of the listing and still open when
// each is looked at.
std::vector<OpenFd> open_fds(pid_t pid) {
  std::vector<OpenFd> out;
  const fs::path dir = fmt::format("/proc/{}/fd", pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    OpenFd fd;
    fd.number = std::stoi(e.path().filename().string());
    fd.target = fs::read_symlink(e.path(), ec).string();
    if (ec) continue;
    auto text = fdinfo_text(pid, fd.number);
    if (!text) continue;
    std::istringstream info(*text);
    for (std::string key; info >> key;) {
      if (key != "flags:") continue;
      unsigned flags = 0;
      info >> std::oct >> flags;
      fd.cloexec = (flags & O_CLOEXEC) != 0;
      break;
    }
    out.push_back(fd);
  }
  return out;
}

// `file` as the daemon's staged executable `name`, as the client leaves it.
void stage_as(const fs::path& home, const fs::path& file, const std::string& name) {
  fs::create_directories(home / "upgrade");
  fs::permissions(home / "upgrade", fs::perms(0700));
  fs::copy_file(file, home / "upgrade" / name, fs::copy_options::overwrite_existing);
  fs::permissions(home / "upgrade" / name, fs::perms(0755));
}

TEST(Upgrade, NoDescriptorOfTheDaemonReachesAnotherProgram) {
  TempDir web("mq-web");
  std::ofstream(web.path() / "index.html") << "<p>web client</p>";
  DaemonEnv env({"--serve-web", "127.0.0.1:0", "--web-dir", web.path().string()});
  const fs::path home = env.daemon().home();
  const pid_t pid = env.daemon().child().pid();
  // A connection of each kind: a request loop, an inline stream, a control-
  // mode client, an endpoint viewer; and a session.
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"cat"});
  auto typist = env.local("typist");
  auto attached = typist->call(req::AttachInline{id, 1});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  auto cc = CcLines::over_control_socket(env.daemon().socket_path(), "fds");
  ASSERT_TRUE(cc->wait_for([](const std::string& l) { return l.starts_with("%session-changed $0 "); }));
  auto remote = env.remote();

  const std::string exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid)).string();
  // What the daemon got from whoever started it (this test, and its own
  // starter) is not its own making.
  std::set<std::string> inherited;
  for (const auto& fd : open_fds(::getpid())) inherited.insert(fd.target);
  for (const auto& fd : open_fds(pid)) {
    if (fd.number > 2 && !inherited.count(fd.target)) {
      EXPECT_TRUE(fd.cloexec) << "descriptor " << fd.number << " (" << fd.target << ")";
    }
  }

  // What a program the daemon starts sees: its standard streams, and what
  // the shell opens for itself.
  TempDir scratch("mq-fds");
  const fs::path listing = scratch.path() / "listing";
  const fs::path lister = script(scratch.path() / "lister", "for f in /proc/$$/fd/*; do echo \"${f##*/} $(readlink $f)\"; done > " +
                                                               listing.string() + "\nexit 1\n");
  auto run = run_cli(home, {"upgrade", "--exe", lister.string()});
  EXPECT_EQ(run.status, std::optional<int>(1)) << run.err;
  const std::string seen = read_file(listing);
  ASSERT_FALSE(seen.empty());
  std::istringstream lines(seen);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    if (std::stoi(line.substr(0, space)) <= 2) continue;
    const std::string target = line.substr(space + 1);
    if (inherited.count(target)) continue;
    EXPECT_FALSE(target.starts_with("socket:") || target.starts_with("anon_inode:") ||
                 target.starts_with("/memfd:") || target == exe)
        << line;
  }
}

TEST(Upgrade, AFailedExecLeavesTheDaemonAsItWas) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  const pid_t pid = env.daemon().child().pid();
  auto ctl = env.local("ctl");
  const uint64_t id = new_session(*ctl, {"cat"});
  // Its version check leaves the file open for writing behind it, so that
  // running it fails ("Text file busy").
  TempDir scratch("mq-busy");
  const fs::path sleepers = scratch.path() / "sleepers";
  const fs::path busy = script(scratch.path() / "busy",
                               "[ \"$1\" = --version ] || exit 1\n"
                               "sleep 60 3>>\"$0\" </dev/null >/dev/null 2>&1 &\n"
                               "echo $! >> " + sleepers.string() + "\n"
                               // On a busy machine the daemon could otherwise
                               // exec the file before the sleeper opens it.
                               "while ! [ -e /proc/$!/fd/3 ]; do sleep 0.01; done\n"
                               "echo 'marrowquill 9.9.9'\n");
  auto times_logged = [&](std::string_view text) {
    const std::string log = env.daemon().log();
    size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  auto fail_once = [&](size_t k) {
    // A name of its own each time: the file of the last one stays busy.
    const std::string name = fmt::format("busy-{}", k);
    stage_as(home, busy, name);
    auto answer = answer_of(*ctl, req::Upgrade{name});
    ASSERT_TRUE(answer);
    ASSERT_TRUE(std::holds_alternative<rep::UpgradeStarting>(*answer)) << viewer::describe(*answer);
    ASSERT_TRUE(eventually([&] { return times_logged("Text file busy") >= k; })) << env.daemon().log();
    // Serving again: the endpoint is back.
    ASSERT_TRUE(eventually([&] { return times_logged("online via") >= k + 1; })) << env.daemon().log();
  };
  // The first failure may make what the daemon keeps for later ones.
  fail_once(1);
  const size_t fds = open_fds(pid).size();
  const size_t threads = thread_count(pid);
  for (size_t k = 2; k <= 4; ++k) fail_once(k);
  // At most as many as after the first: a descriptor that was only passing
  // through then (the relay's connection being replaced, say) may be gone
  // now, while a leak would add some with every failure.
  EXPECT_TRUE(eventually([&] { return open_fds(pid).size() <= fds && thread_count(pid) <= threads; }, 10s))
      << open_fds(pid).size() << " descriptors (" << fds << " before), " << thread_count(pid) << " threads ("
      << threads << " before)";
  expect_echoes(env, id);
  std::istringstream pids(read_file(sleepers));
  for (pid_t p; pids >> p;) ::kill(p, SIGKILL);
}

TEST(Upgrade, EveryAnswerArrivesFromADaemonOnABusyCpu) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  auto ctl = env.local("ctl");
  for (int i = 0; i < 3; ++i) (void)new_session(*ctl, {"cat"});
  ctl.reset();
  // The daemon shares one CPU with a loop that never sleeps.
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  const std::string cpu_text = std::to_string(cpu);
  Child pin({"/usr/bin/taskset", "-a", "-p", "-c", cpu_text, std::to_string(env.daemon().child().pid())},
            (env.dir() / "pin.out").string(), (env.dir() / "pin.err").string());
  ASSERT_EQ(pin.wait_exit(), std::optional<int>(0)) << read_file(env.dir() / "pin.err");
  Child spin({"/usr/bin/taskset", "-c", cpu_text, "/bin/sh", "-c", "while :; do :; done"}, "/dev/null", "/dev/null");

  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  for (int k = 1; k <= 5; ++k) {
    auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
    ASSERT_EQ(run.status, std::optional<int>(0)) << "upgrade " << k << ": " << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with("upgraded to ") && run.out.ends_with("(3 sessions kept)\n")) << run.out;
  }
}

TEST(Upgrade, AFullDiskIsReportedAndLeavesNoPartialCopy) {
  TempDir home("mq-full");
  // An upgrade area smaller than the executable.
  fs::create_directories(home.path() / "upgrade");
  if (::mount("mq-full", (home.path() / "upgrade").c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{home.path() / "upgrade"};
  auto run = run_cli(home.path(), {"upgrade", "--exe", built("app/marrowquill")});
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_NE(run.err.find("No space left on device"), std::string::npos) << run.err;
  EXPECT_TRUE(staged(home.path()).empty()) << fmt::format("{}", fmt::join(staged(home.path()), " "));
}

// The copy a daemon runs from after an upgrade goes with the daemon: no way
// back can need it once it has stopped.
TEST(Upgrade, TheUpgradeAreaIsEmptyOnceTheDaemonStops) {
  DaemonEnv env;
  const fs::path home = env.daemon().home();
  const fs::path copy = env.dir() / "new-marrowquill";
  fs::copy_file(built("app/marrowquill"), copy);
  auto run = run_cli(home, {"upgrade", "--exe", copy.string()});
  ASSERT_EQ(run.status, std::optional<int>(0)) << run.out << run.err << env.daemon().log();
  ASSERT_EQ(staged(home).size(), 1u);
  EXPECT_EQ(env.daemon().stop(), std::optional<int>(0)) << env.daemon().log();
  EXPECT_TRUE(staged(home).empty()) << fmt::format("{}", fmt::join(staged(home), " "));
}

// The upgrade's tests read /proc files of processes that may end while
// they are read; a read that fails there gives what came, not an exception
// that ends the whole test binary. A directory fails its reads every time.
TEST(ProcessFiles, AReadThatFailsGivesWhatCameAndThrowsNothing) {
  TempDir dir("mq-read-fails");
  std::string got = "unset";
  EXPECT_NO_THROW(got = read_file(dir.path()));
  EXPECT_EQ(got, "");
  EXPECT_NO_THROW(got = viewer::read_whole_file(dir.path()));
  EXPECT_EQ(got, "");
  EXPECT_EQ(read_file(dir.path() / "missing"), "");
}

// The highest N of the "busy N" lines on a screen.
int last_busy(const std::string& screen) {
  int last = -1;
  for (size_t at = screen.find("busy "); at != std::string::npos; at = screen.find("busy ", at + 1)) {
    const std::string digits = screen.substr(at + 5, screen.find_first_not_of("0123456789", at + 5) - at - 5);
    if (!digits.empty()) last = std::max(last, std::stoi(digits));
  }
  return last;
}

std::optional<SessionInfo> session_info(Connection& c, uint64_t id) {
  for (auto& r : answers(c, req::ListSessions{}))
    if (auto* list = std::get_if<rep::Sessions>(&r))
      for (const auto& info : list->sessions)
        if (info.id == id) return info;
  return std::nullopt;
}

// A new executable that answers `--version` as this build does and then
// fails in its own way before it has taken over: the previous executable
// gets every session back, with its screen and its attached terminal.
TEST(Upgrade, ANewExecutableThatFailsBeforeItTakesOverLosesNoSession) {
  TempDir scratch("mq-guarded");
  const fs::path real = scratch.path() / "real";
  fs::copy_file(built("app/marrowquill"), real);
  struct Case {
    std::string name;
    std::string then;  // what it does after the version check
    std::string said;  // what `upgrade` says happened
  };
  const std::vector<Case> cases = {
      {"exits", "exit 1\n", "the new executable exited with status 1 before it took over"},
      {"crashes", "kill -SEGV $$\n",
       "the new executable was killed by signal 11 (Segmentation fault) before it took over"},
      {"sleeps", "exec sleep 600\n", "the new executable did not take over within 30 s and was stopped"},
      {"is-not-ours", "exec /bin/true\n", "the new executable exited with status 0 before it took over"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv env;
    const fs::path home = env.daemon().home();
    StopDaemons stop{home};
    auto ctl = env.local("ctl");
    const uint64_t cat = new_session(*ctl, {"/bin/sh", "-c", "echo kept-screen; exec cat"});
    const uint64_t busy =
        new_session(*ctl, {"/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo busy $i; sleep 0.01; done"});
    TmuxPane pane("exec " + quote(built("app/marrowquill")) + " --home " + quote(home.string()) + " attach " +
                      std::to_string(cat),
                  80, 24);
    ASSERT_TRUE(pane.wait_text("kept-screen")) << pane.screen();
    auto watcher = env.local("watcher");
    auto attached = watcher->call(req::AttachInline{busy, 2});
    ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
    Rebuilt busy_screen;
    ASSERT_TRUE(busy_screen.pump(*watcher, [](const Rebuilt& r) { return last_busy(r.screen()) > 0; }));
    const int busy_before = last_busy(busy_screen.screen());

    const fs::path exe = script(scratch.path() / c.name,
                                "[ \"$1\" = --version ] && exec " + real.string() + " --version\n" + c.then);
    auto run = run_cli(home, {"upgrade", "--exe", exe.string()});
    EXPECT_EQ(run.status, std::optional<int>(1)) << run.out << run.err;
    EXPECT_NE(run.err.find(c.said + "; the previous one serves again with 2 sessions"), std::string::npos)
        << run.err << env.daemon().log();
    EXPECT_NE(env.daemon().log().find(c.said + "; the previous executable takes the sessions back"),
              std::string::npos)
        << env.daemon().log();
    // The staged copy that failed is gone again.
    EXPECT_TRUE(staged(home).empty()) << fmt::format("{}", fmt::join(staged(home), " "));

    // Both sessions run on: the busy one's output goes on, on the stream
    // that watched it, for a second at least (a line per 10 ms at most),
    // while the other one is quiet.
    EXPECT_TRUE(busy_screen.pump(*watcher, [&](const Rebuilt& r) { return last_busy(r.screen()) > busy_before + 100; }))
        << busy_screen.screen();
    auto after = env.local("after");
    for (uint64_t id : {cat, busy}) {
      auto info = session_info(*after, id);
      ASSERT_TRUE(info) << id;
      EXPECT_FALSE(info->exited) << id;
    }
    // The attached terminal types into its session as before.
    pane.type("typed-after");
    pane.press("Enter");
    ASSERT_TRUE(pane.wait_screen([](const std::string& s) { return count(s, "typed-after") == 2; })) << pane.screen();
    // A new viewer sees the whole screen.
    auto viewer = env.local("viewer");
    attached = viewer->call(req::AttachInline{cat, 1});
    ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
    Rebuilt screen;
    ASSERT_TRUE(screen.pump(*viewer, [](const Rebuilt& r) { return count(r.screen(), "typed-after") == 2; }))
        << screen.screen();
    EXPECT_EQ(count(screen.screen(), "kept-screen"), 1u) << screen.screen();

    // The programs are nobody's children here any more: their sessions say
    // so, and the end of one is still recorded, without a status.
    EXPECT_NE(env.daemon().log().find(fmt::format("session {}: its program (process ", cat)), std::string::npos)
        << env.daemon().log();
    pane.press("C-d");
    EXPECT_TRUE(eventually([&] {
      auto info = session_info(*after, cat);
      return info && info->exited == std::optional<int32_t>(-1);
    })) << env.daemon().log();
    auto running = session_info(*after, busy);
    ASSERT_TRUE(running);
    EXPECT_FALSE(running->exited);
  }
}

// A daemon that ends in the middle of an upgrade is reported at once, with
// what to do about it.
TEST(Upgrade, ADaemonThatEndsDuringTheUpgradeIsReportedAtOnce) {
  TempDir scratch("mq-ended");
  const fs::path real = scratch.path() / "real";
  fs::copy_file(built("app/marrowquill"), real);
  const fs::path pid_file = scratch.path() / "checking";
  struct Case {
    std::string name;
    std::string script;
    std::string said;
  };
  const std::vector<Case> cases = {
      // Killed while its new executable's version is checked.
      {"killed",
       "[ \"$1\" = --version ] && { echo $$ > " + pid_file.string() + "; exec sleep 600; }\nexit 1\n",
       "the daemon ended before it answered the upgrade request: nothing answers on "},
      // The new executable ends, and takes every other process of the
      // daemon with it.
      {"taken-down",
       "[ \"$1\" = --version ] && exec " + real.string() +
           " --version\n"
           "for p in $(pgrep -f -- \"--home $2 start\"); do [ $p = $$ ] || kill -9 $p; done\nexit 1\n",
       "the daemon ended during the upgrade (its sessions are gone): nothing answers on "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonEnv env;
    const fs::path home = env.daemon().home();
    auto ctl = env.local("ctl");
    (void)new_session(*ctl, {"cat"});
    const fs::path exe = script(scratch.path() / c.name, c.script);
    const fs::path out = scratch.path() / (c.name + ".out"), err = scratch.path() / (c.name + ".err");
    Child client({built("app/marrowquill"), "--home", home.string(), "upgrade", "--exe", exe.string()}, out.string(),
                 err.string());
    if (c.name == "killed") {
      ASSERT_TRUE(eventually([&] { return fs::exists(pid_file) && !read_file(pid_file).empty(); }));
      env.daemon().child().signal(SIGKILL);
    }
    // Well before the minute a hand-over may take.
    auto status = client.wait_exit(40s);
    ASSERT_EQ(status, std::optional<int>(1)) << read_file(err) << env.daemon().log();
    const std::string said = read_file(err);
    EXPECT_NE(said.find(c.said + (home / "sock").string() + " any more; its log (its terminal, or " +
                        (home / "daemon.log").string() + " when `marrowquill run` started it) says why; "
                        "`marrowquill start` starts it again"),
              std::string::npos)
        << said;
  }
  // The version check's child still sleeps: it is nobody's to end but ours.
  ::kill(-std::stoi(read_file(pid_file)), SIGKILL);
}

// Slow on purpose: the check waits its whole 20 s before it gives up.
TEST(UpgradeSlow, AVersionCheckThatHangsIsKilledAtItsLimit) {
  DaemonEnv env;
  TempDir scratch("mq-hang");
  const fs::path pid_file = scratch.path() / "pid";
  const fs::path hanging = script(scratch.path() / "hanging", "echo $$ > " + pid_file.string() + "\nexec sleep 600\n");
  auto run = run_cli(env.daemon().home(), {"upgrade", "--exe", hanging.string()});
  EXPECT_EQ(run.status, std::optional<int>(1));
  EXPECT_NE(run.err.find(" --version did not finish in time"), std::string::npos) << run.err;
  const pid_t pid = std::stoi(read_file(pid_file));
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the --version child still runs";
}

}  // namespace
}  // namespace mq::testing

// The request loop and its handlers against a real daemon: each handler's
// answers and refusals, the access table for read-only and endpoint viewers,
// and what ends a connection and what does not.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/core/fdutil.hpp"
#include "daemon/session/handoff.hpp"
#include "daemon/session/session.hpp"
#include "proto/ticket.hpp"
#include "proto/token.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

// These tests drive a live daemon over its control socket and over the endpoint, sending one
// request at a time and comparing the replies, rendered as text, with the expected text. The
// fixture keeps a single daemon for the whole suite, so sessions made by one test may still be
// there in the next, and lookups go by session id rather than by count. Two tests need their own
// state: the list-size test starts a separate environment, and the access table adds a daemon that
// resumes a carried connection. Where a request has no reply of its own, its effect is found by
// polling the session list, by reading events or by waiting for a log line.
std::string error_text(ErrorCode code, const std::string& message) {
  return viewer::describe(rep::Error{code, message});
}
std::string pipe_closed(uint32_t id, const std::string& message) {
  return viewer::describe(rep::PipeClosed{id, message});
}

// `frame` with the u16 at `offset` of its root struct's data section set to
// `value`: a field no well-behaved sender writes. One segment, as every
// frame of ours has.
Bytes with_root_u16(Bytes frame, size_t offset, uint16_t value) {
  // The segment table of a one-segment message takes 8 bytes: a count and one length, 4 bytes
  // each. With the 4-byte frame prefix, the root pointer starts at byte 12.
  const size_t segment = 4 + 8;  // length prefix, one-segment table
  uint32_t pointer = 0;
  // Reads the low half of the root pointer as little-endian, starting from its highest byte.
  for (int i = 3; i >= 0; --i) pointer = pointer << 8 | frame[segment + size_t(i)];
  // The low two bits of a struct pointer are its kind, and the 30 above them are a signed offset
  // in 8-byte words, counted from the end of the pointer. With an offset of 0 the data section
  // starts at 12 + 8 = 20, so a field offset of 0 patches bytes 20 and 21.
  size_t data = segment + 8 + size_t(int32_t(pointer) >> 2) * 8;
  frame[data + offset] = uint8_t(value);
  frame[data + offset + 1] = uint8_t(value >> 8);
  return frame;
}

// A command that prints nothing and outlives the tests, so a session ends because a test kills it
// and not because its program finished.
const std::vector<std::string> kSleeper = {"/bin/sh", "-c", "sleep 600"};

class Requests : public ::testing::Test {
 protected:
  // The daemon is started once for the suite. A test that ended it or left it unusable would break
  // those that run after it.
  static void SetUpTestSuite() { env_ = std::make_unique<DaemonEnv>(); }
  static void TearDownTestSuite() { env_.reset(); }
  static DaemonEnv& env() { return *env_; }

  // Returns a default SessionInfo when the daemon did not answer with exactly the expected kind of
  // reply. The checks are EXPECTs because a fatal ASSERT cannot be used in a function that returns
  // a value, so the caller runs on after a failure.
  static SessionInfo new_session(viewer::Connection& c, uint16_t cols, uint16_t rows) {
    auto got = answers(c, req::NewSession{cols, rows, kSleeper, {}, {}});
    EXPECT_EQ(got.size(), 1u);
    auto* created = got.empty() ? nullptr : std::get_if<rep::SessionCreated>(&got[0]);
    EXPECT_NE(created, nullptr) << (got.empty() ? "(none)" : viewer::describe(got[0]));
    return created ? created->info : SessionInfo{};
  }

  // Asks the daemon anew on each call, so it can be polled until a rename or a kill shows. An id
  // that is not in the list gives nullopt, not a test failure.
  static std::optional<SessionInfo> listed(viewer::Connection& c, uint64_t id) {
    for (const auto& r : answers(c, req::ListSessions{}))
      if (auto* s = std::get_if<rep::Sessions>(&r))
        for (const auto& info : s->sessions)
          if (info.id == id) return info;
    return std::nullopt;
  }

  // Reset explicitly at suite teardown, so the daemon is stopped while the test program is still
  // running normally and not during static destruction.
  static inline std::unique_ptr<DaemonEnv> env_;
};

TEST_F(Requests, PingAnswersItsValueAndUnknownRequestsLeaveTheConnectionOpen) {
  auto local = env().local();
  auto remote = env().remote();
  for (auto* c : {local.get(), remote.get()}) {
    // Zero, a small value and the largest 64-bit value: a value cut to fewer bits on the way would
    // come back changed.
    for (uint64_t v : {uint64_t(0), uint64_t(7), ~uint64_t(0)})
      EXPECT_EQ(answer(*c, req::Ping{v}), fmt::format("pong {}", v));
    // The frame is a well-formed ping except for its request number. Both numbers go over the
    // connection that answered the pings, so the second exchange also shows that the first refusal
    // left it open.
    for (uint16_t which : {uint16_t(23), uint16_t(40)}) {
      auto got = c->exchange_raw(viewer::encode(req::Ping{}, which));
      ASSERT_OK(got);
      ASSERT_EQ(got->size(), 1u);
      EXPECT_EQ(viewer::describe((*got)[0]),
                error_text(ErrorCode::Invalid, fmt::format("unsupported request {}", which)));
    }
  }
}

// A local connection hears of every session's events between its answers;
// a call still gets the answer to its own request, not the news before it.
TEST_F(Requests, ACallsAnswerIsNotTheNewsThatCameBeforeIt) {
  // Three connections with separate parts: one causes events, one shows when they have gone out,
  // and one has the event waiting when it makes its call.
  auto ctl = env().local("ctl");
  auto listener = env().local("listener");
  auto caller = env().local("caller");
  const uint64_t id = new_session(*ctl, 80, 24).id;
  EXPECT_EQ(answer(*ctl, req::RenameSession{id, "news"}), "(none)");
  // Once the listener has the event, the caller's copy is on its way too.
  bool heard = false;
  // Other messages may come first, so up to 20 are read, each with its own 5 second limit. Any
  // session event will do, whether from the creation or from the rename.
  for (int i = 0; i < 20 && !heard; ++i) {
    auto next = listener->next(5s);
    ASSERT_TRUE(next.ok() && next->has_value()) << (next.ok() ? "the stream ended" : next.error().to_string());
    heard = std::holds_alternative<rep::SessionEventReply>(**next);
  }
  ASSERT_TRUE(heard);
  // The caller has read nothing so far, so the event may well lie ahead of the pong in its stream.
  // The call has to pass over it and return the pong with 41.
  auto pong = caller->call(req::Ping{41});
  ASSERT_OK(pong);
  EXPECT_EQ(viewer::describe(*pong), "pong 41");
  // The daemon is shared, so the session is removed here rather than left to later tests.
  EXPECT_EQ(answer(*ctl, req::KillSession{id}), "(none)");
}

TEST_F(Requests, AFrameOverTheLimitEndsTheConnection) {
  // The length prefix is little-endian: 01 00 10 00 is 0x00100001 = 1,048,577, one byte more than
  // the limit.
  Bytes oversized = {0x01, 0x00, 0x10, 0x00};
  // Only 4096 bytes are sent, far fewer than announced, so the daemon has to decide from the
  // prefix without waiting for the body.
  oversized.resize(4096);
  auto local = env().local();
  ASSERT_OK(local->send_raw(oversized));
  auto end = local->next();
  // The read succeeds but holds no message: the local viewer sees an orderly end of the stream,
  // and the reason is found in the daemon's log.
  ASSERT_OK(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(env().daemon().wait_log("viewer local: closed: frame of 1048577 bytes exceeds the 1048576 byte limit"))
      << env().daemon().log();

  auto remote = env().remote();
  ASSERT_OK(remote->send_raw(oversized));
  auto closed = remote->closed(kGuard);
  ASSERT_TRUE(closed.has_value());
  // The endpoint viewer is closed with code 0 and a plain "bye"; the frame error is not passed on
  // to it.
  EXPECT_EQ(closed->code, 0u) << closed->to_string();
  EXPECT_EQ(closed->reason, "bye");
}

TEST_F(Requests, ASecondHelloOrAnUndecodableFieldEndsTheConnection) {
  struct Case {
    std::string name;
    Bytes frame;
    std::string log;
  } cases[] = {
      {"hello", viewer::encode(viewer::hello(auth::Local{})), "viewer local: closed: duplicate hello"},
      {"access mode 5", with_root_u16(viewer::encode(req::Ticket{AccessMode::ReadOnly, 60}), 0, 5),
       "viewer local: closed: Enum value or union discriminant 5 was not present in the schema."},
  };
  // Each case ends its connection, so each one opens a new one. The expected log lines differ,
  // which ties every closure to its own cause.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = env().local();
    ASSERT_OK(c->send_raw(k.frame));
    auto r = c->next();
    ASSERT_OK(r);
    EXPECT_FALSE(r->has_value()) << viewer::describe(**r);
    EXPECT_TRUE(env().daemon().wait_log(k.log)) << env().daemon().log();
  }
  auto remote = env().remote();
  // A hello has already been made on this connection by the fixture, so this one is the duplicate.
  // As with an oversized frame, the peer is told only "bye".
  ASSERT_OK(remote->send(viewer::hello(auth::Local{})));
  auto closed = remote->closed(kGuard);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 0u) << closed->to_string();
  EXPECT_EQ(closed->reason, "bye");
}

TEST_F(Requests, SessionsAreCreatedListedRenamedAndKilled) {
  auto c = env().local();
  // Connected before any session is made, so that it receives the Created events instead of
  // finding the sessions in its hello.
  auto watcher = env().local();
  struct Size {
    uint16_t cols, rows, want_cols, want_rows;
  } sizes[] = {{0, 0, 2, 1}, {1, 5, 2, 5}, {80, 24, 80, 24}};
  std::vector<uint64_t> ids;
  for (const auto& s : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", s.cols, s.rows));
    auto info = new_session(*c, s.cols, s.rows);
    EXPECT_EQ(info.cols, s.want_cols);
    EXPECT_EQ(info.rows, s.want_rows);
    ASSERT_TRUE(listed(*c, info.id).has_value());
    ids.push_back(info.id);
  }
  // Another viewer hears of each new session.
  for (uint64_t id : ids) {
    bool heard = false;
    // Messages of other kinds or about other sessions are read and dropped. Since a dropped
    // message cannot be read again, the loop depends on the Created events coming in the order the
    // sessions were made. A failed read or an ended stream stops the test.
    while (!heard) {
      auto r = watcher->next();
      ASSERT_TRUE(r.ok() && r->has_value()) << "no event for session " << id;
      auto* ev = std::get_if<rep::SessionEventReply>(&**r);
      heard = ev && ev->session == id && std::holds_alternative<event::Created>(ev->event);
    }
  }

  // A viewer that comes later finds them in its helloOk.
  auto later = viewer::Connection::open_socket(env().daemon().socket_path());
  ASSERT_OK(later);
  auto ok = (*later)->say_hello(viewer::hello(auth::Local{}));
  ASSERT_OK(ok);
  std::vector<uint64_t> in_hello;
  for (const auto& s : ok->sessions) in_hello.push_back(s.id);
  for (uint64_t id : ids) EXPECT_NE(std::find(in_hello.begin(), in_hello.end(), id), in_hello.end()) << id;

  const uint64_t unknown = 999'999;
  EXPECT_EQ(answer(*c, req::KillSession{unknown}), error_text(ErrorCode::NotFound, "no session 999999"));
  EXPECT_EQ(answer(*c, req::RenameSession{unknown, "x"}), error_text(ErrorCode::NotFound, "no session 999999"));
  EXPECT_EQ(answer(*c, req::Attach{unknown, 3}), error_text(ErrorCode::NotFound, "no session 999999"));
  // Detaching from an unknown session is silent, unlike the three requests above, which answer
  // NotFound for the same id.
  EXPECT_EQ(answer(*c, req::Detach{unknown}), "(none)");

  EXPECT_EQ(answer(*c, req::RenameSession{ids[0], "build"}), "(none)");
  // A successful rename sends no reply, so the new title is looked for in fresh lists until it
  // appears. The kills below are checked in the same way.
  EXPECT_TRUE(eventually([&] {
    auto info = listed(*c, ids[0]);
    return info && info->title == "build";
  }));
  for (uint64_t id : ids) {
    EXPECT_EQ(answer(*c, req::KillSession{id}), "(none)");
    EXPECT_TRUE(eventually([&] { return !listed(*c, id).has_value(); })) << "session " << id << " stays listed";
  }
}

// However many sessions there are and whatever their programs print, every
// list of them fits one frame, so every client still gets in.
TEST(SessionLists, LongCommandsTitlesAndPathsLockNobodyOut) {
  // A daemon of its own, because the checks compare the length of the list with the exact number
  // of sessions made here.
  DaemonEnv env;
  auto ctl = env.local("ctl");
  const std::string path(4000, 'p');
  const std::string title = "T" + std::string(4000, '0');
  // Programs that set a 4 kB title (OSC 0) and a 4 kB directory (OSC 7).
  const std::vector<std::string> printer = {
      "sh", "-c",
      "t=$(printf '%04000d' 0); p=$(printf '%4000s' '' | tr ' ' p); "
      "printf '\\033]0;T%s\\007\\033]7;file:///%s\\007' \"$t\" \"$p\"; exec cat"};
  // The long commands alone come to 18 x 60,000 = 1,080,000 bytes, more than the 1,048,576 a frame
  // may hold, so a list with uncut texts could not be sent. The printers add about 8,000 bytes
  // each in titles and directories.
  constexpr int kLong = 18, kPrinters = 128;
  std::vector<uint64_t> ids;
  for (int i = 0; i < kLong + kPrinters; ++i) {
    // The shell takes everything after the # as a comment, so the session just runs cat while its
    // recorded command is over 60,000 bytes long.
    auto command = i < kLong ? std::vector<std::string>{"sh", "-c", "exec cat #" + std::string(60'000, 'c')} : printer;
    auto got = answers(*ctl, req::NewSession{80, 24, command, std::nullopt, {}});
    auto* made = got.size() == 1 ? std::get_if<rep::SessionCreated>(&got[0]) : nullptr;
    ASSERT_TRUE(made) << (got.empty() ? "(none)" : viewer::describe(got[0])) << env.daemon().log();
    ids.push_back(made->info.id);
  }
  // Each listed record carries its texts cut; all of them are there.
  auto check_list = [&](const std::vector<SessionInfo>& list, size_t printed) {
    EXPECT_EQ(list.size(), ids.size());
    size_t titled = 0;
    for (const auto& s : list) {
      EXPECT_LE(s.title.size(), daemon::kListTextMaxBytes);
      EXPECT_LE(s.command.size(), daemon::kListTextMaxBytes);
      EXPECT_LE(s.cwd.value_or("").size(), daemon::kListTextMaxBytes);
      // A cut title keeps its beginning, so the leading T and zeros are enough to recognise one
      // set by a printer.
      if (s.title.starts_with("T000")) ++titled;
    }
    return titled >= printed;
  };
  // A session is listed as soon as it is created, but its title changes only once its program has
  // run, so the list is polled until all 128 titles are in.
  ASSERT_TRUE(eventually([&] {
    auto got = answers(*ctl, req::ListSessions{});
    auto* list = got.size() == 1 ? std::get_if<rep::Sessions>(&got[0]) : nullptr;
    return list && check_list(list->sessions, kPrinters);
  })) << env.daemon().log();

  // A fresh hello on the control socket, and by the banner's ticket over
  // the endpoint.
  auto later = viewer::Connection::open_socket(env.daemon().socket_path());
  ASSERT_OK(later);
  auto hello = (*later)->say_hello(viewer::hello(auth::Local{}));
  ASSERT_OK(hello);
  check_list(hello->sessions, kPrinters);
  auto remote = env.dial();
  auto remote_hello = remote->say_hello(viewer::hello(auth::TicketExchange{remote->ticket_token()}));
  ASSERT_OK(remote_hello);
  check_list(remote_hello->sessions, kPrinters);

  // One session asked for carries its texts whole.
  auto typist = env.local("typist");
  // An inline attach turns the connection into the session's stream, which is why it gets a
  // connection of its own and ctl stays free for requests. The last id belongs to a printer, as
  // the 18 long commands were created first.
  auto attached = typist->call(req::AttachInline{ids.back(), 1});
  ASSERT_TRUE(attached.ok() && std::holds_alternative<rep::AttachInlineOk>(*attached));
  auto first = typist->next_frame();
  ASSERT_TRUE(first.ok() && first->has_value());
  auto* stream_hello = std::get_if<stream::Hello>(&**first);
  ASSERT_TRUE(stream_hello);
  EXPECT_EQ(stream_hello->info.title, title);
  // Searched for and not compared whole, because the program reported the directory as a file URL.
  // Finding all 4000 letters in a row shows that it was not cut.
  EXPECT_NE(stream_hello->info.cwd.value_or("").find(path), std::string::npos);

  // The command line's `ls`, `new`, `kill` and `cc`.
  auto cli = [&](std::vector<std::string> args) {
    static int runs = 0;
    std::string base = fmt::format("{}/cli{}", env.dir().string(), ++runs);
    std::vector<std::string> argv = {viewer::built("app/marrowquill"), "--home", env.daemon().home().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child child(argv, base + ".out", base + ".err");
    auto status = child.wait_exit();
    EXPECT_EQ(status, std::optional<int>(0)) << read_file(base + ".err");
    return read_file(base + ".out");
  };
  auto listing = cli({"ls"});
  // One line for each session and one more: 18 + 128 + 1 = 147.
  EXPECT_EQ(size_t(std::count(listing.begin(), listing.end(), '\n')), ids.size() + 1) << listing;
  std::string made = cli({"new", "80", "24", "cat"});
  ASSERT_FALSE(made.empty());
  // The first line printed by `new` is used as the id to kill.
  cli({"kill", made.substr(0, made.find('\n'))});
  auto cc = CcProcess::marrowquill_cc(env.daemon().home().string(), {}, env.dir().string() + "/cc.err");
  auto windows = cc->lines().command("list-windows");
  ASSERT_TRUE(windows && !windows->failed) << read_file(env.dir().string() + "/cc.err");
  EXPECT_GE(windows->body.size(), ids.size());
}

TEST_F(Requests, TicketsAreMintedLocallyWithClampedLifetimes) {
  auto c = env().local();
  auto banner = ticket_from_string(env().daemon().ticket());
  ASSERT_OK(banner);
  // The last column is the lifetime expected after clamping to between 5 and 86,400 seconds: 0 and
  // 1 become 5, 100,000 becomes 86,400, and 600 is kept.
  struct Case {
    AccessMode mode;
    uint64_t ttl, lifetime;
  } cases[] = {{AccessMode::ReadWrite, 0, 5},      {AccessMode::ReadWrite, 1, 5},
               {AccessMode::ReadOnly, 600, 600},   {AccessMode::ReadWrite, 86'400, 86'400},
               {AccessMode::ReadOnly, 100'000, 86'400}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.ttl);
    auto got = answers(*c, req::Ticket{k.mode, k.ttl});
    ASSERT_EQ(got.size(), 1u);
    auto* t = std::get_if<rep::Ticket>(&got[0]);
    ASSERT_NE(t, nullptr) << viewer::describe(got[0]);
    auto ticket = ticket_from_string(t->ticket);
    ASSERT_OK(ticket);
    EXPECT_EQ(uint16_t(ticket->mode), uint16_t(k.mode));
    EXPECT_NEAR(double(ticket->expires), double(unix_now()) + double(k.lifetime), 30);
    // The minted ticket must lead to the same endpoint as the one the daemon printed at start,
    // through the relay this environment runs.
    EXPECT_EQ(ticket->endpoint_id, banner->endpoint_id);
    EXPECT_EQ(ticket->relay_urls, std::set<std::string>{env().relay().url()});
  }
}

TEST_F(Requests, PasskeyCertificatesAreIssuedForSupportedKeys) {
  auto c = env().local("desk");
  // The lengths sit on both sides of the bounds: 39 bytes are refused and 40 accepted, 1024
  // accepted and 1025 refused. An unlisted algorithm is refused at a length that would otherwise
  // do. The key is a single byte value repeated, so the outcome here depends on algorithm and
  // length alone.
  struct Case {
    int32_t alg;
    size_t key_len;
    bool issued;
  } cases[] = {{-7, 39, false}, {-7, 40, true},      {-8, 40, true},  {-257, 1024, true},
               {-257, 1025, false}, {0, 64, false},  {-6, 64, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("alg {} with {} bytes", k.alg, k.key_len));
    auto got = answers(*c, req::IssuePasskeyCert{Bytes(k.key_len, 0x30), k.alg});
    ASSERT_EQ(got.size(), 1u);
    if (!k.issued) {
      // The text is the same for a bad length as for a bad algorithm, and names only the
      // algorithm.
      EXPECT_EQ(viewer::describe(got[0]),
                error_text(ErrorCode::Invalid, fmt::format("unsupported passkey (alg {})", k.alg)));
      continue;
    }
    auto* cert = std::get_if<rep::PasskeyCert>(&got[0]);
    ASSERT_NE(cert, nullptr) << viewer::describe(got[0]);
    EXPECT_FALSE(cert->certificate.empty());
    // 31,536,000 seconds are 365 days of 86,400.
    EXPECT_NEAR(double(cert->expires), double(unix_now() + 31'536'000), 60);
  }
  EXPECT_TRUE(env().daemon().wait_log("viewer local: passkey certified as ReadWrite (desk)")) << env().daemon().log();
}

TEST_F(Requests, TheSmallerHandlersAnswerAsTheyShould) {
  auto c = env().local();
  // Expected replies are in rendered form, where "(none)" stands for no reply at all. A refused
  // pipeOpen answers with PipeClosed carrying the viewer's own pipe id, not with an Error, and
  // both host and port have to match: the relay host on port 80 is refused too.
  struct Case {
    std::string name;
    Request request;
    std::string want;
  } cases[] = {
      {"newSessionIn", req::NewSessionIn{0, 80, 24, {"sh"}},
       error_text(ErrorCode::Failed, "this daemon does not sandbox sessions (that is wendlark)")},
      {"githubStatus", req::GithubStatus{}, viewer::describe(rep::GithubLoginResolved{false, ""})},
      {"approve", req::Approve{77, true}, error_text(ErrorCode::NotFound, "approval 77 is not pending")},
      {"deny", req::Approve{78, false}, error_text(ErrorCode::NotFound, "approval 78 is not pending")},
      {"listApprovals", req::ListApprovals{}, viewer::describe(rep::Approvals{})},
      {"joinSession", req::JoinSession{1, {"sh"}, 80, 24},
       error_text(ErrorCode::Refused, "join requests come from inside a session; use newSessionIn")},
      {"pipeOpen elsewhere", req::PipeOpen{1, "example.com", 443},
       pipe_closed(1, "example.com:443 is not a destination this daemon relays to")},
      {"pipeOpen other port", req::PipeOpen{2, std::string(kRelayDestinationHost), 80},
       pipe_closed(2, fmt::format("{}:80 is not a destination this daemon relays to", kRelayDestinationHost))},
      {"sshEnrollTicket without a relay", req::SshEnrollTicket{AccessMode::ReadWrite, 60, std::string("none")},
       error_text(ErrorCode::Invalid, "the scp flow needs a relay")},
      {"pipeData unknown", req::PipeData{9, {1, 2}}, "(none)"},
      {"pipeClose unknown", req::PipeClose{9}, "(none)"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(answer(*c, k.request), k.want);
  }
}

// A daemon that took over from a hand-over state carrying one control
// connection from inside session kInside: the way a viewer comes to be
// inside a session.
class InsideViewer {
 public:
  // Appears in the daemon's log as the session the requests came from. No session with this id is
  // handed over with the connection.
  static constexpr uint64_t kInside = 7;

  InsideViewer() {
    relay_ = std::make_unique<Relay>(dir_.path());
    // The test keeps the first end. The second goes into the hand-over state and becomes the
    // daemon's side of an already open connection, so no hello is sent on it.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) throw std::runtime_error("socketpair");
    conn_ = viewer::Connection::adopt_socket(pair[0]);
    ::fcntl(pair[0], F_SETFD, FD_CLOEXEC);
    daemon::HandoffState state;
    daemon::CarriedViewer carried;
    carried.fd = daemon::Fd(pair[1]);
    carried.kind = daemon::carried::RequestLoop{};
    carried.viewer_id = 1;
    carried.inside_session = kInside;
    carried.label = "inside";
    state.viewers.push_back(std::move(carried));
    // The daemon finds the state through the descriptor number put in its environment. Both `file`
    // and `state` therefore have to stay in scope until the daemon has been started, or it would
    // inherit closed descriptors.
    auto file = daemon::write_handoff_state(state);
    if (!file) throw std::runtime_error(file.error().to_string());
    ::setenv(daemon::kHandoffFdEnv, std::to_string(file->get()).c_str(), 1);
    // The refusals from inside a session are logged at debug level.
    ::setenv("SPDLOG_LEVEL", "marrowquilld=info,marrowquilld::viewer=debug", 1);
    // The variables are set only around the start, so that a daemon started later in this process
    // does not try to take over the same state.
    daemon_ = std::make_unique<Daemon>(dir_.path() / "home", relay_->url());
    ::unsetenv(daemon::kHandoffFdEnv);
    ::unsetenv("SPDLOG_LEVEL");
    if (!daemon_->wait_ready())
      throw std::runtime_error("the daemon did not get ready:\n" + daemon_->out() + daemon_->log());
    // A resumed connection hears the session list first.
    auto listed = conn_->next();
    if (!listed || !*listed || !std::holds_alternative<rep::Sessions>(**listed))
      throw std::runtime_error("the resumed connection heard no session list");
  }

  viewer::Connection& conn() { return *conn_; }
  Daemon& daemon() { return *daemon_; }

 private:
  // Members are destroyed in reverse order: the daemon goes first, then the connection and the
  // relay, and last the directory they work in.
  TempDir dir_{"mq-inside"};
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<viewer::Connection> conn_;
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(Requests, ViewersAreRefusedWhereTheAccessRulesSay) {
  auto rw = env().remote(AccessMode::ReadWrite);
  auto ro = env().remote(AccessMode::ReadOnly);
  InsideViewer inside;
  const auto refused = [](const std::string& text) { return error_text(ErrorCode::Refused, text); };
  const std::string not_inside = refused("not available from inside a session");
  // An empty string means that the case is not sent to that endpoint viewer, because it would
  // really create something, end the connection or have an answer that is checked elsewhere. The
  // inside column is filled in every case.
  struct Case {
    std::string name;
    Request request;
    std::string read_write;  // over the endpoint
    // Requests served only locally give a read-only viewer the same text as a read-write one, so
    // that rule is applied before the read-only one. A refused pipeOpen again comes as PipeClosed.
    std::string read_only;
    std::string inside;  // read/write, from inside a session
  } cases[] = {
      {"newSession", req::NewSession{80, 24, kSleeper, {}, {}}, "", refused("read-only"), not_inside},
      {"killSession", req::KillSession{999'999}, error_text(ErrorCode::NotFound, "no session 999999"),
       refused("read-only"), not_inside},
      {"renameSession", req::RenameSession{999'999, "x"}, error_text(ErrorCode::NotFound, "no session 999999"),
       refused("read-only"), not_inside},
      {"ticket", req::Ticket{AccessMode::ReadOnly, 60}, refused("tickets are issued locally"),
       refused("tickets are issued locally"), not_inside},
      {"controlMode", req::ControlMode{"cc"}, refused("control mode is served locally (or over ssh)"),
       refused("control mode is served locally (or over ssh)"), not_inside},
      {"enrollSshKey", req::EnrollSshKey{"ssh-ed25519 AAAA", "k", AccessMode::ReadWrite, 1, {}}, "",
       refused("read-only"), not_inside},
      {"sshEnrollTicket", req::SshEnrollTicket{AccessMode::ReadWrite, 60, {}}, "", refused("read-only"), not_inside},
      {"attachInline", req::AttachInline{1, 0}, refused("inline attach is served locally"),
       refused("inline attach is served locally"), refused("session 1 was not granted to you")},
      {"approve", req::Approve{5, true}, error_text(ErrorCode::NotFound, "approval 5 is not pending"),
       refused("read-only"), not_inside},
      {"listApprovals", req::ListApprovals{}, viewer::describe(rep::Approvals{}), refused("read-only"), not_inside},
      {"newSessionIn", req::NewSessionIn{0, 80, 24, {"sh"}},
       error_text(ErrorCode::Failed, "this daemon does not sandbox sessions (that is wendlark)"),
       refused("read-only"), not_inside},
      {"githubStatus", req::GithubStatus{}, viewer::describe(rep::GithubLoginResolved{false, ""}),
       refused("read-only"), not_inside},
      {"upgrade", req::Upgrade{"marrowquill"}, refused("upgrades are started locally"),
       refused("upgrades are started locally"), not_inside},
      {"pipeOpen", req::PipeOpen{3, "example.com", 443},
       pipe_closed(3, "example.com:443 is not a destination this daemon relays to"), pipe_closed(3, "read-only"),
       not_inside},
      {"ping", req::Ping{11}, "pong 11", "pong 11", "pong 11"},
      {"detach", req::Detach{999'999}, "(none)", "(none)", not_inside},
      {"pipeData", req::PipeData{3, {1}}, "(none)", "(none)", not_inside},
      {"pipeClose", req::PipeClose{3}, "(none)", "(none)", not_inside},
      {"attach", req::Attach{999'999, 0}, "", "", not_inside},
      {"issuePasskeyCert", req::IssuePasskeyCert{Bytes(64, 1), -7}, "", "", not_inside},
      // Inside a session a second hello is refused as any other request,
      // and the connection goes on.
      {"hello", viewer::hello(auth::Local{}), "", "", not_inside},
      // Not refused inside: there is no session 7 to join from.
      {"joinSession", req::JoinSession{1, {"sh"}, 80, 24}, "", "", error_text(ErrorCode::NotFound, "no session 1")},
  };
  // The same three connections serve the whole table, so a refusal that closed one of them would
  // make the following cases fail.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    if (!k.read_write.empty()) {
      EXPECT_EQ(answer(*rw, k.request), k.read_write);
    }
    if (!k.read_only.empty()) {
      EXPECT_EQ(answer(*ro, k.request), k.read_only);
    }
    EXPECT_EQ(answer(inside.conn(), k.request), k.inside);
  }
  // This line is written at debug level, which is why InsideViewer raises the log level when it
  // starts its daemon.
  EXPECT_TRUE(inside.daemon().wait_log("session 7: refused newSession")) << inside.daemon().log();
  // What a read-only viewer may still do: list, and certify a passkey. A
  // viewer inside a session may list too.
  for (auto* c : {ro.get(), &inside.conn()}) {
    auto list = answers(*c, req::ListSessions{});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<rep::Sessions>(list[0])) << viewer::describe(list[0]);
  }
  // Asked only of the read-only viewer: the table above has this request refused from inside a
  // session.
  auto cert = answers(*ro, req::IssuePasskeyCert{Bytes(64, 1), -7});
  ASSERT_EQ(cert.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<rep::PasskeyCert>(cert[0])) << viewer::describe(cert[0]);
}

TEST_F(Requests, AnSshKeyIsEnrolledWithACertificate) {
  TempDir dir("mq-enroll");
  // Starts at a value that is not success, so the assertion holds only if the command has really
  // reported 0.
  int status = -1;
  shell("ssh-keygen -q -t ed25519 -N '' -C laptop -f " + quote(dir.file("id")) + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  std::string line = read_file(dir.file("id.pub"));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();

  auto c = env().local();
  for (AccessMode mode : {AccessMode::ReadWrite, AccessMode::ReadOnly}) {
    SCOPED_TRACE(access_mode_name(mode));
    auto got = answers(*c, req::EnrollSshKey{line, "laptop", mode, 30, std::string("none")});
    ASSERT_EQ(got.size(), 1u);
    auto* cert = std::get_if<rep::SshCertReply>(&got[0]);
    ASSERT_NE(cert, nullptr) << viewer::describe(got[0]);
    EXPECT_EQ(cert->cert.role, mode);
    EXPECT_EQ(cert->cert.key_id, "laptop");
    // The lifetime is given in days: 30 x 86,400 = 2,592,000 seconds from now, with an hour's
    // tolerance.
    EXPECT_NEAR(double(cert->cert.expires_unix), double(unix_now() + 30 * 86'400), 3600);
    // OpenSSH reads the certificate as one for this key.
    std::ofstream(dir.file("id-cert.pub")) << cert->cert.certificate << "\n";
    // The temporary stream above is closed at the end of its own statement, so the certificate is
    // fully written before ssh-keygen opens it. Error output is merged in, so a failed check shows
    // it.
    auto listing = shell("ssh-keygen -L -f " + quote(dir.file("id-cert.pub")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("user certificate"), std::string::npos) << listing;
    EXPECT_NE(listing.find("Key ID: \"laptop\""), std::string::npos) << listing;
  }
  auto bad = answers(*c, req::EnrollSshKey{"not a key", "laptop", AccessMode::ReadWrite, 30, {}});
  ASSERT_EQ(bad.size(), 1u);
  auto* e = std::get_if<rep::Error>(&bad[0]);
  ASSERT_NE(e, nullptr) << viewer::describe(bad[0]);
  // Only the code and the presence of a message are checked; the wording is left open.
  EXPECT_EQ(e->code, ErrorCode::Invalid);
  EXPECT_FALSE(e->message.empty());
}

TEST_F(Requests, TheControlSocketRefusesAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  // Open the way to the socket for everyone, so that only the daemon's own
  // check stands between another user and a read-write hello.
  auto home = env().daemon().home();
  // Another user needs to pass the directories as well as the socket itself, so all three are
  // opened. If one stayed closed, the child would fail to connect and exit with 4, not 1.
  std::filesystem::permissions(home.parent_path(), std::filesystem::perms::all);
  std::filesystem::permissions(home, std::filesystem::perms::all);
  std::filesystem::permissions(env().daemon().socket_path(), std::filesystem::perms::all);
  const uid_t nobody = 65534;
  pid_t pid = ::fork();
  // The child leaves only through _exit, so it runs neither the rest of the suite nor the
  // destructors of the environment it shares with the parent. The codes tell the outcomes apart: 3
  // for a failed change of user, 4 for no connection, 1 for a failed hello and 0 for being let in.
  if (pid == 0) {
    // The group has to change first: once the user id is no longer root, the process may not set
    // its group.
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) _exit(3);
    auto c = viewer::Connection::open_socket(env().daemon().socket_path());
    if (!c) _exit(4);
    auto ok = (*c)->say_hello(viewer::hello(auth::Local{}), 10s);
    _exit(ok ? 0 : 1);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // Restored before the exit status is checked, since a failed ASSERT there returns from the test
  // at once and the suite goes on using this daemon.
  std::filesystem::permissions(home.parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  std::filesystem::permissions(env().daemon().socket_path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1) << "another user was let in (or could not connect at all)";
  // The log must contain the other user's id, which ties the failed hello to the check on who is
  // connecting and not to some other error.
  EXPECT_TRUE(env().daemon().wait_log(std::to_string(nobody))) << env().daemon().log();
  // This user still gets in.
  EXPECT_EQ(answer(*env().local(), req::Ping{1}), "pong 1");
}

}  // namespace
}  // namespace mq::testing

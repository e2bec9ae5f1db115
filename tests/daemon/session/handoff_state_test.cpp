// The hand-over state: its encoding record by record, the reading at
// process start with its checks and damaged-state refusals, the exec that
// passes only what is meant to survive it, and the way back to the previous
// executable.
#include "daemon/session/handoff.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "daemon/state/carry.hpp"
#include "platform/base/log.hpp"
#include <capnp/any.h>
#include <capnp/serialize.h>

#include "proto/handoff.capnp.h"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq::daemon {
namespace {

using mq::testing::TempDir;
using mq::testing::read_file;

// Descriptors held open together have different numbers, so a record that came back with another
// record's descriptor would show up in a comparison of numbers.
Fd open_null() { return Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A decoded state names the same numbers as the state it was written from:
// only one of them may close them.
void forget(HandoffState& s) { forget_descriptors(s); }

SessionInfo info_of(uint64_t id, std::string title) {
  SessionInfo i;
  i.id = id;
  i.title = std::move(title);
  i.command = "cat";
  i.cwd = "/tmp";
  i.cols = 80;
  i.rows = 24;
  i.created_unix_ms = 1700000000000;
  // Session 2 is the one that has ended, in step with exit_recorded in full_state; -1 checks that
  // a negative status keeps its sign.
  i.exited = id == 2 ? std::optional<int32_t>(-1) : std::nullopt;
  return i;
}

// One of every record, with the edge values of each field.
HandoffState full_state() {
  HandoffState s;
  s.previous_executable = "/opt/old/marrowquill";
  s.previous_version = "0.0.1 (abc)";
  s.args = {"--home", "/tmp/x", "start"};
  s.next_session_id = 9;
  s.next_viewer_id = 41;
  for (uint64_t id : {1, 2, 3}) {
    FrozenSession f;
    f.id = id;
    f.info = info_of(id, fmt::format("title {}", id));
    f.pid = uint32_t(1000 + id);
    f.master_fd = open_null();
    f.snapshot_fd = open_null();
    f.output_offset = id * 1000;
    f.exit_recorded = id == 2;
    f.pty_eof_seen = id != 1;
    f.renamed = id == 1;
    // The three sessions cover the three forms of a pending exit: session 1 has none, session 2
    // has one without a status, and session 3 has one with status -1. A decoder that merged two of
    // these forms would fail expect_same.
    if (id == 2) f.pending_exit = PendingExit{};
    if (id == 3) f.pending_exit = PendingExit{int32_t(-1)};
    s.sessions.push_back(std::move(f));
  }
  SessionExtra labelled{7, {{"k", "v"}}, {1, 2}, {3}, true, "label"};
  SessionExtra unlabelled{0, {}, {}, {}, false, std::nullopt};
  s.session_extras = {{1, labelled}, {3, unlabelled}};
  s.session_sockets.push_back(CarriedSocket{3, open_null(), {9, 9}});
  s.control_fd = open_null();
  DaemonExtra extra;
  extra.fd = open_null();
  extra.pairs = {{"a", "b"}};
  extra.lists = {{"names", {"x", "y"}}};
  s.daemon_extra = std::move(extra);
  s.join_grants = {{1, 3}, {2, 1}};
  s.control_mode_options = {{"@affinities", "1,2 3"}, {"@iterm2_id", ""}};
  // The first tag contains a zero byte and 0xff, so its length of 6 is given explicitly; built
  // from the literal alone, the string would stop at the zero byte. It checks that tags travel as
  // raw bytes and not as text.
  s.used_tickets = {{std::string("\x00\xff tag", 6), 1'900'000'000, true}, {"shared", 5, false}};
  CarriedClientState client;
  client.current_window = 3;
  client.windows = {{1, false}, {3, true}};
  client.user_options = {{"@a", "1"}};
  client.pane_options = {{3, "@p", "q"}};
  client.session_name = "host";
  client.pause_after = 5;
  client.command_counter = 12;
  client.client_size = CarriedClientState::Size{120, 40};
  client.pending_output = {'e', 'n', 'd', '\n', 0x1b, '\\', '\n'};
  CarriedClientState bare;
  // Control mode appears twice, once with its optional fields filled and once with defaults, so
  // both the present and the absent form of each are encoded. 0xFFFFFFFF is the largest value 32
  // bits can hold.
  const std::vector<CarriedKind> kinds = {carried::RequestLoop{}, carried::SessionStream{3, 0xFFFFFFFF},
                                          carried::ControlMode{client}, carried::ControlMode{bare}};
  uint64_t id = 30;
  for (const auto& kind : kinds) {
    CarriedViewer v;
    v.fd = open_null();
    // Ids run from 30 to 33, so 31 and 33 are read-only and 30 and 32 read-write; viewer 31 alone
    // is inside a session.
    v.access = id % 2 ? AccessMode::ReadOnly : AccessMode::ReadWrite;
    v.kind = kind;
    v.viewer_id = id;
    if (id == 31) v.inside_session = 2;
    v.pending_input = {0, 1, 2};
    v.label = fmt::format("viewer {}", id);
    s.viewers.push_back(std::move(v));
    ++id;
  }
  return s;
}

void expect_same(const HandoffState& a, const HandoffState& b) {
  EXPECT_EQ(a.version, b.version);
  EXPECT_EQ(a.previous_executable, b.previous_executable);
  EXPECT_EQ(a.previous_version, b.previous_version);
  EXPECT_EQ(a.args, b.args);
  EXPECT_EQ(a.next_session_id, b.next_session_id);
  EXPECT_EQ(a.next_viewer_id, b.next_viewer_id);
  // The sizes are asserted, not just expected, because the loop indexes both lists: a shorter one
  // would be read past its end. A failed assertion leaves this function but not the test that
  // called it.
  ASSERT_EQ(a.sessions.size(), b.sessions.size());
  for (size_t i = 0; i < a.sessions.size(); ++i) {
    const auto &x = a.sessions[i], &y = b.sessions[i];
    EXPECT_EQ(x.id, y.id);
    EXPECT_EQ(x.info, y.info);
    EXPECT_EQ(x.pid, y.pid);
    // Descriptors are compared by number. Both states live in one process, so the decoded one must
    // name the very descriptors that were written, not duplicates.
    EXPECT_EQ(x.master_fd.get(), y.master_fd.get());
    EXPECT_EQ(x.snapshot_fd.get(), y.snapshot_fd.get());
    EXPECT_EQ(x.output_offset, y.output_offset);
    EXPECT_EQ(x.exit_recorded, y.exit_recorded);
    EXPECT_EQ(x.pty_eof_seen, y.pty_eof_seen);
    EXPECT_EQ(x.renamed, y.renamed);
    EXPECT_EQ(x.pending_exit.has_value(), y.pending_exit.has_value());
    if (x.pending_exit && y.pending_exit) {
      EXPECT_EQ(x.pending_exit->status, y.pending_exit->status);
    }
  }
  EXPECT_EQ(a.session_extras, b.session_extras);
  ASSERT_EQ(a.session_sockets.size(), b.session_sockets.size());
  for (size_t i = 0; i < a.session_sockets.size(); ++i) {
    EXPECT_EQ(a.session_sockets[i].session_id, b.session_sockets[i].session_id);
    EXPECT_EQ(a.session_sockets[i].fd.get(), b.session_sockets[i].fd.get());
    EXPECT_EQ(a.session_sockets[i].data, b.session_sockets[i].data);
  }
  EXPECT_EQ(a.control_fd.get(), b.control_fd.get());
  ASSERT_EQ(a.daemon_extra.has_value(), b.daemon_extra.has_value());
  if (a.daemon_extra) {
    EXPECT_EQ(a.daemon_extra->fd.get(), b.daemon_extra->fd.get());
    EXPECT_EQ(a.daemon_extra->pairs, b.daemon_extra->pairs);
    EXPECT_EQ(a.daemon_extra->lists, b.daemon_extra->lists);
  }
  EXPECT_EQ(a.join_grants, b.join_grants);
  EXPECT_EQ(a.control_mode_options, b.control_mode_options);
  EXPECT_EQ(a.used_tickets, b.used_tickets);
  ASSERT_EQ(a.viewers.size(), b.viewers.size());
  for (size_t i = 0; i < a.viewers.size(); ++i) {
    const auto &x = a.viewers[i], &y = b.viewers[i];
    EXPECT_EQ(x.fd.get(), y.fd.get());
    EXPECT_EQ(x.access, y.access);
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.viewer_id, y.viewer_id);
    EXPECT_EQ(x.inside_session, y.inside_session);
    EXPECT_EQ(x.pending_input, y.pending_input);
    EXPECT_EQ(x.label, y.label);
  }
}

// The state as the next process finds it: written to its memory file and
// read back from there.
Result<HandoffState> through_file(const HandoffState& s) {
  // The memory file is closed on return, so the decoded state cannot depend on it. A failed write
  // is returned as the error, just like a failed read.
  Fd file = MQ_TRY(write_handoff_state(s));
  return read_handoff_state_from(file.get());
}

TEST(HandoffState, EveryRecordComesBackAsItWasWritten) {
  HandoffState written = full_state();
  auto read = through_file(written);
  ASSERT_OK(read);
  expect_same(written, *read);
  // Absent and empty labels both read back absent; a state without its
  // optional parts reads back without them.
  EXPECT_EQ(read->session_extras[1].second.label, std::nullopt);
  // From here on `written` alone owns the descriptors. Without this, both states would close the
  // same numbers on leaving the test, and the second close could hit a number that had been reused
  // in between.
  forget(*read);

  // The control descriptor is the one thing set here; the lists and the optional daemon part keep
  // their defaults and must read back empty or absent.
  HandoffState empty;
  empty.control_fd = open_null();
  auto back = through_file(empty);
  ASSERT_OK(back);
  EXPECT_FALSE(back->daemon_extra);
  EXPECT_TRUE(back->sessions.empty() && back->viewers.empty() && back->join_grants.empty());
  EXPECT_EQ(back->control_fd.get(), empty.control_fd.get());
  forget(*back);
}

TEST(HandoffState, TheFileIsInheritableAndNamedAndADamagedOneIsRefused) {
  HandoffState s;
  auto file = write_handoff_state(s);
  ASSERT_OK(file);
  // The file has to stay open across the exec, since the next process finds the state by this
  // descriptor number; close-on-exec would lose it.
  EXPECT_EQ(::fcntl(file->get(), F_GETFD) & FD_CLOEXEC, 0);
  std::error_code ec;
  auto target = std::filesystem::read_symlink(fmt::format("/proc/self/fd/{}", file->get()), ec).string();
  EXPECT_NE(target.find("memfd:marrowquill-handoff"), std::string::npos) << target;
  // Left at the end: the reader seeks to the start itself.
  EXPECT_GT(::lseek(file->get(), 0, SEEK_CUR), 0);

  // /dev/null reads as zero bytes, so there is no message to parse. The check uses message() to
  // compare the outer text without the parser's own cause.
  Fd null = open_null();
  auto refused = read_handoff_state_from(null.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "parsing the handoff state");

  HandoffState future;
  // One above the format the reader accepts. The state is otherwise valid, so the refusal comes
  // from the version number and must name both numbers.
  future.version = 3;
  auto newer = through_file(future);
  ASSERT_FALSE(newer.ok());
  EXPECT_EQ(newer.error().to_string(), "handoff state format 3 (this executable reads 2)");
}

// `s` encoded and copied into a message that can still be changed.
void editable(const HandoffState& s, capnp::MallocMessageBuilder& into) {
  auto bytes = encode_handoff_state(s);
  ASSERT_OK(bytes);
  kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes->data()),
                                        bytes->size() / sizeof(capnp::word));
  // The reader points into `bytes`, which ends with this function; setRoot makes a deep copy, so
  // `into` stays valid afterwards. The encoded size is counted in words of 8 bytes.
  capnp::FlatArrayMessageReader reader(words);
  into.setRoot(reader.getRoot<wire::HandoffState>());
}

// A message of one session, one viewer and one control-mode state whose
// raw fields `damage` then changes.
Result<HandoffState> decode_damaged(const std::function<void(wire::HandoffState::Builder)>& damage) {
  HandoffState s;
  FrozenSession f;
  f.id = 1;
  // With -1 in the session and the viewer, decoding has no open descriptor of theirs to take over
  // or close, so the callers need not call forget on the result.
  f.master_fd = Fd(-1);
  f.snapshot_fd = Fd(-1);
  s.sessions.push_back(std::move(f));
  CarriedViewer v;
  v.fd = Fd(-1);
  v.viewer_id = 4;
  v.kind = carried::ControlMode{};
  s.viewers.push_back(std::move(v));
  capnp::MallocMessageBuilder copy;
  editable(s, copy);
  auto root = copy.getRoot<wire::HandoffState>();
  damage(root);
  return decode_handoff_state(root.asReader());
}

// Writes the u16 at `index` (in u16 units) of a struct's data section.
template <typename B>
void set_u16(B b, unsigned index, uint16_t value) {
  // The typed setters cannot store a value the schema does not know, so the bytes are written
  // directly. Cap'n Proto keeps data little-endian: index 11 with value 3 sets byte 22 to 3 and
  // byte 23 to 0.
  auto data = capnp::AnyStruct::Builder(std::move(b)).getDataSection();
  data[index * 2] = kj::byte(value);
  data[index * 2 + 1] = kj::byte(value >> 8);
}

TEST(HandoffState, UnknownValuesAndBrokenTextsFailTheDecode) {
  struct Case {
    const char* what;
    std::function<void(wire::HandoffState::Builder)> damage;
    std::string cause;
  };
  // The indexes are positions in the data sections laid out by proto/handoff.capnp, and they must
  // point at the tag or flag that the case names. If a field were laid out elsewhere, a case would
  // damage something else and fail for the wrong reason or not at all.
  const std::vector<Case> cases = {
      {"pending exit 3", [](auto r) { set_u16(r.getSessions()[0], 11, 3); },
       "Enum value or union discriminant 3 was not present in the schema."},
      {"access 2", [](auto r) { set_u16(r.getViewers()[0], 2, 2); },
       "Enum value or union discriminant 2 was not present in the schema."},
      {"pause-after flag 2", [](auto r) { set_u16(r.getViewers()[0].getKind().getControlMode(), 4, 2); },
       "Enum value or union discriminant 2 was not present in the schema."},
      {"client-size flag 7", [](auto r) { set_u16(r.getViewers()[0].getKind().getControlMode(), 5, 7); },
       "Enum value or union discriminant 7 was not present in the schema."},
      {"a label that is not UTF-8", [](auto r) { r.getViewers()[0].setLabel(kj::StringPtr("\xff\xfe")); }, ""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_damaged(c.damage);
    ASSERT_FALSE(decoded.ok()) << c.what;
    // A case without a cause text is checked for the refusal alone; the others must match the
    // whole message.
    if (!c.cause.empty()) {
      EXPECT_EQ(decoded.error().to_string(), c.cause) << c.what;
    }
  }
  // A pending exit of status -1 is a value, not damage.
  auto status = decode_damaged([](auto r) { r.getSessions()[0].getPendingExit().setStatus(-1); });
  ASSERT_OK(status);
  ASSERT_TRUE(status->sessions[0].pending_exit);
  EXPECT_EQ(status->sessions[0].pending_exit->status, std::optional<int32_t>(-1));
}

TEST(HandoffState, AViewerOfUnknownKindIsSkippedAndItsSocketClosed) {
  HandoffState s;
  for (uint64_t id : {1, 2, 3, 4}) {
    CarriedViewer v;
    v.fd = open_null();
    v.viewer_id = id;
    s.viewers.push_back(std::move(v));
  }
  // The number is noted now because the decoder is expected to close it, and is_open is asked
  // about it afterwards.
  const int skipped_fd = s.viewers[2].fd.get();
  capnp::MallocMessageBuilder copy;
  ASSERT_NO_FATAL_FAILURE(editable(s, copy));
  // In a viewer's data section, u16 number 3 is the tag of its kind. The third viewer, with id 3,
  // gets tag 5, which the decoder does not know; unlike an unknown access value, this must not
  // fail the whole decode.
  set_u16(copy.getRoot<wire::HandoffState>().getViewers()[2], 3, 5);

  auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::get("marrowquilld::handoff");
  // The extra sink is attached just for the decode and taken off again before the assertions, so
  // that a failing test does not leave it on the shared logger.
  logger->sinks().push_back(logged);
  auto decoded = decode_handoff_state(copy.getRoot<wire::HandoffState>().asReader());
  logger->sinks().pop_back();
  ASSERT_OK(decoded);
  ASSERT_EQ(decoded->viewers.size(), 3u);
  // The viewer after the skipped one moves up: ids 1, 2, 3, 4 become 1, 2, 4, so index 2 now holds
  // id 4.
  EXPECT_EQ(decoded->viewers[2].viewer_id, 4u);
  EXPECT_FALSE(is_open(skipped_fd));
  (void)s.viewers[2].fd.release();  // closed by the decoder
  auto lines = logged->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("viewer 3: connection of unknown kind 5 not continued"), std::string::npos) << lines[0];
  // The three viewers that were kept still share their descriptors with `s`, which closes them.
  forget(*decoded);
}

// ---- reading at process start ----

class HandoffVariable : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process, so a test that stops at a failed assertion
  // must not leave its variable to the next one.
  void TearDown() override { ::unsetenv(kHandoffFdEnv); }
};

TEST_F(HandoffVariable, NumbersAreCheckedAndTheVariableIsGoneAfterwards) {
  struct Case {
    std::string value;
    std::string error;
  };
  // The first four values fail as numbers: 99999999999, for example, is above the int limit of
  // 2147483647. The last two parse, -1 included, and fail when the system is asked about the
  // descriptor.
  const std::vector<Case> cases = {
      {"abc", "MARROWQUILL_HANDOFF_FD is not a descriptor number: invalid digit found in string"},
      {" 5", "MARROWQUILL_HANDOFF_FD is not a descriptor number: invalid digit found in string"},
      {"", "MARROWQUILL_HANDOFF_FD is not a descriptor number: cannot parse integer from empty string"},
      {"99999999999", "MARROWQUILL_HANDOFF_FD is not a descriptor number: number too large to fit in target type"},
      {"-1", "fcntl(F_GETFD) on fd -1: Bad file descriptor (os error 9)"},
      {"100000", "fcntl(F_GETFD) on fd 100000: Bad file descriptor (os error 9)"},
  };
  for (const auto& c : cases) {
    ::setenv(kHandoffFdEnv, c.value.c_str(), 1);
    auto got = read_handoff_state();
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().to_string(), c.error) << c.value;
    // The variable must go even when reading fails; otherwise programs started later would inherit
    // a number that no longer means anything to them.
    EXPECT_EQ(std::getenv(kHandoffFdEnv), nullptr) << c.value;
  }
  ::unsetenv(kHandoffFdEnv);
  auto none = read_handoff_state();
  ASSERT_OK(none);
  // No variable at all is a normal start, not an error: the result is a success that holds no
  // state.
  EXPECT_FALSE(*none);
}

TEST_F(HandoffVariable, ASignedNumberNamesTheStateAndItIsKeptOpenForTheWayBack) {
  HandoffState s;
  s.previous_executable = "/old/marrowquill";
  auto file = write_handoff_state(s);
  ASSERT_OK(file);
  // Ownership passes through the environment as a bare number. The reader takes it over in
  // state_fd, so this test must not close it as well.
  const int fd = file->release();
  ::setenv(kHandoffFdEnv, fmt::format("+{}", fd).c_str(), 1);
  auto got = read_handoff_state();
  ASSERT_OK(got);
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->state_fd.get(), fd);
  EXPECT_EQ((*got)->previous_executable, "/old/marrowquill");
  // The file came in inheritable and is made close-on-exec once read, so programs that are started
  // later do not inherit it. The way back has to make it inheritable again.
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

  // A descriptor that holds no state is refused and closed.
  int null = ::open("/dev/null", O_RDONLY);
  ::setenv(kHandoffFdEnv, std::to_string(null).c_str(), 1);
  auto refused = read_handoff_state();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "parsing the handoff state");
  EXPECT_FALSE(is_open(null));
}

// ---- the exec ----

// Runs `body` in a child process and gives its exit status.
int in_child(const std::function<int()>& body) {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers and static destructors copied from the
  // test process. It also flushes no stdio buffers, so a body has to flush or close what it
  // writes.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal is mapped as a shell does it, for example 139 for signal 11, so it cannot be
  // taken for a body's success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The line of /proc/self/status named `field` from a report.
std::string status_field(const std::string& report, const std::string& field) {
  // An absent field gives an empty string. For "SigBlk:" followed by a tab and the digits, the cut
  // starts after the colon and the erase drops the tab, leaving the digits.
  auto at = report.find(field + ":");
  if (at == std::string::npos) return "";
  auto end = report.find('\n', at);
  std::string value = report.substr(at + field.size() + 1, end - at - field.size() - 1);
  value.erase(0, value.find_first_not_of(" \t"));
  return value;
}

TEST(HandoffExec, OnlyTheNamedDescriptorsAndACleanSignalStateReachTheNewProgram) {
  TempDir dir("mq-exec");
  const std::string out = dir.file("report");
  int keep = -1, leak = -1;
  int status = in_child([&] {
    // High numbers, which the programs of the report do not open themselves.
    Fd null = open_null();
    // F_DUPFD_CLOEXEC takes the lowest free number from 40 up and marks it close-on-exec, so it
    // reaches the new program only if the exec clears that mark for the descriptors it was given.
    keep = ::fcntl(null.get(), F_DUPFD_CLOEXEC, 40);
    leak = ::dup2(null.get(), 50);  // inheritable, but not named
    // Blocked and ignored signals both survive an exec. Without a reset, the shell would start
    // with SIGUSR1 blocked and SIGTERM ignored.
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    ::signal(SIGTERM, SIG_IGN);
    ::setenv(kHandoffFdEnv, "3", 1);
    ::setenv(kHandoffFallbackEnv, "1", 1);
    ::setenv("MARROWQUILL_HANDOFF_FDX", "kept", 1);
    // The order matters to the parsing below: first the two numbers, then one descriptor per line,
    // then the status fields, then the environment.
    std::string script = fmt::format(
        "echo keep={} leak={}; ls /proc/self/fd; cat /proc/self/status; env", keep, leak);
    std::freopen(out.c_str(), "w", stdout);
    // This returns only if the exec failed. The status 99 then tells that failure from the
    // script's own result, which is 0 when its last command succeeds.
    Error failed = exec_with_env("/bin/sh", {"-c", script}, {{kHandoffFdEnv, "7"}}, {keep});
    std::fprintf(stderr, "%s\n", failed.to_string().c_str());
    return 99;
  });
  ASSERT_EQ(status, 0);
  std::string report = read_file(out);
  auto first = report.substr(0, report.find('\n'));
  // The child set its own copies of keep and leak; here they are still -1, so the numbers are read
  // back from the report.
  int k = -1, l = -1;
  ASSERT_EQ(std::sscanf(first.c_str(), "keep=%d leak=%d", &k, &l), 2) << report;
  std::vector<std::string> fds;
  std::istringstream lines(report.substr(first.size() + 1));
  // The descriptor list has no colons and the first status line has one, so the loop stops where
  // the status begins.
  for (std::string line; std::getline(lines, line) && line.find(':') == std::string::npos;) fds.push_back(line);
  EXPECT_NE(std::find(fds.begin(), fds.end(), std::to_string(k)), fds.end()) << report;
  EXPECT_EQ(std::find(fds.begin(), fds.end(), std::to_string(l)), fds.end()) << report;
  EXPECT_EQ(status_field(report, "SigBlk"), "0000000000000000");
  // The mask is hexadecimal, with signal n at bit n - 1: SIGTERM is 15, so its bit is 14, or
  // 0x4000.
  const unsigned long ignored = std::stoul(status_field(report, "SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & (1UL << (SIGTERM - 1)), 0UL) << report;
  // The override once, at the end; the fallback marker never; a longer name
  // unchanged.
  EXPECT_NE(report.find("MARROWQUILL_HANDOFF_FD=7\n"), std::string::npos);
  EXPECT_EQ(report.find("MARROWQUILL_HANDOFF_FD=3"), std::string::npos);
  EXPECT_EQ(report.find("MARROWQUILL_HANDOFF_FALLBACK"), std::string::npos);
  EXPECT_NE(report.find("MARROWQUILL_HANDOFF_FDX=kept"), std::string::npos);
}

TEST(HandoffExec, TheWayBackRunsThePreviousExecutableOnceWithTheSameState) {
  TempDir dir("mq-fallback");
  const std::string report = dir.file("report"), answer = dir.file("answer");
  const std::string previous = dir.file("previous");
  {
    // The inner block closes the script before it is run; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream script(previous);
    script << "#!/bin/sh\necho \"args=$*\" > " << report << "\necho \"fd=$MARROWQUILL_HANDOFF_FD\" >> " << report
           << "\necho \"fallback=$MARROWQUILL_HANDOFF_FALLBACK\" >> " << report
           << "\nls /proc/self/fd >> " << report << "\n";
  }
  std::filesystem::permissions(previous, std::filesystem::perms(0755));

  // Each case: whether the marker is already set and which executable.
  auto fall_back = [&](bool marked, const std::string& exe) {
    return in_child([&, marked, exe] {
      if (marked) ::setenv(kHandoffFallbackEnv, "", 1);
      HandoffState s;
      s.previous_executable = exe;
      s.args = {"--home", "/h", "start"};
      s.control_fd = open_null();
      auto file = write_handoff_state(s);
      if (!file) return 98;
      // A high number, which the programs of the report do not open
      // themselves; close-on-exec, as the reading left it.
      s.state_fd = Fd(::fcntl(file->get(), F_DUPFD_CLOEXEC, 60));
      // If the exec works, the script replaces the child and its exit status is what in_child
      // returns. The lines below run only when the way back was refused or failed, and they keep
      // the reason for the parent.
      Error e = fall_back_to_previous(std::move(s), err("session 1's snapshot: short snapshot"));
      // The temporary stream is closed at the end of this statement, so the text is in the file
      // before the child leaves through _exit.
      std::ofstream(answer) << e.to_string();
      return 0;
    });
  };

  ASSERT_EQ(fall_back(false, previous), 0);
  std::string seen = read_file(report);
  EXPECT_NE(seen.find("args=--home /h start\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("fallback=1\n"), std::string::npos) << seen;
  auto fd_at = seen.find("fd=");
  ASSERT_NE(fd_at, std::string::npos);
  // A line "fd=60" gives "60". The search that follows puts a line break on both sides, so that 60
  // is not found inside a longer number such as 160.
  std::string fd = seen.substr(fd_at + 3, seen.find('\n', fd_at) - fd_at - 3);
  // The state's own file is among what the previous executable inherits.
  EXPECT_NE(seen.find("\n" + fd + "\n"), std::string::npos) << seen;

  // With the marker set, the same runnable script must not be started: going back again could loop
  // between two executables. The original error is kept and the refusal added to it.
  ASSERT_EQ(fall_back(true, previous), 0);
  EXPECT_EQ(read_file(answer),
            "session 1's snapshot: short snapshot (and this is already the previous executable; giving up)");
  // Here the marker is unset, so the exec is tried and fails on the absent file; the answer
  // carries the system's error.
  ASSERT_EQ(fall_back(false, dir.file("gone")), 0);
  EXPECT_EQ(read_file(answer), "re-executing the previous daemon: No such file or directory (os error 2)");
}

// ---- carrying a connection ----

TEST(CarryViewer, ACarryThatCannotDuplicateTheSocketIsNotCarried) {
  auto [upgrades, upgrade_rx] = async::unbounded<UpgradeRequest>();
  auto [carry, carry_rx] = async::watch(false);
  auto state = std::make_shared<DaemonState>(std::move(upgrades), std::move(carry));
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd a(pair[0]), b(pair[1]);

  auto handle = [&](int descriptor, uint64_t id) {
    auto h = std::make_shared<CarryHandle>();
    // The guard ties the handle to the state's count of pending carries. That count must be back
    // at 0 after a failed carry as well as a successful one, or whoever waits for it would wait on
    // a viewer that is already done.
    h->guard = std::make_unique<CarryGuard>(state);
    h->state = state;
    h->name = "cli";
    h->viewer_id = id;
    h->descriptor = descriptor;
    return h;
  };

  auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  auto logger = log::get("marrowquilld::viewer");
  logger->sinks().push_back(logged);
  // Number 100000 is not open, so the duplication fails. The carry then returns false, adds no
  // record and logs one line with the viewer's id.
  EXPECT_FALSE(carry_viewer(handle(100000, 7), carried::RequestLoop{}, {}, nullptr, nullptr));
  logger->sinks().pop_back();
  EXPECT_EQ(*state->pending_carries.borrow(), 0u);
  EXPECT_TRUE(state->carried.with([](const auto& carried) { return carried.empty(); }));
  auto lines = logged->last_formatted();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("viewer 7: not carried: dup of fd 100000: Bad file descriptor"), std::string::npos)
      << lines[0];

  EXPECT_TRUE(carry_viewer(handle(a.get(), 8), carried::SessionStream{2, 5}, {1, 2}, nullptr, nullptr));
  EXPECT_EQ(*state->pending_carries.borrow(), 0u);
  auto taken = state->carried.take();
  ASSERT_EQ(taken.size(), 1u);
  const CarriedViewer& record = taken[0].record;
  // The record holds a duplicate, so `a` can be closed here without ending the carried connection.
  // The duplicate is inheritable, as it has to outlive the exec.
  EXPECT_NE(record.fd.get(), a.get());
  EXPECT_EQ(::fcntl(record.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(record.kind, CarriedKind(carried::SessionStream{2, 5}));
  // Input that was already taken from the socket cannot be read from it again, so it travels in
  // the record, in its original order.
  EXPECT_EQ(record.pending_input, (Bytes{1, 2}));
  EXPECT_EQ(record.label, "cli");
}

}  // namespace
}  // namespace mq::daemon

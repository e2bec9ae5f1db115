// Requests, replies, session records and session stream messages: every
// variant through a real frame and back, the lossy rules for optional texts
// and ids, short structs from older peers, and the values readers refuse.
#include "proto/messages.hpp"

#include <capnp/any.h>
#include <gtest/gtest.h>

#include "tests/support/ok.hpp"

namespace mq {
namespace {

// Frames `value` with `queue`, reads the frame back and decodes its root.
template <typename Root, typename T, typename Queue, typename Read>
auto through_frame(const T& value, Queue queue, Read read) {
  // The frame decoder sees exactly what `queue` appended, so the length prefix and the segment
  // table are tested together with the payload. The root reader points into the message held by
  // `r`, and `out` is returned after that message is gone, so `read` has to give back a value that
  // owns its texts and bytes.
  Bytes buf;
  auto s = queue(buf, value);
  EXPECT_OK(s);
  FrameDecoder d;
  d.feed(buf);
  auto r = d.next();
  EXPECT_TRUE(r && r->ok());
  auto root = r->value()->template root<Root>();
  EXPECT_OK(root);
  auto out = read(*root);
  // One queue call has to make exactly one frame, so nothing may be left to decode.
  EXPECT_FALSE(d.next());
  return out;
}

Result<Request> request_round_trip(const Request& r) {
  return through_frame<wire::Request>(r, queue_request, read_request);
}
Result<Reply> reply_round_trip(const Reply& r) {
  return through_frame<wire::Reply>(r, queue_reply, read_reply);
}

// A root struct of the given size whose data bytes the test sets by hand, as
// an older or a hostile peer would send it.
struct RawStruct {
  // `m` must stay declared before `s`: members are initialised in declaration order, and the
  // constructor builds `s` inside the message that `m` owns.
  OutMessage m;
  capnp::AnyStruct::Builder s;
  RawStruct(uint16_t data_words, uint16_t pointers)
      : s(m.getRoot<capnp::AnyPointer>().initAsAnyStruct(data_words, pointers)) {}
  // `byte` counts from the start of the data section and the value is stored low byte first, as
  // Cap'n Proto lays out integers. set16(12, 2) puts 2 at byte 12 and 0 at byte 13. Both bytes
  // must lie within the `data_words` given to the constructor. Returning the object lets calls be
  // chained.
  RawStruct& set16(size_t byte, uint16_t v) {
    auto d = s.getDataSection();
    d[byte] = kj::byte(v);
    d[byte + 1] = kj::byte(v >> 8);
    return *this;
  }
  RawStruct& set64(size_t byte, uint64_t v) {
    for (int i = 0; i < 8; ++i) s.getDataSection()[byte + i] = kj::byte(v >> (8 * i));
    return *this;
  }
  // Views the same root as the typed struct T, whatever size it was made with; fields beyond the
  // bytes given read as their defaults. Set all bytes before calling this: a Cap'n Proto builder
  // may move a root smaller than T to a larger place, and `s` would go on referring to the old
  // one.
  template <typename T>
  typename T::Reader as() {
    return m.getRoot<T>().asReader();
  }
};

// Puts a value the schema does not know into a struct that is otherwise built through its typed
// setters. A builder is only a handle, so passing it by value still changes the message itself.
// `byte` counts from the start of that builder's data section, not from the start of the message.
template <typename T>
void set_raw16(T builder, size_t byte, uint16_t v) {
  auto d = capnp::AnyStruct::Builder(kj::mv(builder)).getDataSection();
  d[byte] = kj::byte(v);
  d[byte + 1] = kj::byte(v >> 8);
}

// The tests compare the whole error message with this text, so a change of wording in the readers
// has to be made here too. The format string is a run-time std::string, which fmt accepts only
// through fmt::runtime.
const std::string kNotInSchema = "Enum value or union discriminant {} was not present in the schema.";
std::string not_in_schema_text(int v) { return fmt::format(fmt::runtime(kNotInSchema), v); }

// Each optional is set to a value that is neither empty nor zero, so the record comes back
// unchanged and can be compared with itself. The initialisers are positional: a field added or
// moved in SessionInfo shifts the ones after it, here and in the short records below.
SessionInfo full_info() {
  return {7, "build", "make -j8", "/src", 120, 40, 1'700'000'000'123, 3, "laptop", -9, 11, "p", true};
}

// ---------------------------------------------------------------- records

TEST(SessionRecordTest, FullRecordSurvivesAndOptionalsFollowTheLossyRules) {
  // `want` differs from `in` just where the wire cannot tell absent from empty: an empty optional
  // text and a zero optional id both come back absent. The exit status is a union on the wire, so
  // status 0 stays apart from a session that is still running.
  struct Case {
    const char* name;
    SessionInfo in;
    SessionInfo want;
  } cases[] = {
      {"every field set", full_info(), full_info()},
      {"running, nothing optional", {1, "", "", {}, 80, 24, 0, {}, {}, {}, {}, {}},
       {1, "", "", {}, 80, 24, 0, {}, {}, {}, {}, {}}},
      {"present empty texts come back absent", {1, "t", "c", "", 2, 1, 5, {}, "", {}, {}, ""},
       {1, "t", "c", {}, 2, 1, 5, {}, {}, {}, {}, {}}},
      {"present zero ids come back absent", {1, "t", "c", {}, 2, 1, 5, 0, {}, {}, 0, {}},
       {1, "t", "c", {}, 2, 1, 5, {}, {}, {}, {}, {}}},
      {"exit status 0 stays exited", {1, "t", "c", {}, 2, 1, 5, {}, {}, 0, {}, {}},
       {1, "t", "c", {}, 2, 1, 5, {}, {}, 0, {}, {}}},
  };
  for (auto& c : cases) {
    auto got = reply_round_trip(rep::SessionCreated{c.in});
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(std::get<rep::SessionCreated>(*got).info, c.want) << c.name;
  }
}

// Looks at the builder directly, because a round trip gives the same absent value for a null
// pointer and for an empty text. The second write goes into the same builder and has to switch the
// union to EXITED even though the status is 0.
TEST(SessionRecordTest, AbsentTextsAreWrittenAsEmptyTextsNotNull) {
  OutMessage m;
  auto b = m.initRoot<wire::SessionInfo>();
  write_session_info(SessionInfo{}, b);
  EXPECT_TRUE(b.hasTitle() && b.hasCommand() && b.hasCwd() && b.hasControllerName() && b.hasProfile());
  EXPECT_EQ(b.getExit().which(), wire::SessionInfo::Exit::RUNNING);
  SessionInfo exited;
  exited.exited = 0;
  write_session_info(exited, b);
  EXPECT_EQ(b.getExit().which(), wire::SessionInfo::Exit::EXITED);
}

TEST(SessionRecordTest, ShortStructFromAPeerReadsAsDefaults) {
  RawStruct raw(2, 0);  // id, cols, rows only; no pointers at all
  // Two words are 16 bytes: the id takes bytes 0 to 7, cols 8 and 9, rows 10 and 11. Bytes 12 and
  // 13 hold the exit discriminant, and left at zero they mean running, which is why `exited` is
  // expected to be absent.
  raw.set64(0, 9).set16(8, 100).set16(10, 30);
  auto info = read_session_info(raw.as<wire::SessionInfo>());
  ASSERT_OK(info);
  EXPECT_EQ(*info, (SessionInfo{9, "", "", {}, 100, 30, 0, {}, {}, {}, {}, {}}));
}

TEST(SessionRecordTest, UnknownDiscriminantsAreRefused) {
  {
    RawStruct raw(6, 5);
    // Byte 12 is the discriminant of the exit union inside the record; 0 is running and 1 is
    // exited, so 2 is the first unknown value.
    raw.set16(12, 2);
    auto r = read_session_info(raw.as<wire::SessionInfo>());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), not_in_schema_text(2));
  }
  {
    RawStruct raw(2, 1);
    // An event keeps its discriminant at byte 0. The eight event kinds use 0 to 7, so 8 is the
    // first one the reader has to refuse.
    raw.set16(0, 8);
    auto r = read_session_event(raw.as<wire::SessionEvent>());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), not_in_schema_text(8));
  }
  {
    OutMessage m;
    auto ev = m.initRoot<wire::SessionEvent>();
    // Here the event kind is valid and the unknown value sits one level down, in the discriminant
    // of the nested exited struct. The error from that inner union has to reach the caller of
    // read_session_event.
    set_raw16(ev.initExited(), 0, 2);
    auto r = read_session_event(ev.asReader());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), not_in_schema_text(2));
  }
}

TEST(SessionRecordTest, AListFailsWholeOnItsFirstBadElement) {
  OutMessage m;
  auto list = m.initRoot<wire::Reply>().initSessions(3);
  std::vector<SessionInfo> infos = {full_info(), full_info(), full_info()};
  write_session_list(infos, list);
  // The bad value must go in after write_session_list, which sets the exit union of each element
  // itself. The elements before and after it are good, yet the result is an error and not a
  // shorter list.
  set_raw16(list[1], 12, 5);
  auto r = read_session_list(list.asReader());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), not_in_schema_text(5));
}

TEST(SessionRecordTest, EventsRoundTrip) {
  // A title is a plain text, so an empty one stays an empty title. The cwd and the controller are
  // optional and follow the lossy rule: CwdChanged with "" and ControllerChanged with 0 and ""
  // both come back with nothing set. An exit without a status, one with 0 and one with -1 remain
  // three different values.
  struct Case {
    SessionEvent in;
    SessionEvent want;
  } cases[] = {
      {event::Created{full_info()}, event::Created{full_info()}},
      {event::Resized{132, 43}, event::Resized{132, 43}},
      {event::TitleChanged{""}, event::TitleChanged{""}},  // empty title is not absent
      {event::TitleChanged{"vim"}, event::TitleChanged{"vim"}},
      {event::CwdChanged{"/tmp"}, event::CwdChanged{"/tmp"}},
      {event::CwdChanged{""}, event::CwdChanged{}},
      {event::ControllerChanged{4, "phone"}, event::ControllerChanged{4, "phone"}},
      {event::ControllerChanged{}, event::ControllerChanged{}},
      {event::ControllerChanged{0, ""}, event::ControllerChanged{}},
      {event::Bell{}, event::Bell{}},
      {event::Exited{}, event::Exited{}},
      {event::Exited{0}, event::Exited{0}},
      {event::Exited{-1}, event::Exited{-1}},
      {event::Exited{137}, event::Exited{137}},
      {event::Removed{}, event::Removed{}},
  };
  for (auto& c : cases) {
    auto got = reply_round_trip(rep::SessionEventReply{5, c.in});
    ASSERT_OK(got);
    auto& ev = std::get<rep::SessionEventReply>(*got);
    EXPECT_EQ(ev.session, 5u);
    EXPECT_EQ(ev.event, c.want) << "variant " << c.in.index();
    // The session stream carries the same event struct.
    auto on_stream = through_frame<wire::SessionStreamFrame>(StreamFrame(stream::Event{c.in}), queue_stream_frame,
                                                             read_stream_frame);
    // The stream reader returns a result around an optional, where an empty optional stands for a
    // message of unknown kind. Both layers must be checked before the double dereference.
    ASSERT_TRUE(on_stream.ok() && on_stream->has_value());
    EXPECT_EQ(std::get<stream::Event>(**on_stream).event, c.want);
  }
}

TEST(SessionRecordTest, ShortEventStructReadsAsCreatedWithAnEmptyRecord) {
  // With no data and no pointers the discriminant reads as 0, which is created, and the missing
  // record reads as one made of defaults.
  RawStruct raw(0, 0);
  auto r = read_session_event(raw.as<wire::SessionEvent>());
  ASSERT_OK(r);
  EXPECT_EQ(*r, SessionEvent(event::Created{}));
}

// --------------------------------------------------------------- requests

TEST(RequestTest, EveryVariantRoundTrips) {
  // The byte fields all differ in content, so two fields swapped between writer and reader would
  // show in the comparison.
  PasskeyAssertion pa{-7, {1, 2}, {3}, {4, 5, 6}, {'{', '}'}, {9}};
  SpawnOptions all{true, "a", "b", {"x", "y"}};
  // Each case is compared with itself after the round trip, so only values that survive unchanged
  // belong here; lossy values need a separate expected result. Variants with optional fields or
  // several auth methods appear more than once. UINT64_MAX in the ping shows that the full 64 bits
  // are kept.
  std::vector<Request> cases = {
      req::Hello{2, auth::Local{}, {std::string(kCliClientName), std::nullopt}},
      req::Hello{2, auth::TicketExchange{{1, 2, 3}}, {"web", "laptop"}},
      req::Hello{2, auth::Credential{{4}}, {"web", std::nullopt}},
      req::Hello{1, auth::TicketOnce{{5, 6}}, {"web", std::nullopt}},
      req::Hello{2, auth::Passkey{pa}, {"web", "phone"}},
      req::ListSessions{},
      req::Attach{42, 7},
      req::Detach{42},
      req::NewSession{80, 24, {"bash", "-l"}, "/home", {}},
      req::NewSession{0, 0, {}, std::nullopt, all},
      req::KillSession{3},
      req::Ticket{AccessMode::ReadOnly, 600},
      req::RenameSession{3, ""},
      req::RenameSession{3, "logs"},
      req::ControlMode{"iterm"},
      req::EnrollSshKey{"ssh-ed25519 AAAA x@y", "x@y", AccessMode::ReadOnly, 30, "none"},
      req::EnrollSshKey{"ssh-ed25519 AAAA", "k", AccessMode::ReadWrite, 1, std::nullopt},
      req::SshEnrollTicket{AccessMode::ReadWrite, 300, std::nullopt},
      req::IssuePasskeyCert{Bytes(64, 0x30), -257},
      req::Ping{UINT64_MAX},
      req::AttachInline{9, 1},
      req::JoinSession{2, {"sh"}, 100, 50},
      req::Approve{8, true},
      req::Approve{8, false},
      req::ListApprovals{},
      req::NewSessionIn{2, 10, 5, {"top"}},
      req::GithubStatus{},
      req::Upgrade{"/usr/local/bin/new"},
      req::PipeOpen{1, "api.github.com", 443},
      req::PipeData{1, {0, 1, 2, 255}},
      req::PipeClose{1},
  };
  // Collects variant indexes without repeats, so the five hello cases count once. The size check
  // after the loop then fails when a variant has no case in the list. The index is also passed to
  // request_name as a discriminant, which relies on the variant and the wire union having the same
  // order.
  std::set<size_t> seen;
  for (auto& c : cases) {
    auto got = request_round_trip(c);
    ASSERT_OK(got) << request_name(uint16_t(c.index()));
    EXPECT_EQ(*got, c) << request_name(uint16_t(c.index()));
    seen.insert(c.index());
  }
  EXPECT_EQ(seen.size(), kRequestVariants);
}

TEST(RequestTest, ShortDataSectionsReadAsZero) {
  {
    RawStruct raw(1, 0);  // attach of one data word: tag and discriminant, no session
    raw.set16(2, 2);
    // Only the low byte of the tag is written; its other bytes stay zero, so it reads as 7. The
    // session id would lie in the second word and reads as 0.
    raw.s.getDataSection()[4] = kj::byte(7);
    auto r = read_request(raw.as<wire::Request>());
    ASSERT_OK(r);
    EXPECT_EQ(*r, Request(req::Attach{0, 7}));
  }
  {
    RawStruct raw(0, 0);  // nothing at all: hello with defaults
    // Discriminant 0 is hello, and the missing auth struct also reads as discriminant 0, which is
    // a ticket exchange with an empty ticket. A hello without any auth is therefore not reported
    // as unknown.
    auto r = read_request(raw.as<wire::Request>());
    ASSERT_OK(r);
    EXPECT_EQ(*r, Request(req::Hello{0, auth::TicketExchange{}, {"", std::nullopt}}));
  }
}

TEST(RequestTest, RefusedValues) {
  // In a request the discriminant is at byte 2, and these three variants keep their access value
  // at byte 0. Discriminants 0 to 22 are in use, so 23 is the first unknown one.
  struct Case {
    const char* name;
    uint16_t which;
    size_t access_byte;
    uint16_t access;
    std::string error;
  } cases[] = {
      {"ticket access 2", 6, 0, 2, not_in_schema_text(2)},
      {"enrollSshKey access 7", 9, 0, 7, not_in_schema_text(7)},
      {"sshEnrollTicket access 2", 10, 0, 2, not_in_schema_text(2)},
      {"discriminant 23", 23, 0, 0, not_in_schema_text(23)},
  };
  for (auto& c : cases) {
    RawStruct raw(2, 3);
    raw.set16(2, c.which).set16(c.access_byte, c.access);
    auto r = read_request(raw.as<wire::Request>());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    // request_which gives the raw discriminant even for a request that read_request refuses,
    // including one that has no variant.
    EXPECT_EQ(request_which(raw.as<wire::Request>()), c.which);
  }
  // The same layout with access value 1 is accepted, which shows that the refusals above come from
  // the values and not from the way the struct was built.
  RawStruct ro(2, 3);
  ro.set16(2, 6).set16(0, 1);
  auto ok = read_request(ro.as<wire::Request>());
  ASSERT_OK(ok);
  EXPECT_EQ(std::get<req::Ticket>(*ok).access, AccessMode::ReadOnly);
}

TEST(RequestTest, UnknownAuthMethodIsReadWithItsValue) {
  OutMessage m;
  auto hello = m.initRoot<wire::Request>().initHello();
  hello.setProtocol(2);
  // Auth methods are the exception to the refusal of unknown discriminants: the hello still
  // decodes, and the number 5 is kept in auth::Unknown.
  set_raw16(hello.initAuth(), 0, 5);
  auto r = read_request(m.getRoot<wire::Request>().asReader());
  ASSERT_OK(r);
  EXPECT_EQ(std::get<req::Hello>(*r).auth, Auth(auth::Unknown{5}));
}

TEST(RequestTest, InvalidUtf8InATextIsADecodingError) {
  OutMessage m;
  // The Cap'n Proto setters store text without checking it, so the check has to happen on reading.
  // The byte 0xff never occurs in valid UTF-8.
  m.initRoot<wire::Request>().initRenameSession().setTitle("bad \xff");
  EXPECT_FALSE(read_request(m.getRoot<wire::Request>().asReader()).ok());
  OutMessage list;
  auto cmd = list.initRoot<wire::Request>().initNewSession().initCommand(2);
  cmd.set(0, "ok");
  // 0xc3 starts a two-byte sequence and nothing follows it, so this element is cut short. One bad
  // element makes the whole request fail, although the first one is good.
  cmd.set(1, "\xc3");
  EXPECT_FALSE(read_request(list.getRoot<wire::Request>().asReader()).ok());
  // A bad field after good ones: what was already read is released (the
  // sanitizer build sees a leak otherwise).
  OutMessage late;
  auto ns = late.initRoot<wire::Request>().initNewSession();
  ns.initCommand(1).set(0, "sh");
  ns.setCwd("\xff");
  EXPECT_FALSE(read_request(late.getRoot<wire::Request>().asReader()).ok());
  OutMessage cert;
  auto c = cert.initRoot<wire::Reply>().initSshCert();
  c.setEndpointId("e");
  c.setSshConfig("\xc3");
  EXPECT_FALSE(read_reply(cert.getRoot<wire::Reply>().asReader()).ok());
}

TEST(RequestTest, NamesByDiscriminant) {
  EXPECT_EQ(request_name(0), "hello");
  EXPECT_EQ(request_name(11), "issuePasskeyCert");
  EXPECT_EQ(request_name(22), "pipeClose");
  EXPECT_EQ(request_name(23), "unknown");
  EXPECT_EQ(fmt::format("{}", AccessMode::ReadOnly), "ReadOnly");
  EXPECT_EQ(fmt::format("{}", AccessMode::ReadWrite), "ReadWrite");
}

TEST(RequestTest, RelayDestination) {
  struct Case {
    std::string host;
    uint16_t port;
    bool want;
  } cases[] = {
      {"api.github.com", 443, true},   {"API.GitHub.Com", 443, true}, {"api.github.com", 80, false},
      {"api.github.com.", 443, false}, {"xapi.github.com", 443, false}, {"", 443, false},
      {" api.github.com", 443, false},
  };
  // Letter case is ignored, but otherwise the whole host name and port 443 have to match. A
  // trailing dot, a longer name that merely ends the same way, and a leading space are all
  // refused.
  for (auto& c : cases) EXPECT_EQ(is_relay_destination(c.host, c.port), c.want) << c.host << ":" << c.port;
}

// ---------------------------------------------------------------- replies

TEST(ReplyTest, EveryVariantRoundTrips) {
  ApprovalInfo ai{1, 2, 3, 1'700'000'000'000, "worker", "main"};
  SshCert cert{77, AccessMode::ReadOnly, 1'800'000'000, std::string(64, 'a'), "host", "me@laptop",
               "ssh-ed25519-cert-v01@openssh.com AAAA", "@cert-authority * ssh-ed25519 AAAA", "Host x\n"};
  // As with the requests, each reply must equal itself after the round trip. The two helloOk cases
  // cover the credential and the list in the info both absent and present, and the lists of
  // sessions and approvals appear empty as well as filled.
  std::vector<Reply> cases = {
      rep::HelloOk{5, AccessMode::ReadWrite, 2, true, {"0.0.1", "box", std::nullopt}, {full_info()}, std::nullopt, 0},
      rep::HelloOk{6, AccessMode::ReadOnly, 2, true, {"0.0.1", "box", std::vector<std::string>{"a"}}, {},
                   Bytes{1, 2, 3}, 1'800'000'000},
      rep::Rejected{"first frame was not hello"},
      rep::Sessions{{}},
      rep::Sessions{{full_info(), SessionInfo{2, "b", "", {}, 0, 0, 0, {}, {}, {}, {}, {}}}},
      rep::SessionEventReply{3, event::Bell{}},
      rep::SessionCreated{full_info()},
      rep::Error{ErrorCode::NotFound, "no session 9"},
      rep::Error{ErrorCode::Failed, "this daemon does not sandbox sessions (that is wendlark)"},
      rep::Ticket{"marrowquillabc"},
      rep::ControlModeOk{},
      rep::SshCertReply{cert},
      rep::SshEnrollCommand{"scp ...", "box", 123},
      rep::PasskeyCert{{9, 9}, 456},
      rep::Pong{UINT64_MAX},
      rep::AttachInlineOk{},
      rep::ApprovalRequested{ai},
      rep::ApprovalResolved{1, false, "timeout"},
      rep::ApprovalResolved{1, true, ""},
      rep::Approvals{{ai, ai}},
      rep::Approvals{{}},
      rep::JoinGranted{4},
      rep::GithubLoginRequested{1, "https://example.com/device", "ABCD-1234"},
      rep::GithubLoginResolved{false, ""},
      rep::UpgradeStarting{"0.0.1", "0.0.2"},
      rep::PipeOpened{3},
      rep::PipeData{3, Bytes(1000, 0xEE)},
      rep::PipeClosed{3, std::nullopt},
      rep::PipeClosed{3, "read-only"},
  };
  std::set<size_t> seen;
  for (auto& c : cases) {
    auto got = reply_round_trip(c);
    ASSERT_OK(got) << reply_name(uint16_t(c.index()));
    EXPECT_EQ(*got, c) << reply_name(uint16_t(c.index()));
    seen.insert(c.index());
  }
  EXPECT_EQ(seen.size(), kReplyVariants);
}

TEST(ReplyTest, HelloOkWithoutCredentialHasANullPointer) {
  OutMessage m;
  // The builder is inspected without reading it back, since a reader could turn a null pointer and
  // an empty value into the same result. The info carries a separate flag next to its list, and
  // with no list the flag is false and the pointer stays null.
  auto b = m.initRoot<wire::Reply>();
  write_reply(rep::HelloOk{1, AccessMode::ReadWrite, 2, true, {"0.0.1", "h", std::nullopt}, {}, std::nullopt, 0}, b);
  auto g = b.getHelloOk();
  EXPECT_FALSE(g.hasCredential());
  EXPECT_EQ(g.getCredentialExpires(), 0u);
  EXPECT_TRUE(g.getFlag());
  EXPECT_TRUE(g.hasSessions());  // an empty list, not null
  EXPECT_FALSE(g.getInfo().getHasList());
  EXPECT_FALSE(g.getInfo().hasList());
}

TEST(ReplyTest, EmptySessionsReplyIsAnEmptyListNotNull) {
  OutMessage m;
  auto b = m.initRoot<wire::Reply>();
  write_reply(rep::Sessions{}, b);
  EXPECT_TRUE(b.hasSessions());
  EXPECT_EQ(b.getSessions().size(), 0u);
}

TEST(ReplyTest, RefusedValues) {
  struct Case {
    const char* name;
    // Each function receives a fresh reply and plants one unknown value in it. Byte 12 is the
    // discriminant of the reply itself, while byte 8 holds the enum of the variant being built.
    std::function<void(wire::Reply::Builder)> build;
    std::string error;
  } cases[] = {
      {"error code 4", [](wire::Reply::Builder b) { set_raw16(b.initError(), 8, 4); }, not_in_schema_text(4)},
      {"discriminant 23", [](wire::Reply::Builder b) { set_raw16(b, 12, 23); }, not_in_schema_text(23)},
      {"helloOk access 2", [](wire::Reply::Builder b) { set_raw16(b.initHelloOk(), 8, 2); }, not_in_schema_text(2)},
      {"ssh cert role 2", [](wire::Reply::Builder b) { set_raw16(b.initSshCert(), 8, 2); }, not_in_schema_text(2)},
      {"approval kind 1", [](wire::Reply::Builder b) { set_raw16(b.initApprovalRequested(), 8, 1); },
       not_in_schema_text(1)},
      {"second approval kind 3",
       [](wire::Reply::Builder b) {
         // The first approval keeps its valid default kind, so the error has to come from the
         // second element.
         auto l = b.initApprovals(2);
         set_raw16(l[1], 8, 3);
       },
       not_in_schema_text(3)},
  };
  for (auto& c : cases) {
    OutMessage m;
    c.build(m.initRoot<wire::Reply>());
    auto r = read_reply(m.getRoot<wire::Reply>().asReader());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The event reader refuses a bad error code too, rather than showing it.
  OutMessage m;
  set_raw16(m.initRoot<wire::Reply>().initError(), 8, 4);
  EXPECT_FALSE(read_event_reply(m.getRoot<wire::Reply>().asReader()).ok());
}

TEST(ReplyTest, EventRepliesAndOthers) {
  // These are the reply kinds that also count as viewer events. They are written by
  // write_event_reply into an ordinary Reply and have to come back equal.
  std::vector<ViewerEvent> events = {
      rep::ApprovalRequested{{1, 2, 3, 4, "a", "b"}}, rep::ApprovalResolved{1, true, "cli"},
      rep::Approvals{}, rep::GithubLoginRequested{1, "u", "c"}, rep::GithubLoginResolved{false, ""},
      rep::JoinGranted{2}, rep::Error{ErrorCode::Refused, "read-only"}, rep::PipeOpened{1},
      rep::PipeData{1, {1}}, rep::PipeClosed{1, std::nullopt},
  };
  for (auto& e : events) {
    OutMessage m;
    write_event_reply(e, m.initRoot<wire::Reply>());
    auto got = read_event_reply(m.getRoot<wire::Reply>().asReader());
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, e);
  }
  // A valid reply that is not an event gives an empty optional rather than an error, so a caller
  // can tell "not for me" from a reply that could not be decoded.
  for (Reply r : {Reply(rep::Pong{1}), Reply(rep::Sessions{}), Reply(rep::UpgradeStarting{"a", "b"}),
                  Reply(rep::ControlModeOk{})}) {
    OutMessage m;
    write_reply(r, m.initRoot<wire::Reply>());
    auto got = read_event_reply(m.getRoot<wire::Reply>().asReader());
    ASSERT_OK(got);
    EXPECT_FALSE(got->has_value()) << reply_name(uint16_t(r.index()));
  }
}

TEST(ReplyTest, ShortReplyReadsAsHelloOk) {
  RawStruct raw(1, 0);
  // The single word holds the viewer id. The discriminant at byte 12 lies past the end and reads
  // as 0, which is helloOk, and the missing credential pointer reads as absent.
  raw.set64(0, 12);
  auto r = read_reply(raw.as<wire::Reply>());
  ASSERT_OK(r);
  auto& h = std::get<rep::HelloOk>(*r);
  EXPECT_EQ(h.viewer_id, 12u);
  EXPECT_FALSE(h.flag);
  EXPECT_FALSE(h.credential);
}

// A reply frame laid out word by word as a hostile peer would send it: a
// Reply of 3 data words and 3 pointers with discriminant `which`, whose
// pointer `slot` is a list pointer of element size code `elem_size` and
// count (elements, or words for a struct list) `count`, and whose list
// content (with a struct list's tag word) is `content`.
Bytes reply_frame_with_list(uint16_t which, unsigned slot, uint64_t elem_size, uint64_t count,
                            const std::vector<uint64_t>& content) {
  // Word 0 is the root pointer: offset 0, 3 data words in bits 32 to 47 and 3 pointers in bits 48
  // to 63. Words 1 to 3 are the data, and `which` in the upper half of word 2 lands at byte 8 + 4
  // = 12 of the struct. Words 4 to 6 are the pointers, so the list content starts at word 7.
  std::vector<uint64_t> words = {uint64_t{3} << 32 | uint64_t{3} << 48, 0, uint64_t{which} << 32, 0, 0, 0, 0};
  // For slot 0 the pointer is word 4 and ends where word 5 begins, two words before the content at
  // word 7, so the offset is 2. For slot 1 it is 1. `slot` must not exceed 2, or the subtraction
  // wraps around.
  uint64_t offset = 2 - slot;  // from the end of the pointer to the word after the struct
  // A list pointer has 1 in its two lowest bits, the offset in bits 2 to 31, the element size code
  // in bits 32 to 34 and the count from bit 35 up.
  words[4 + slot] = 1 | offset << 2 | elem_size << 32 | count << 35;
  words.insert(words.end(), content.begin(), content.end());
  Bytes frame;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) frame.push_back(uint8_t(v >> (8 * i)));
  };
  // The length prefix does not count its own 4 bytes. It covers the 8 bytes of the segment table,
  // which are the number of segments less one and the size of the segment in words, and then the
  // words themselves.
  put32(uint32_t(8 + 8 * words.size()));
  put32(0);  // one segment
  put32(uint32_t(words.size()));
  for (auto w : words)
    for (int i = 0; i < 8; ++i) frame.push_back(uint8_t(w >> (8 * i)));
  return frame;
}

Result<Reply> read_reply_frame(const Bytes& frame) {
  FrameDecoder d;
  d.feed(frame);
  auto m = d.next();
  // The frame itself must decode, so that a refusal seen by the tests comes from reading the
  // message and not from the framing.
  EXPECT_TRUE(m && m->ok());
  auto root = MQ_TRY(m->value()->root<wire::Reply>());
  return read_reply(root);
}

TEST(ReplyTest, ListsLongerThanTheirFrameAreRefused) {
  constexpr uint64_t kInlineComposite = 7, kVoid = 0, kByte = 2;
  // The tag word of a struct list of four million elements with no data and
  // no pointers: the whole list takes this one word.
  const uint64_t zero_size_tag = uint64_t{4'000'000} << 2;
  // Elements without data cost nothing on the wire, so a few bytes can claim millions of records
  // that the reader would have to build. The 64 elements of the byte list are all present, in 8
  // words, and are still refused, because one byte per element is less than the one word accepted
  // further down.
  struct Case {
    const char* name;
    Bytes frame;
    const char* error;
  } cases[] = {
      {"sessions", reply_frame_with_list(2, 0, kInlineComposite, 0, {zero_size_tag}),
       "a list of 4000000 elements of 0 bytes each claims more than its frame holds"},
      {"helloOk sessions", reply_frame_with_list(0, 1, kInlineComposite, 0, {zero_size_tag}),
       "a list of 4000000 elements of 0 bytes each claims more than its frame holds"},
      {"approvals", reply_frame_with_list(15, 0, kInlineComposite, 0, {zero_size_tag}),
       "a list of 4000000 elements of 0 bytes each claims more than its frame holds"},
      {"sessions as a void list", reply_frame_with_list(2, 0, kVoid, 4'000'000, {}),
       "a list of 4000000 elements of 0 bytes each claims more than its frame holds"},
      {"sessions as a byte list", reply_frame_with_list(2, 0, kByte, 64, std::vector<uint64_t>(8)),
       "a list of 64 elements of 1 bytes each claims more than its frame holds"},
  };
  // 4 bytes of length prefix, 8 of segment table, and 8 words of 8 bytes each: the seven fixed
  // words and the tag.
  EXPECT_EQ(cases[0].frame.size(), 76u);
  for (auto& c : cases) {
    auto r = read_reply_frame(c.frame);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }

  // Elements of one word, as short as a struct from a peer can usefully be,
  // are read as records with defaults.
  auto three = read_reply_frame(
      reply_frame_with_list(2, 0, kInlineComposite, 3, {3 << 2 | uint64_t{1} << 32, 5, 6, 7}));
  // The tag says 3 elements of one data word and no pointers, and the count of 3 in the list
  // pointer is the words after the tag. Each word is an id, so the last record has id 7 and
  // defaults elsewhere.
  ASSERT_OK(three);
  auto& sessions = std::get<rep::Sessions>(*three).sessions;
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[2].id, 7u);
}

TEST(ReplyTest, Names) {
  EXPECT_EQ(reply_name(0), "helloOk");
  EXPECT_EQ(reply_name(17), "githubLoginRequested");
  EXPECT_EQ(reply_name(22), "pipeClosed");
  EXPECT_EQ(reply_name(40), "unknown");
  EXPECT_EQ(error_code_name(ErrorCode::Invalid), "Invalid");
}

TEST(ReplyTest, EachErrorCodeGivesTheKindOfItsName) {
  // The pairs are matched by name, so a conversion that simply reuses the number would fail here
  // if the two enums were ordered differently.
  const std::pair<ErrorCode, ErrorKind> cases[] = {{ErrorCode::NotFound, ErrorKind::NotFound},
                                                   {ErrorCode::Refused, ErrorKind::Refused},
                                                   {ErrorCode::Invalid, ErrorKind::Invalid},
                                                   {ErrorCode::Failed, ErrorKind::Failed}};
  for (auto [code, kind] : cases) EXPECT_EQ(error_kind(code), kind) << error_code_name(code);
}

// --------------------------------------------------------- session stream

TEST(SessionStreamTest, FramesRoundTrip) {
  std::vector<StreamFrame> cases = {
      stream::Hello{4, 7, true, full_info()}, stream::Hello{4, 1, false, {}},
      stream::SnapshotBegin{1000, 200'000},   stream::SnapshotChunk{Bytes(10, 1)},
      stream::SnapshotEnd{{}},                stream::SnapshotEnd{{0x1b, '['}},
      stream::Output{1010, {'h', 'i'}},       stream::Resync{"fresh snapshot"},
      stream::Event{event::Resized{1, 2}},    stream::InputRefused{"session 1 is not reading its input"},
  };
  for (auto& c : cases) {
    auto got = through_frame<wire::SessionStreamFrame>(c, queue_stream_frame, read_stream_frame);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, c);
  }
  // The other direction of the stream has its own wire struct with its own writer and reader.
  // Resize appears with and without pixel sizes, since zero has to be kept as zero.
  std::vector<StreamInput> inputs = {stream::Input{{'l', 's', '\r'}}, stream::Resize{80, 24, 0, 0},
                                     stream::Resize{200, 60, 1600, 960}, stream::TakeControl{},
                                     stream::RequestSnapshot{}};
  for (auto& c : inputs) {
    auto got = through_frame<wire::SessionStreamInput>(c, queue_stream_input, read_stream_input);
    ASSERT_TRUE(got.ok() && got->has_value());
    EXPECT_EQ(**got, c);
  }
}

TEST(SessionStreamTest, UnknownAndShortMessages) {
  struct Case {
    uint16_t which;
    bool known;
  } inputs[] = {{3, false}, {4, true}, {9, false}, {2, true}};
  // On the stream an unknown kind is not an error: the read succeeds with an empty optional.
  // Discriminant 3 is unknown while 4 is known, so the reader cannot decide by comparing with a
  // highest value.
  for (auto c : inputs) {
    RawStruct raw(2, 1);
    raw.set16(0, c.which);
    auto r = read_stream_input(raw.as<wire::SessionStreamInput>());
    ASSERT_OK(r);
    EXPECT_EQ(r->has_value(), c.known) << c.which;
  }
  {
    RawStruct raw(3, 1);
    // A stream frame has its discriminant in the third data word, at byte 16, whereas a stream
    // input has it at byte 0.
    raw.set16(16, 8);
    auto r = read_stream_frame(raw.as<wire::SessionStreamFrame>());
    ASSERT_OK(r);
    EXPECT_FALSE(r->has_value());
  }
  {
    RawStruct raw(1, 0);  // resize whose pixel sizes and rows are cut off
    raw.set16(0, 1).set16(2, 90);
    auto r = read_stream_input(raw.as<wire::SessionStreamInput>());
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(**r, StreamInput(stream::Resize{90, 0, 0, 0}));
  }
  {
    RawStruct raw(2, 0);  // shorter than the discriminant: hello
    // Two words end at byte 15, just before the discriminant, so it reads as 0 and the first word
    // is taken as the session id of a hello.
    raw.set64(0, 5);
    auto r = read_stream_frame(raw.as<wire::SessionStreamFrame>());
    ASSERT_TRUE(r.ok() && r->has_value());
    EXPECT_EQ(std::get<stream::Hello>(**r).session_id, 5u);
  }
}

TEST(SessionStreamTest, SnapshotChunking) {
  // A chunk holds at most 65,536 bytes and only the last may be shorter: 200,000 is three full
  // chunks, 196,608 bytes, and a rest of 3,392. An exact multiple gets no empty chunk at the end,
  // and an empty snapshot has no chunk at all.
  struct Case {
    size_t len;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {}},
      {65'536, {65'536}},
      {65'537, {65'536, 1}},
      {200'000, {65'536, 65'536, 65'536, 3'392}},
  };
  for (auto& c : cases) {
    Bytes snap(c.len);
    // Neighbouring bytes differ, so a byte lost or doubled at a chunk border would shift the
    // pattern and show in the comparison.
    for (size_t i = 0; i < c.len; ++i) snap[i] = uint8_t(i * 31);
    Bytes pending = {0x1b};
    Bytes buf;
    ASSERT_OK(queue_snapshot(buf, 1000, snap, pending));
    FrameDecoder d;
    d.feed(buf);
    std::vector<StreamFrame> frames;
    while (auto r = d.next()) {
      ASSERT_TRUE(r->ok());
      auto root = r->value()->root<wire::SessionStreamFrame>();
      ASSERT_OK(root);
      auto f = read_stream_frame(*root);
      ASSERT_TRUE(f.ok() && f->has_value());
      frames.push_back(**f);
    }
    // The two extra frames are the begin, which announces the offset and the total length, and the
    // end, which carries the pending bytes. They are sent even when the snapshot is empty, and
    // they are why chunk i is found at frames[i + 1].
    ASSERT_EQ(frames.size(), c.chunks.size() + 2) << c.len;
    EXPECT_EQ(frames.front(), StreamFrame(stream::SnapshotBegin{1000, c.len}));
    Bytes joined;
    for (size_t i = 0; i < c.chunks.size(); ++i) {
      auto& chunk = std::get<stream::SnapshotChunk>(frames[i + 1]).data;
      EXPECT_EQ(chunk.size(), c.chunks[i]);
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, snap);
    EXPECT_EQ(frames.back(), StreamFrame(stream::SnapshotEnd{pending}));
  }
}

TEST(SessionStreamTest, OversizedOutputIsRefusedAndNothingIsQueued) {
  // The buffer starts with bytes from before the call, so the test sees both that nothing was
  // added and that nothing already queued was lost.
  Bytes buf = {1, 2, 3};
  // The payload alone is as large as the frame limit, so the message around it pushes the frame
  // over.
  auto s = queue_stream_frame(buf, stream::Output{0, Bytes(kMaxFrameBytes, 0)});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
  // The begin frame and the 10-byte chunk fit; only the end frame with its pending bytes is too
  // large. The buffer must still be unchanged, so a failure at the last frame may not leave the
  // earlier ones queued.
  auto p = queue_snapshot(buf, 0, Bytes(10, 0), Bytes(kMaxFrameBytes, 0));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(buf, (Bytes{1, 2, 3}));
}

}  // namespace
}  // namespace mq

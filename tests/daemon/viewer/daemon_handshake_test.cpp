// The viewer handshake against a real daemon: the protocol check, the first
// frame, and every way of being let in or refused, on the control socket and
// over the peer-to-peer endpoint.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <regex>

#include <gtest/gtest.h>

#include "tests/support/base64url.hpp"

#include "proto/ticket.hpp"
#include "proto/token.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

using Clock = std::chrono::steady_clock;


// A P-256 passkey that signs WebAuthn assertions as an authenticator does.
class Passkey {
 public:
  Passkey() : key_(EVP_EC_gen("P-256")) {
    // With a null `der`, i2d_PUBKEY allocates the buffer itself, so it is copied into spki_ and
    // then released with OPENSSL_free. The bytes are the DER SubjectPublicKeyInfo, the form in
    // which the key goes into both the certificate request and the assertion.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_, &der);
    spki_.assign(der, der + n);
    OPENSSL_free(der);
  }
  ~Passkey() { EVP_PKEY_free(key_); }
  const Bytes& public_key() const { return spki_; }

  // An assertion over a fresh challenge (its first 8 bytes the time, as the
  // daemon's clock check expects), carrying `certificate`.
  PasskeyAssertion sign(const Bytes& certificate) const {
    PasskeyAssertion a;
    // The COSE number for ES256, ECDSA with SHA-256. It has to agree with the P-256 key, with the
    // digest used below and with the -7 that passkey_cert sends.
    a.alg = -7;
    a.certificate = certificate;
    a.public_key = spki_;
    Bytes challenge(32);
    uint64_t now = uint64_t(unix_now());
    // Big-endian, highest byte first: i = 0 shifts by 56 and i = 7 by 0, so 1,700,000,000
    // (0x6553F100) becomes 00 00 00 00 65 53 F1 00.
    for (int i = 0; i < 8; ++i) challenge[size_t(i)] = uint8_t(now >> (56 - 8 * i));
    // The other 24 bytes vary, so assertions signed within the same second still carry different
    // challenges and are not taken for replays of each other.
    for (size_t i = 8; i < challenge.size(); ++i) challenge[i] = uint8_t(std::rand());
    std::string client = R"({"type":"webauthn.get","challenge":")" + base64url(challenge) +
                         R"(","origin":"http://localhost"})";
    a.client_data_json.assign(client.begin(), client.end());
    // WebAuthn's authenticator data is a 32-byte hash of the relying party id, one flags byte and
    // a four-byte big-endian counter: 32 + 1 + 4 = 37 bytes. The hash is filler here and the
    // counter is 7.
    a.authenticator_data.assign(32, 0x5a);
    a.authenticator_data.insert(a.authenticator_data.end(), {0x01, 0, 0, 0, 7});  // user present
    Bytes message = a.authenticator_data;
    // What gets signed is the authenticator data followed by the SHA-256 of the client data. The
    // 37 bytes grow to 69 and the digest is written at offset 37, so that offset must change with
    // the length of the authenticator data.
    message.resize(message.size() + 32);
    unsigned len = 32;
    EVP_Digest(a.client_data_json.data(), a.client_data_json.size(), message.data() + 37, &len, EVP_sha256(),
               nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t sig_len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    // The first call has no output buffer and only reports the largest possible size. The second
    // writes the signature and sets sig_len to its real length, which varies for DER-encoded
    // ECDSA, hence the second resize.
    EVP_DigestSign(ctx, nullptr, &sig_len, message.data(), message.size());
    a.signature.resize(sig_len);
    EVP_DigestSign(ctx, a.signature.data(), &sig_len, message.data(), message.size());
    a.signature.resize(sig_len);
    EVP_MD_CTX_free(ctx);
    return a;
  }

 private:
  // Owned by this object and freed in the destructor; a Passkey is used in place and not copied,
  // since a copy would hold the same pointer.
  EVP_PKEY* key_;
  Bytes spki_;
};

// What /etc/hostname says, trimmed, or "localhost" when it says nothing.
std::string host_name() {
  std::string h = read_file("/etc/hostname");
  // Once a non-blank character is found, the search from the end must find one too, so only this
  // result needs a check. For "  box\n" first is 2, the last is 4, and the length is 4 - 2 + 1 =
  // 3.
  auto first = h.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "localhost";
  return h.substr(first, h.find_last_not_of(" \t\r\n") - first + 1);
}

// One daemon serves the whole suite, started before the first test and stopped after the last. Its
// log and its viewer ids therefore carry over from test to test: compare ids with earlier ones,
// not with fixed values, and give log lines a label or id that tells them apart.
class Handshake : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { env_ = std::make_unique<DaemonEnv>(); }
  static void TearDownTestSuite() { env_.reset(); }
  static DaemonEnv& env() { return *env_; }

  // The endpoint refuses `hello`: the reason, then the connection closed
  // with code 1 and "rejected: {reason}".
  static void expect_endpoint_rejection(viewer::Connection& c, const Request& hello, const std::string& reason) {
    // The order matters: the reply is read first, then the end of the stream, which next() gives
    // as a success holding no value, and last the close. A failed ASSERT leaves only this helper,
    // and the calling test runs on.
    auto r = c.call(hello);
    ASSERT_OK(r);
    EXPECT_EQ(viewer::describe(*r), viewer::describe(rep::Rejected{reason}));
    auto end = c.next();
    ASSERT_OK(end);
    EXPECT_FALSE(end->has_value()) << "the control stream goes on after the rejection";
    auto closed = c.closed(kGuard);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->kind, p2p::CloseInfo::Kind::Application) << closed->to_string();
    EXPECT_EQ(closed->code, 1u);
    EXPECT_EQ(closed->reason, "rejected: " + reason);
  }

  // A passkey certificate for `key`, issued over the control socket.
  static Bytes passkey_cert(const Bytes& key, viewer::Connection& c) {
    // The checks are EXPECTs because gtest's ASSERT macros need a function returning void. On
    // failure the caller gets empty bytes and the test is already marked failed.
    auto r = c.call(req::IssuePasskeyCert{key, -7});
    EXPECT_OK(r);
    auto* cert = r.ok() ? std::get_if<rep::PasskeyCert>(&*r) : nullptr;
    EXPECT_NE(cert, nullptr) << (r.ok() ? viewer::describe(*r) : r.error().to_string());
    return cert ? cert->certificate : Bytes{};
  }

  static inline std::unique_ptr<DaemonEnv> env_;
};

// Versions 1 and 3 lie on either side of the one supported, so both a too old and a too new client
// are covered. The pause is measured on the endpoint only.
TEST_F(Handshake, AProtocolOtherThanTwoIsRejectedAfterAPause) {
  for (uint16_t protocol : {uint16_t(1), uint16_t(3)}) {
    SCOPED_TRACE(protocol);
    auto reason = fmt::format("protocol {} unsupported, want 2..=2", protocol);
    auto local = viewer::Connection::open_socket(env().daemon().socket_path());
    ASSERT_OK(local);
    auto r = (*local)->call(viewer::hello(auth::Local{}, "", protocol));
    ASSERT_OK(r);
    EXPECT_EQ(viewer::describe(*r), viewer::describe(rep::Rejected{reason}));
    auto end = (*local)->next();
    ASSERT_OK(end);
    EXPECT_FALSE(end->has_value());

    auto remote = env().dial(env().mint_ticket());
    // Taken after dialling, so setting up the connection does not count towards the 140 ms; the
    // span covers the hello, the reply and the close.
    auto start = Clock::now();
    expect_endpoint_rejection(*remote, viewer::hello(auth::TicketExchange{remote->ticket_token()}, "", protocol),
                              reason);
    // The reply is given time to arrive before the connection goes.
    EXPECT_GE(Clock::now() - start, 140ms);
  }
  EXPECT_TRUE(env().daemon().wait_log("viewer local: closed: rejected: protocol 1 unsupported, want 2..=2"))
      << env().daemon().log();
}

TEST_F(Handshake, TheFirstFrameMustBeAHelloWithinTheFrameLimit) {
  // The length is little-endian: 01 00 10 00 reads as 0x00100001, one more than the limit of
  // 0x00100000.
  Bytes oversized = {0x01, 0x00, 0x10, 0x00};  // 1,048,577 bytes announced
  // Only 64 bytes of body follow, far fewer than announced, so the daemon has to refuse on the
  // length alone without waiting for the rest.
  oversized.resize(4 + 64);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string log;
  } cases[] = {
      {"ping first", viewer::encode(req::Ping{5}), "viewer local: closed: first frame was not hello"},
      {"oversized", oversized, "viewer local: closed: frame of 1048577 bytes exceeds the 1048576 byte limit"},
      {"nothing", {}, "viewer local: closed: closed before hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = viewer::Connection::open_socket(env().daemon().socket_path());
    ASSERT_OK(conn);
    // The case without bytes ends the sending side at once, which gives the daemon an end of
    // stream where the hello should be.
    if (c.bytes.empty())
      (*conn)->finish();
    else
      ASSERT_OK((*conn)->send_raw(c.bytes));
    // A success without a value: the stream just ends, with no Rejected frame, unlike a hello that
    // was read and then refused.
    auto r = (*conn)->next();
    ASSERT_OK(r);
    EXPECT_FALSE(r->has_value()) << viewer::describe(**r);
    EXPECT_TRUE(env().daemon().wait_log(c.log)) << env().daemon().log();
  }
  // Over the endpoint such an end is not a rejection: code 0, "bye".
  auto remote = env().dial();
  ASSERT_OK(remote->send(req::Ping{5}));
  auto closed = remote->closed(kGuard);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->code, 0u) << closed->to_string();
  EXPECT_EQ(closed->reason, "bye");
}

TEST_F(Handshake, AnyHelloOnTheControlSocketIsReadWrite) {
  // Made-up tokens, empty ones and an unknown method all get in here, so the socket itself grants
  // the access. The next test sends Local and Unknown{9} over the endpoint, where both are
  // refused.
  const Auth auths[] = {auth::TicketExchange{{1, 2, 3}}, auth::Credential{{4}}, auth::TicketOnce{},
                        auth::Passkey{},  auth::Local{},           auth::Unknown{9}};
  uint64_t last_id = 0;
  for (const auto& a : auths) {
    SCOPED_TRACE(a.index());
    auto c = viewer::Connection::open_socket(env().daemon().socket_path());
    ASSERT_OK(c);
    auto ok = (*c)->say_hello(viewer::hello(a));
    ASSERT_OK(ok);
    EXPECT_EQ(ok->access, AccessMode::ReadWrite);
    EXPECT_EQ(ok->protocol, 2);
    EXPECT_TRUE(ok->flag);
    EXPECT_EQ(ok->info.version, "0.0.1");
    EXPECT_EQ(ok->info.hostname, host_name());
    EXPECT_FALSE(ok->info.list.has_value());
    EXPECT_FALSE(ok->credential.has_value());
    EXPECT_EQ(ok->credential_expires, 0u);
    // Strictly greater, so ids rise from one connection to the next, and the first is above 0.
    EXPECT_GT(ok->viewer_id, last_id);
    last_id = ok->viewer_id;
    EXPECT_TRUE(env().daemon().wait_log(
        fmt::format("viewer local (viewer-probe 0.0.1) authenticated as ReadWrite, id {}", ok->viewer_id)))
        << env().daemon().log();
  }
}

TEST_F(Handshake, TheEndpointRefusesWhatDoesNotProveItself) {
  auto local = env().local();
  auto ticket_token = [&](AccessMode m = AccessMode::ReadWrite) {
    return ticket_from_string(env().mint_ticket(m)).value().token;
  };
  // A genuine token with its last bit flipped. It keeps its shape, so it fails as not issued here,
  // where the three bytes of the garbage case fail as malformed.
  Bytes forged = ticket_token();
  forged.back() ^= 0x01;
  // Only the public key is needed, so the key pair may go at once. The certificate is really
  // issued by this daemon and is refused for its kind alone.
  Bytes cert = passkey_cert(Passkey().public_key(), *local);
  struct Case {
    std::string name;
    Auth auth;
    std::string reason;
  } cases[] = {
      {"local", auth::Local{}, "local auth is only valid on the local socket"},
      {"unknown", auth::Unknown{9}, "unknown auth method 9"},
      {"forged ticket", auth::TicketExchange{forged}, "token not issued by this machine"},
      {"forged single-use ticket", auth::TicketOnce{forged}, "token not issued by this machine"},
      {"garbage credential", auth::Credential{{1, 2, 3}}, "credential rejected: malformed token"},
      {"ticket as credential", auth::Credential{ticket_token()}, "credential rejected: token not issued by this machine"},
      {"certificate as credential", auth::Credential{cert}, "credential rejected: wrong kind of token"},
  };
  // Each case dials anew, because a rejection closes the connection.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = env().dial();
    expect_endpoint_rejection(*remote, viewer::hello(c.auth), c.reason);
  }
}

TEST_F(Handshake, ATicketIsExchangedForACredentialThatLetsTheViewerInAgain) {
  struct Case {
    AccessMode mode;
    std::string label;
    std::string name;  // the display name the log shows
  } cases[] = {
      {AccessMode::ReadWrite, "laptop", "laptop"},
      {AccessMode::ReadOnly, " \t ", "viewer-probe 0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto remote = env().dial(env().mint_ticket(c.mode));
    auto ok = remote->say_hello(viewer::hello(auth::TicketExchange{remote->ticket_token()}, c.label));
    ASSERT_OK(ok);
    EXPECT_EQ(ok->access, c.mode);
    ASSERT_TRUE(ok->credential.has_value());
    // 604,800 seconds is 7 × 24 × 3,600, seven days; the 60 allows for the time between the
    // daemon's clock reading and this one.
    EXPECT_NEAR(double(ok->credential_expires), double(unix_now() + 604'800), 60);
    EXPECT_TRUE(env().daemon().wait_log(fmt::format("ticket exchanged for a credential ({})", c.name)))
        << env().daemon().log();
    // Endpoint viewers are named by their endpoint id.
    std::regex authenticated(fmt::format(R"(viewer [0-9a-f]{{64}} \(viewer-probe 0\.0\.1\) authenticated as {}, id {})",
                                         access_mode_name(c.mode), ok->viewer_id));
    // The pattern accepts any 64 hex digits as the endpoint id, while the viewer id ties the line
    // to this connection. The doubled braces in the format string come out as {64}.
    EXPECT_TRUE(eventually([&] { return std::regex_search(env().daemon().log(), authenticated); }))
        << env().daemon().log();

    auto again = env().dial();
    // The credential carries the access of the ticket it came from. Using it brings no new one and
    // leaves the expiry as it was, so coming back does not prolong it.
    auto ok2 = again->say_hello(viewer::hello(auth::Credential{*ok->credential}));
    ASSERT_OK(ok2);
    EXPECT_EQ(ok2->access, c.mode);
    EXPECT_FALSE(ok2->credential.has_value());
    EXPECT_EQ(ok2->credential_expires, ok->credential_expires);
    EXPECT_GT(ok2->viewer_id, ok->viewer_id);

    // A viewer that leaves normally sees "bye".
    again->finish();
    auto closed = again->closed(kGuard);
    ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->code, 0u) << closed->to_string();
    EXPECT_EQ(closed->reason, "bye");
  }
}

TEST_F(Handshake, ASingleUseTicketLetsInOnceWithoutACredential) {
  // Kept as text so that two connections can present the same token; minting again for the second
  // would not test reuse.
  auto ticket = env().mint_ticket();
  auto first = env().dial(ticket);
  auto ok = first->say_hello(viewer::hello(auth::TicketOnce{first->ticket_token()}, "once"));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->access, AccessMode::ReadWrite);
  EXPECT_FALSE(ok->credential.has_value());
  EXPECT_EQ(ok->credential_expires, 0u);
  EXPECT_TRUE(env().daemon().wait_log("ticket used once (once)")) << env().daemon().log();

  auto second = env().dial(ticket);
  expect_endpoint_rejection(*second, viewer::hello(auth::TicketOnce{second->ticket_token()}), kTicketUsedText);
}

TEST_F(Handshake, ATicketUsedOnceCannotBeExchangedNorAnExchangedOneUsedOnce) {
  struct Case {
    const char* name;
    bool once_first;
  };
  for (const Case& c : {Case{"once, then exchange", true}, Case{"exchange, then once", false}}) {
    SCOPED_TRACE(c.name);
    auto ticket = env().mint_ticket();
    auto first = env().dial(ticket);
    auto token = first->ticket_token();
    // Both arms are converted to Auth because the two methods are different types. The second
    // viewer presents the same token by the opposite method, which shows that its use is recorded
    // for the token and not per method.
    auto present = [&](bool once) { return once ? Auth(auth::TicketOnce{token}) : Auth(auth::TicketExchange{token}); };
    auto ok = first->say_hello(viewer::hello(present(c.once_first)));
    ASSERT_OK(ok);
    auto second = env().dial(ticket);
    expect_endpoint_rejection(*second, viewer::hello(present(!c.once_first)), kTicketUsedText);
  }
}

// What a client calls itself and its label reach the log with their escapes
// written out: a foreground daemon's log is someone's terminal.
TEST_F(Handshake, AClientsNameAndLabelReachTheLogEscaped) {
  auto ticket = env().mint_ticket();
  auto remote = env().dial(ticket);
  // Built by hand since viewer::hello takes a label but no client name. In the expected lines the
  // escape byte appears as the two characters \e and the bell as the four characters \x07.
  req::Hello hello{kProtocolVersion, auth::TicketOnce{remote->ticket_token()},
                   ClientInfo{"probe\x1b]0;NAME\x07", std::string("label\x1b[2J\x1b]52;c;eA==\x07")}};
  auto ok = remote->say_hello(hello);
  ASSERT_OK(ok);
  ASSERT_TRUE(env().daemon().wait_log("ticket used once (label\\e[2J\\e]52;c;eA==\\x07)")) << env().daemon().log();
  ASSERT_TRUE(env().daemon().wait_log("(probe\\e]0;NAME\\x07) authenticated")) << env().daemon().log();
  // Read only after both lines have arrived, so the searches below cannot pass on a log that lacks
  // them. They cover the whole log, earlier tests included.
  auto log = env().daemon().log();
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x07'), std::string::npos);
}

TEST_F(Handshake, APasskeyAssertionLetsInOnceWithAFreshCredential) {
  Passkey key, other;
  auto local = env().local();
  Bytes cert = passkey_cert(key.public_key(), *local);
  auto ro = env().remote(AccessMode::ReadOnly);
  // Same key, but asked for over a read-only connection: the certificate takes on the access of
  // the viewer that requested it, not of the key.
  Bytes ro_cert = passkey_cert(key.public_key(), *ro);

  // Kept for the replay case below, which depends on this very assertion having been accepted
  // once.
  auto assertion = key.sign(cert);
  auto remote = env().dial();
  auto ok = remote->say_hello(viewer::hello(auth::Passkey{assertion}, "phone"));
  ASSERT_OK(ok);
  EXPECT_EQ(ok->access, AccessMode::ReadWrite);
  ASSERT_TRUE(ok->credential.has_value());
  EXPECT_NEAR(double(ok->credential_expires), double(unix_now() + 604'800), 60);
  EXPECT_TRUE(env().daemon().wait_log("passkey verified, credential refreshed (phone)")) << env().daemon().log();

  // The certificate a read-only viewer got lets the passkey in read-only.
  auto ro_again = env().dial();
  auto ro_ok = ro_again->say_hello(viewer::hello(auth::Passkey{key.sign(ro_cert)}));
  ASSERT_OK(ro_ok);
  EXPECT_EQ(ro_ok->access, AccessMode::ReadOnly);

  auto bad_signature = key.sign(cert);
  // The certificate and public key still match, so the check gets as far as the signature, made by
  // `other` over a different message. In wrong_key the assertion is consistent in itself, but its
  // certificate names another key.
  bad_signature.signature = other.sign(cert).signature;
  auto wrong_key = other.sign(cert);
  struct Case {
    std::string name;
    PasskeyAssertion assertion;
    std::string reason;
  } cases[] = {
      {"replayed", assertion, "passkey rejected: passkey assertion already used"},
      {"another key", wrong_key, "passkey rejected: passkey certificate is for a different key"},
      {"bad signature", bad_signature, "passkey rejected: passkey signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env().dial();
    expect_endpoint_rejection(*r, viewer::hello(auth::Passkey{c.assertion}), c.reason);
  }
}

TEST_F(Handshake, EmptyAndUndersizedDatagramsDoNotStopTheEndpoint) {
  auto text = env().mint_ticket();
  auto ticket = ticket_from_string(text);
  ASSERT_OK(ticket);
  // Without an address the loop would send nothing and the test would prove nothing.
  ASSERT_FALSE(ticket->direct_addresses.empty());
  for (const auto& a : ticket->direct_addresses) {
    if (a.v6) continue;
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(a.port);
    // The four address bytes are already in network order and are copied as they are; only the
    // port needs htons.
    std::memcpy(&sa.sin_addr, a.addr.data(), 4);
    const uint8_t one = 0xc0;
    // For UDP a length of 0 still sends a datagram, one with an empty payload, so both sizes reach
    // the daemon's socket.
    for (size_t n : {size_t(0), size_t(1)})
      ::sendto(fd, &one, n, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::close(fd);
  }
  // A viewer dialling after them still gets in.
  auto remote = viewer::Connection::open_ticket(text);
  ASSERT_OK(remote) << "\n" << env().daemon().log();
  auto ok = (*remote)->say_hello(viewer::hello(auth::TicketExchange{(*remote)->ticket_token()}));
  EXPECT_OK(ok);
  EXPECT_TRUE(env().daemon().child().running()) << env().daemon().log();
}

TEST_F(Handshake, ARequestSentWithTheHelloIsNotLost) {
  auto c = viewer::Connection::open_socket(env().daemon().socket_path());
  ASSERT_OK(c);
  Bytes both = viewer::encode(viewer::hello(auth::Local{}));
  Bytes ping = viewer::encode(req::Ping{42});
  // Both frames leave in one write, so the daemon may read the ping together with the hello and
  // must keep the bytes left over after it.
  both.insert(both.end(), ping.begin(), ping.end());
  ASSERT_OK((*c)->send_raw(both));
  auto first = (*c)->next();
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_TRUE(std::holds_alternative<rep::HelloOk>(**first)) << viewer::describe(**first);
  // The replies come in the order of the requests, HelloOk and then the pong with the number that
  // was sent.
  auto second = (*c)->next();
  ASSERT_TRUE(second.ok() && second->has_value());
  EXPECT_EQ(viewer::describe(**second), "pong 42");
}

}  // namespace
}  // namespace mq::testing

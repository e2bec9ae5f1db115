#pragma once
// The messages of the control stream (`Request`, `Reply`) and of a session
// stream (`StreamFrame` from the daemon, `StreamInput` from the viewer) as
// plain values, with one writer and one reader per union. In every variant
// type below the variant index is the wire discriminant.
//
// Writers queue a whole frame on a byte buffer (a FrameWriter's send buffer);
// they fail only when the message is over the frame limit, and then leave the
// buffer as it was. Readers apply the wire conventions: missing fields read
// as 0, empty texts as absent where a field is optional, and unknown enum
// values as the not-in-schema decoding error.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/branding.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"

namespace mq {

inline constexpr uint16_t kProtocolVersion = 2;
// The client name the command-line client sends in its hello.
inline constexpr std::string_view kCliClientName = "marrowquill-cli 0.0.1";

// ------------------------------------------------------------------ auth

struct PasskeyAssertion {
  int32_t alg = 0;
  Bytes certificate;
  Bytes public_key;
  Bytes authenticator_data;
  Bytes client_data_json;
  Bytes signature;
  bool operator==(const PasskeyAssertion&) const = default;
};

namespace auth {
struct TicketExchange {
  Bytes token;
  bool operator==(const TicketExchange&) const = default;
};
struct Credential {
  Bytes token;
  bool operator==(const Credential&) const = default;
};
struct TicketOnce {
  Bytes token;
  bool operator==(const TicketOnce&) const = default;
};
struct Passkey {
  PasskeyAssertion assertion;
  bool operator==(const Passkey&) const = default;
};
struct Local {
  bool operator==(const Local&) const = default;
};
// A discriminant this side does not know; the daemon refuses it with
// "unknown auth method {}". Never written.
struct Unknown {
  uint16_t which = 0;
  bool operator==(const Unknown&) const = default;
};
}  // namespace auth

using Auth = std::variant<auth::TicketExchange, auth::Credential, auth::TicketOnce, auth::Passkey, auth::Local,
                          auth::Unknown>;

struct ClientInfo {
  std::string name;
  std::optional<std::string> label;
  bool operator==(const ClientInfo&) const = default;
};

struct SpawnOptions {
  bool flag = false;
  std::optional<std::string> text0;
  std::optional<std::string> text1;
  std::vector<std::string> list;
  bool operator==(const SpawnOptions&) const = default;
};

// -------------------------------------------------------------- requests

namespace req {
#define MQ_WIRE_EQ(T) bool operator==(const T&) const = default
struct Hello {
  uint16_t protocol = kProtocolVersion;
  Auth auth = auth::Local{};
  ClientInfo client;
  MQ_WIRE_EQ(Hello);
};
struct ListSessions { MQ_WIRE_EQ(ListSessions); };
struct Attach { uint64_t session = 0; uint32_t attach_tag = 0; MQ_WIRE_EQ(Attach); };
struct Detach { uint64_t session = 0; MQ_WIRE_EQ(Detach); };
struct NewSession {
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::vector<std::string> command;
  std::optional<std::string> cwd;
  SpawnOptions options;
  MQ_WIRE_EQ(NewSession);
};
struct KillSession { uint64_t session = 0; MQ_WIRE_EQ(KillSession); };
struct Ticket { AccessMode access = AccessMode::ReadWrite; uint64_t ttl_secs = 0; MQ_WIRE_EQ(Ticket); };
struct RenameSession { uint64_t session = 0; std::string title; MQ_WIRE_EQ(RenameSession); };
struct ControlMode { std::string name; MQ_WIRE_EQ(ControlMode); };
struct EnrollSshKey {
  std::string public_key;
  std::string key_id;
  AccessMode access = AccessMode::ReadWrite;
  uint32_t ttl_days = 0;
  std::optional<std::string> relay;
  MQ_WIRE_EQ(EnrollSshKey);
};
struct SshEnrollTicket {
  AccessMode access = AccessMode::ReadWrite;
  uint64_t ttl_secs = 0;
  std::optional<std::string> relay;
  MQ_WIRE_EQ(SshEnrollTicket);
};
struct IssuePasskeyCert { Bytes public_key; int32_t alg = 0; MQ_WIRE_EQ(IssuePasskeyCert); };
struct Ping { uint64_t value = 0; MQ_WIRE_EQ(Ping); };
struct AttachInline { uint64_t session = 0; uint32_t attach_tag = 0; MQ_WIRE_EQ(AttachInline); };
struct JoinSession {
  uint64_t target = 0;
  std::vector<std::string> command;
  uint16_t cols = 0;
  uint16_t rows = 0;
  MQ_WIRE_EQ(JoinSession);
};
struct Approve { uint64_t id = 0; bool approved = false; MQ_WIRE_EQ(Approve); };
struct ListApprovals { MQ_WIRE_EQ(ListApprovals); };
struct NewSessionIn {
  uint64_t session = 0;
  uint16_t cols = 0;
  uint16_t rows = 0;
  std::vector<std::string> command;
  MQ_WIRE_EQ(NewSessionIn);
};
struct GithubStatus { MQ_WIRE_EQ(GithubStatus); };
struct Upgrade { std::string path; MQ_WIRE_EQ(Upgrade); };
struct PipeOpen { uint32_t pipe_id = 0; std::string host; uint16_t port = 0; MQ_WIRE_EQ(PipeOpen); };
struct PipeData { uint32_t pipe_id = 0; Bytes data; MQ_WIRE_EQ(PipeData); };
struct PipeClose { uint32_t pipe_id = 0; MQ_WIRE_EQ(PipeClose); };
}  // namespace req

using Request =
    std::variant<req::Hello, req::ListSessions, req::Attach, req::Detach, req::NewSession, req::KillSession,
                 req::Ticket, req::RenameSession, req::ControlMode, req::EnrollSshKey, req::SshEnrollTicket,
                 req::IssuePasskeyCert, req::Ping, req::AttachInline, req::JoinSession, req::Approve,
                 req::ListApprovals, req::NewSessionIn, req::GithubStatus, req::Upgrade, req::PipeOpen,
                 req::PipeData, req::PipeClose>;
inline constexpr size_t kRequestVariants = std::variant_size_v<Request>;

// "hello" ... "pipeClose"; "unknown" past the last discriminant.
std::string_view request_name(uint16_t which);
// The raw discriminant, also one this side does not know (the daemon answers
// those with "unsupported request {}").
uint16_t request_which(wire::Request::Reader r);

void write_request(const Request& request, wire::Request::Builder b);
// A discriminant above the last is the not-in-schema error.
Result<Request> read_request(wire::Request::Reader r);
Status queue_request(Bytes& out, const Request& request);

void write_spawn_options(const SpawnOptions& o, wire::SpawnOptions::Builder b);
Result<SpawnOptions> read_spawn_options(wire::SpawnOptions::Reader r);

// True exactly for the one host pipes may reach (ASCII case folded, nothing
// else normalised) on port 443.
bool is_relay_destination(std::string_view host, uint16_t port);
// The same test against another allowed host (written in lower case) and port.
bool is_relay_destination(std::string_view host, uint16_t port, std::string_view allowed_host,
                          uint16_t allowed_port);

// --------------------------------------------------------------- replies

enum class ErrorCode : uint16_t { NotFound = 0, Refused = 1, Invalid = 2, Failed = 3 };

struct HelloInfo {
  std::string version;
  std::string hostname;
  std::optional<std::vector<std::string>> list;  // written only when present
  MQ_WIRE_EQ(HelloInfo);
};

struct ApprovalInfo {
  uint64_t id = 0;
  uint64_t requester = 0;
  uint64_t target = 0;
  uint64_t created_unix_ms = 0;
  std::string requester_name;
  std::string target_name;
  MQ_WIRE_EQ(ApprovalInfo);
};

struct SshCert {
  uint64_t serial = 0;
  AccessMode role = AccessMode::ReadWrite;
  uint64_t expires_unix = 0;
  std::string endpoint_id;
  std::string hostname;
  std::string key_id;
  std::string certificate;
  std::string known_hosts;
  std::string ssh_config;
  MQ_WIRE_EQ(SshCert);
};

namespace rep {
struct HelloOk {
  uint64_t viewer_id = 0;
  AccessMode access = AccessMode::ReadWrite;
  uint16_t protocol = kProtocolVersion;
  bool flag = true;
  HelloInfo info;
  std::vector<SessionInfo> sessions;
  std::optional<Bytes> credential;  // null pointer when absent
  uint64_t credential_expires = 0;
  MQ_WIRE_EQ(HelloOk);
};
struct Rejected { std::string reason; MQ_WIRE_EQ(Rejected); };
struct Sessions { std::vector<SessionInfo> sessions; MQ_WIRE_EQ(Sessions); };
struct SessionEventReply { uint64_t session = 0; SessionEvent event; MQ_WIRE_EQ(SessionEventReply); };
struct SessionCreated { SessionInfo info; MQ_WIRE_EQ(SessionCreated); };
struct Error { ErrorCode code = ErrorCode::Failed; std::string message; MQ_WIRE_EQ(Error); };
struct Ticket { std::string ticket; MQ_WIRE_EQ(Ticket); };
struct ControlModeOk { MQ_WIRE_EQ(ControlModeOk); };
struct SshCertReply { SshCert cert; MQ_WIRE_EQ(SshCertReply); };
struct SshEnrollCommand {
  std::string command;
  std::string label;
  uint64_t expires = 0;
  MQ_WIRE_EQ(SshEnrollCommand);
};
struct PasskeyCert { Bytes certificate; uint64_t expires = 0; MQ_WIRE_EQ(PasskeyCert); };
struct Pong { uint64_t value = 0; MQ_WIRE_EQ(Pong); };
struct AttachInlineOk { MQ_WIRE_EQ(AttachInlineOk); };
struct ApprovalRequested { ApprovalInfo info; MQ_WIRE_EQ(ApprovalRequested); };
struct ApprovalResolved { uint64_t id = 0; bool approved = false; std::string by; MQ_WIRE_EQ(ApprovalResolved); };
struct Approvals { std::vector<ApprovalInfo> approvals; MQ_WIRE_EQ(Approvals); };
struct JoinGranted { uint64_t session = 0; MQ_WIRE_EQ(JoinGranted); };
struct GithubLoginRequested {
  uint64_t id = 0;
  std::string url;
  std::string code;
  MQ_WIRE_EQ(GithubLoginRequested);
};
struct GithubLoginResolved { bool ok = false; std::string message; MQ_WIRE_EQ(GithubLoginResolved); };
struct UpgradeStarting { std::string from; std::string to; MQ_WIRE_EQ(UpgradeStarting); };
struct PipeOpened { uint32_t pipe_id = 0; MQ_WIRE_EQ(PipeOpened); };
struct PipeData { uint32_t pipe_id = 0; Bytes data; MQ_WIRE_EQ(PipeData); };
struct PipeClosed { uint32_t pipe_id = 0; std::optional<std::string> error; MQ_WIRE_EQ(PipeClosed); };
}  // namespace rep

using Reply = std::variant<rep::HelloOk, rep::Rejected, rep::Sessions, rep::SessionEventReply, rep::SessionCreated,
                           rep::Error, rep::Ticket, rep::ControlModeOk, rep::SshCertReply, rep::SshEnrollCommand,
                           rep::PasskeyCert, rep::Pong, rep::AttachInlineOk, rep::ApprovalRequested,
                           rep::ApprovalResolved, rep::Approvals, rep::JoinGranted, rep::GithubLoginRequested,
                           rep::GithubLoginResolved, rep::UpgradeStarting, rep::PipeOpened, rep::PipeData,
                           rep::PipeClosed>;
inline constexpr size_t kReplyVariants = std::variant_size_v<Reply>;

// The replies the daemon's request loop sends from its event value while it
// waits for the next request, and that the client decodes as events.
using ViewerEvent =
    std::variant<rep::ApprovalRequested, rep::ApprovalResolved, rep::Approvals, rep::GithubLoginRequested,
                 rep::GithubLoginResolved, rep::JoinGranted, rep::Error, rep::PipeOpened, rep::PipeData,
                 rep::PipeClosed>;

// News a connection gets whenever it happens, between the answers to its
// requests: session events, and join and login requests and their outcomes.
bool is_event_reply(const Reply& reply);

// "helloOk" ... "pipeClosed"; "unknown" past the last discriminant.
std::string_view reply_name(uint16_t which);
std::string_view error_code_name(ErrorCode code);  // "NotFound", ...
// The kind an error reply's code gives the error that stands for it.
ErrorKind error_kind(ErrorCode code);

void write_reply(const Reply& reply, wire::Reply::Builder b);
// reply_which: the variant with its fields read, or the not-in-schema error.
Result<Reply> read_reply(wire::Reply::Reader r);
Status queue_reply(Bytes& out, const Reply& reply);

void write_event_reply(const ViewerEvent& ev, wire::Reply::Builder b);
Reply to_reply(const ViewerEvent& ev);
// The event, nothing for a reply that is not one, or the decoding error.
Result<std::optional<ViewerEvent>> read_event_reply(wire::Reply::Reader r);

void write_hello_info(const HelloInfo& info, wire::HelloInfo::Builder b);
Result<HelloInfo> read_hello_info(wire::HelloInfo::Reader r);
void write_approval_info(const ApprovalInfo& info, wire::ApprovalInfo::Builder b);
void write_approval_list(const std::vector<ApprovalInfo>& list, capnp::List<wire::ApprovalInfo>::Builder b);
Result<ApprovalInfo> read_approval_info(wire::ApprovalInfo::Reader r);
Result<std::vector<ApprovalInfo>> read_approval_list(capnp::List<wire::ApprovalInfo>::Reader list);
void write_ssh_cert(const SshCert& cert, wire::SshCert::Builder b);
Result<SshCert> read_ssh_cert(wire::SshCert::Reader r);

// ------------------------------------------------------- session streams

inline constexpr size_t kSnapshotChunkBytes = 65'536;

namespace stream {
struct Hello {
  uint64_t session_id = 0;
  uint32_t attach_tag = 0;
  bool controlling = false;
  SessionInfo info;
  MQ_WIRE_EQ(Hello);
};
struct SnapshotBegin { uint64_t offset = 0; uint64_t total_len = 0; MQ_WIRE_EQ(SnapshotBegin); };
struct SnapshotChunk { Bytes data; MQ_WIRE_EQ(SnapshotChunk); };
struct SnapshotEnd { Bytes pending; MQ_WIRE_EQ(SnapshotEnd); };
struct Output { uint64_t offset = 0; Bytes data; MQ_WIRE_EQ(Output); };
struct Resync { std::string reason; MQ_WIRE_EQ(Resync); };
struct Event { SessionEvent event; MQ_WIRE_EQ(Event); };
// The viewer's input was not taken: its program has not read what it was
// given. A viewer that does not know it ignores it.
struct InputRefused { std::string reason; MQ_WIRE_EQ(InputRefused); };

struct Input { Bytes data; MQ_WIRE_EQ(Input); };
struct Resize {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  MQ_WIRE_EQ(Resize);
};
struct TakeControl { MQ_WIRE_EQ(TakeControl); };
struct RequestSnapshot { MQ_WIRE_EQ(RequestSnapshot); };
#undef MQ_WIRE_EQ
}  // namespace stream

// Daemon to viewer; the index is the discriminant.
using StreamFrame = std::variant<stream::Hello, stream::SnapshotBegin, stream::SnapshotChunk, stream::SnapshotEnd,
                                 stream::Output, stream::Resync, stream::Event, stream::InputRefused>;
// Viewer to daemon. Discriminant 3 is reserved and has no value here; the
// wire discriminant of RequestSnapshot is 4.
using StreamInput = std::variant<stream::Input, stream::Resize, stream::TakeControl, stream::RequestSnapshot>;

void write_stream_frame(const StreamFrame& frame, wire::SessionStreamFrame::Builder b);
// Nothing for a discriminant above 7, which viewers ignore.
Result<std::optional<StreamFrame>> read_stream_frame(wire::SessionStreamFrame::Reader r);
Status queue_stream_frame(Bytes& out, const StreamFrame& frame);

void write_stream_input(const StreamInput& input, wire::SessionStreamInput::Builder b);
// Nothing for discriminant 3 or one above 4, which the daemon ignores.
Result<std::optional<StreamInput>> read_stream_input(wire::SessionStreamInput::Reader r);
Status queue_stream_input(Bytes& out, const StreamInput& input);

// Queues one snapshot: snapshotBegin, chunks of at most 65,536 bytes (none
// for an empty snapshot), then snapshotEnd with the pending bytes. On failure
// nothing is queued.
Status queue_snapshot(Bytes& out, uint64_t offset, std::span<const uint8_t> snapshot,
                      std::span<const uint8_t> pending);
// Its frames one at a time, for a snapshot sent while it is still read.
Status queue_snapshot_chunk(Bytes& out, std::span<const uint8_t> data);
Status queue_snapshot_end(Bytes& out, std::span<const uint8_t> pending);

}  // namespace mq

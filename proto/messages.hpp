#pragma once
// The messages of the control stream (`Request`, `Reply`) and of a session
// stream (`StreamFrame` from the daemon, `StreamInput` from the viewer) as
// plain values. The types and their converters are generated from the schema
// (proto/schema.capnp); in every variant type the variant index is the wire
// discriminant. This header adds the framing and what is not one message's
// shape: names, the events a connection is sent between its answers, and
// snapshots cut into chunks.
//
// Writers queue a whole frame on a byte buffer (a FrameWriter's send buffer);
// they fail only when the message is over the frame limit, and then leave the
// buffer as it was. Readers apply the wire conventions: missing fields read
// as 0, empty texts as absent where a field is optional, and unknown enum
// values as the not-in-schema decoding error.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/branding.hpp"
#include "proto/frame.hpp"
#include "proto/records.hpp"

namespace mq {

// The client name the command-line client sends in its hello.
inline constexpr std::string_view kCliClientName = "marrowquill-cli 0.0.1";

// -------------------------------------------------------------- requests

inline constexpr size_t kRequestVariants = std::variant_size_v<Request>;

// "hello" ... "pipeClose"; "unknown" past the last discriminant.
std::string_view request_name(uint16_t which);
// The raw discriminant, also one this side does not know (the daemon answers
// those with "unsupported request {}").
inline uint16_t request_which(wire::Request::Reader r) { return static_cast<uint16_t>(r.which()); }

inline void write_request(const Request& request, wire::Request::Builder b) { write_wire(request, b); }
// A discriminant above the last is the not-in-schema error.
inline Result<Request> read_request(wire::Request::Reader r) { return read_wire(r); }
Status queue_request(Bytes& out, const Request& request);

// True exactly for the one host pipes may reach (ASCII case folded, nothing
// else normalised) on port 443.
bool is_relay_destination(std::string_view host, uint16_t port);
// The same test against another allowed host (written in lower case) and port.
bool is_relay_destination(std::string_view host, uint16_t port, std::string_view allowed_host,
                          uint16_t allowed_port);

// --------------------------------------------------------------- replies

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
inline std::string_view error_code_name(ErrorCode code) { return enum_name(code); }  // "NotFound", ...
// The kind an error reply's code gives the error that stands for it.
ErrorKind error_kind(ErrorCode code);

inline void write_reply(const Reply& reply, wire::Reply::Builder b) { write_wire(reply, b); }
// reply_which: the variant with its fields read, or the not-in-schema error.
inline Result<Reply> read_reply(wire::Reply::Reader r) { return read_wire(r); }
Status queue_reply(Bytes& out, const Reply& reply);

void write_event_reply(const ViewerEvent& ev, wire::Reply::Builder b);
Reply to_reply(const ViewerEvent& ev);
// The event, nothing for a reply that is not one, or the decoding error.
Result<std::optional<ViewerEvent>> read_event_reply(wire::Reply::Reader r);

// ------------------------------------------------------- session streams

inline constexpr size_t kSnapshotChunkBytes = 65'536;

// Nothing for a discriminant above 7, which viewers ignore.
inline Result<std::optional<StreamFrame>> read_stream_frame(wire::SessionStreamFrame::Reader r) {
  return read_wire(r);
}
Status queue_stream_frame(Bytes& out, const StreamFrame& frame);

// Discriminant 3 is reserved and has no value here; the wire discriminant of
// RequestSnapshot is 4.
inline void write_stream_input(const StreamInput& input, wire::SessionStreamInput::Builder b) { write_wire(input, b); }
// Nothing for discriminant 3 or one above 4, which the daemon ignores.
inline Result<std::optional<StreamInput>> read_stream_input(wire::SessionStreamInput::Reader r) {
  return read_wire(r);
}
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

/*
 * Turns message values into frames at the end of a byte buffer, and sorts replies into events and
 * answers. Whole values go through queue_message, which converts with write_wire and then frames,
 * while snapshot chunks and ends fill their builders straight from spans. queue_snapshot strings
 * several frames together and takes back its partial output when one fails.
 */
#include "proto/messages.hpp"

#include <type_traits>

namespace mq {

namespace {

// Root picks the wire struct at the message's root and has to be named by the caller; T is deduced
// and selects the write_wire overload.
template <typename Root, typename T>
Status queue_message(Bytes& out, const T& value) {
  OutMessage m;
  write_wire(value, m.initRoot<Root>());
  return append_frame(out, m);
}

}  // namespace

// -------------------------------------------------------------- requests

std::string_view request_name(uint16_t which) { return wire_name(static_cast<wire::Request::Which>(which)); }

Status queue_request(Bytes& out, const Request& request) { return queue_message<wire::Request>(out, request); }

bool is_relay_destination(std::string_view host, uint16_t port) {
  return is_relay_destination(host, port, kRelayDestinationHost, kRelayDestinationPort);
}

bool is_relay_destination(std::string_view host, uint16_t port, std::string_view allowed_host,
                          uint16_t allowed_port) {
  // Comparing lengths first keeps allowed_host[i] in bounds below and rules out a prefix match.
  // Only host is folded, so an upper case letter in allowed_host would never match.
  if (port != allowed_port || host.size() != allowed_host.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != allowed_host[i]) return false;
  }
  return true;
}

// --------------------------------------------------------------- replies

bool is_event_reply(const Reply& reply) {
  return std::holds_alternative<rep::SessionEventReply>(reply) || std::holds_alternative<rep::ApprovalRequested>(reply) ||
         std::holds_alternative<rep::ApprovalResolved>(reply) ||
         std::holds_alternative<rep::GithubLoginRequested>(reply) ||
         std::holds_alternative<rep::GithubLoginResolved>(reply);
}

std::string_view reply_name(uint16_t which) { return wire_name(static_cast<wire::Reply::Which>(which)); }

ErrorKind error_kind(ErrorCode code) {
  switch (code) {
    case ErrorCode::NotFound: return ErrorKind::NotFound;
    case ErrorCode::Refused: return ErrorKind::Refused;
    case ErrorCode::Invalid: return ErrorKind::Invalid;
    case ErrorCode::Failed: return ErrorKind::Failed;
  }
  // Reached only by a value outside the enumerators, which an enum can still hold after a cast.
  return ErrorKind::Failed;
}

Status queue_reply(Bytes& out, const Reply& reply) { return queue_message<wire::Reply>(out, reply); }

void write_event_reply(const ViewerEvent& ev, wire::Reply::Builder b) {
  std::visit([&](const auto& v) { write_wire(v, b); }, ev);
}

Reply to_reply(const ViewerEvent& ev) {
  return std::visit([](const auto& e) { return Reply(e); }, ev);
}

// The switch runs before decoding, so a reply that is no event costs no decode and a malformed one
// gives nothing rather than an error. A type added to ViewerEvent also needs its case here, or it
// is silently dropped.
Result<std::optional<ViewerEvent>> read_event_reply(wire::Reply::Reader r) {
  using Out = std::optional<ViewerEvent>;
  switch (r.which()) {
    case wire::Reply::APPROVAL_REQUESTED:
    case wire::Reply::APPROVAL_RESOLVED:
    case wire::Reply::APPROVALS:
    case wire::Reply::JOIN_GRANTED:
    case wire::Reply::GITHUB_LOGIN_REQUESTED:
    case wire::Reply::GITHUB_LOGIN_RESOLVED:
    case wire::Reply::ERROR:
    case wire::Reply::PIPE_OPENED:
    case wire::Reply::PIPE_DATA:
    case wire::Reply::PIPE_CLOSED: break;
    default: return Out();
  }
  auto reply = MQ_TRY(read_wire(r));
  return std::visit(
      [](auto&& v) -> Out {
        using T = std::decay_t<decltype(v)>;
        // The visitor is instantiated for every Reply alternative, so the choice must be made at
        // compile time: the conversion would not compile for types outside ViewerEvent.
        if constexpr (std::is_constructible_v<ViewerEvent, T>)
          return ViewerEvent(std::move(v));
        else
          return Out();
      },
      std::move(reply));
}

// ------------------------------------------------------- session streams

Status queue_stream_frame(Bytes& out, const StreamFrame& frame) {
  return queue_message<wire::SessionStreamFrame>(out, frame);
}

Status queue_stream_input(Bytes& out, const StreamInput& input) {
  return queue_message<wire::SessionStreamInput>(out, input);
}

Status queue_snapshot_chunk(Bytes& out, std::span<const uint8_t> data) {
  OutMessage m;
  m.initRoot<wire::SessionStreamFrame>().initSnapshotChunk().setData(as_data(data));
  return append_frame(out, m);
}

Status queue_snapshot_end(Bytes& out, std::span<const uint8_t> pending) {
  OutMessage end;
  end.initRoot<wire::SessionStreamFrame>().initSnapshotEnd().setPending(as_data(pending));
  return append_frame(out, end);
}

Status queue_snapshot(Bytes& out, uint64_t offset, std::span<const uint8_t> snapshot,
                      std::span<const uint8_t> pending) {
  // Each append restores only its own frame, so the frames queued before a failure are removed by
  // cutting the buffer back to this mark. Bytes queued by earlier callers stay.
  size_t mark = out.size();
  auto fail = [&](Status s) {
    out.resize(mark);
    return s;
  };
  // The total size goes out ahead of the data.
  auto s = queue_stream_frame(out, stream::SnapshotBegin{offset, snapshot.size()});
  if (!s) return fail(std::move(s));
  // A snapshot of 150,000 bytes gives chunks of 65,536, 65,536 and 18,928 bytes.
  for (size_t at = 0; at < snapshot.size(); at += kSnapshotChunkBytes) {
    s = queue_snapshot_chunk(out, snapshot.subspan(at, std::min(kSnapshotChunkBytes, snapshot.size() - at)));
    if (!s) return fail(std::move(s));
  }
  // Pending bytes travel in one frame, uncut, so a large enough span fails the whole snapshot at
  // the frame limit.
  s = queue_snapshot_end(out, pending);
  if (!s) return fail(std::move(s));
  return ok();
}

}  // namespace mq

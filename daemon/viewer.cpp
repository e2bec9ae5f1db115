/*
 * Takes one viewer connection from its hello to its end, and across an upgrade into the next
 * process. The handshake reads the hello under a deadline, authenticates connections that came
 * through the endpoint and answers; a request loop then waits on client frames, pipe and join
 * events, approvals, registry changes and the carry signal at once, and writes all answers through
 * one buffered writer. An inline attach or a switch to control mode reuses the same stream, so its
 * answer must be flushed and the frame reader idle before the halves are taken over. Session
 * streams run as a writer and a reader coroutine that meet through a shared hand-over record. When
 * the carry signal is raised, a connection that can be carried stops reading, gathers its unserved
 * bytes and joins a shared list; the resume functions at the end rebuild connections from such
 * records.
 */
#include "daemon/viewer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/sha.h>

#include "daemon/carry.hpp"
#include "daemon/cc/mod.hpp"
#include "daemon/sshenrol.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/cloexec.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/base/log.hpp"
#include "proto/links.hpp"
#include "proto/passkey.hpp"
#include "proto/token.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

// The logger is looked up on the first call and shared afterwards; the language makes that first
// initialisation happen once even when several threads arrive together.
const std::shared_ptr<spdlog::logger>& vlog() {
  static const auto logger = log::get("marrowquilld::viewer");
  return logger;
}

// ---- the two transports ---------------------------------------------------

// Reads wait for the socket to become readable and only then take bytes,
// so that a stopped read has taken nothing: the connection can be handed to
// the next process with every byte still in the socket or in our buffers.
class LocalRead final : public ReadHalf {
 public:
  explicit LocalRead(std::shared_ptr<LocalSocket> s) : s_(std::move(s)) {
    boost::system::error_code ec;
    // read_some below is the synchronous call. On a blocking socket it would hold up the executor
    // thread until bytes came; in non-blocking mode an empty socket gives would_block, and the
    // coroutine can wait instead.
    s_->non_blocking(true, ec);
  }
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    // Everything the read uses is held by the coroutine itself: the half
    // may be dropped while a wait is pending (its connection ended on the
    // writing side), and the wait then completes into a frame that must not
    // reach back into it.
    auto socket = s_;
    auto stop = stop_;
    auto stopped = stopped_;
    for (;;) {
      // The signal reaches only a wait that is bound to the slot at that moment. The flag catches
      // a stop that came before this read began or between two waits, and it is looked at before
      // any byte is taken.
      if (*stopped) co_return Error(kReadStopped, ErrorKind::Stopped);
      boost::system::error_code ec;
      // Taking comes before waiting, so bytes already in the socket are returned without
      // suspending. A count of 0 is kept for the end of the stream; would_block and try_again fall
      // through to the wait and then another attempt.
      std::size_t n = socket->read_some(asio::buffer(buf.data(), buf.size()), ec);
      if (n > 0) co_return n;
      if (ec == asio::error::eof) co_return std::size_t(0);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return Error(ec.message());
      co_await socket->async_wait(LocalSocket::wait_read,
                                  asio::bind_cancellation_slot(stop->slot(), asio::redirect_error(use_awaitable, ec)));
      // An aborted wait is reported as Stopped, not as an ordinary failure: stop_and_take relies
      // on that kind to tell a stream it can still hand over from one that broke.
      if (ec == asio::error::operation_aborted) co_return Error(kReadStopped, ErrorKind::Stopped);
      if (ec) co_return Error(ec.message());
    }
  }
  void stop() override {
    *stopped_ = true;
    // With the flag already set, a waiting read is woken here and a later one refuses at its
    // start. Nothing in this class clears the flag, so a stopped half stays stopped.
    stop_->emit(asio::cancellation_type::terminal);
  }

 private:
  std::shared_ptr<LocalSocket> s_;
  std::shared_ptr<asio::cancellation_signal> stop_ = std::make_shared<asio::cancellation_signal>();
  std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

// Bytes already taken from a stream, then the stream itself.
class PrefixRead final : public ReadHalf {
 public:
  // Takes ownership of both parts. The bytes in `first` must be those that came before whatever
  // `rest` will deliver, or the order of the stream is broken.
  PrefixRead(Bytes first, ReadHalfPtr rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  // Serves the prefix first and does not mix it with stream bytes in one call. With a 10 byte
  // prefix and a 4 byte buffer, the calls return 4, 4 and 2, and the next one reads the stream.
  // The buffer must not be empty while prefix bytes remain: the result would be 0, which readers
  // take for the end.
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    if (offset_ < first_.size()) {
      std::size_t n = std::min(buf.size(), first_.size() - offset_);
      std::copy_n(first_.begin() + std::ptrdiff_t(offset_), n, buf.begin());
      offset_ += n;
      co_return n;
    }
    co_return co_await rest_->read_some(buf);
  }
  // Stops only the underlying stream; prefix bytes not yet served can still be read afterwards.
  void stop() override { rest_->stop(); }

 private:
  Bytes first_;
  // How many bytes of first_ have been handed out. It does not pass first_.size(), and reaching it
  // is what switches read_some over to the stream.
  std::size_t offset_ = 0;
  ReadHalfPtr rest_;
};

class LocalWrite final : public WriteHalf {
 public:
  explicit LocalWrite(std::shared_ptr<LocalSocket> s) : s_(std::move(s)) {}
  // async_write goes on until every byte is out or an error occurs, so success means the whole
  // span was written. The span is borrowed: the caller must keep its bytes alive and unchanged
  // until this completes.
  awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
    boost::system::error_code ec;
    co_await asio::async_write(*s_, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Error(ec.message());
    co_return ok();
  }
  awaitable<void> shutdown() override {
    boost::system::error_code ec;
    // Half-closes the socket: the peer sees the end of our output, while our reading direction
    // stays usable. The error is dropped because a peer that has already gone needs no farewell.
    s_->shutdown(LocalSocket::shutdown_send, ec);
    co_return;
  }

 private:
  std::shared_ptr<LocalSocket> s_;
};

class QuicRead final : public ReadHalf {
 public:
  explicit QuicRead(p2p::RecvStream s) : s_(std::move(s)) {}
  awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) override {
    // The cast views the same storage as bytes, so the stream writes straight into the caller's
    // buffer with no copy in between.
    co_return co_await s_.read(std::as_writable_bytes(buf));
  }

 private:
  p2p::RecvStream s_;
};

class QuicWrite final : public WriteHalf {
 public:
  explicit QuicWrite(p2p::SendStream s) : s_(std::move(s)) {}
  awaitable<Status> write_all(std::span<const uint8_t> bytes) override {
    co_return co_await s_.write(std::as_bytes(bytes));
  }
  // The outcome of finishing is dropped, which matches LocalWrite: shutdown has no way to report a
  // failure to its callers.
  awaitable<void> shutdown() override { (void)co_await s_.finish(); }

 private:
  p2p::SendStream s_;
};

}  // namespace

// Both halves share ownership of the socket, so dropping one leaves the other usable. Callers that
// also keep the pointer, as the resume functions do, can still close the socket after the halves
// have been given away.
Halves local_halves(std::shared_ptr<LocalSocket> socket) {
  return {std::make_unique<LocalRead>(socket), std::make_unique<LocalWrite>(socket)};
}

ReadHalfPtr with_prefix(Bytes first, ReadHalfPtr rest) {
  // With nothing to put in front, the half is returned as it is and reads pay for no extra layer.
  if (first.empty()) return rest;
  return std::make_unique<PrefixRead>(std::move(first), std::move(rest));
}

Halves quic_halves(p2p::BiStream stream) {
  return {std::make_unique<QuicRead>(std::move(stream.recv)), std::make_unique<QuicWrite>(std::move(stream.send))};
}

StreamOpener open_endpoint_stream(p2p::Connection conn) {
  // Each call opens one more bidirectional stream on the captured connection. A coroutine lambda
  // reads its captures from the closure object, so the opener has to outlive the call;
  // open_session_stream holds it by value for that reason.
  return [conn]() -> awaitable<Result<Halves>> {
    auto stream = co_await p2p::Connection(conn).open_bi();
    if (!stream) co_return std::move(stream).error().context("open_bi");
    co_return quic_halves(std::move(*stream));
  };
}

StreamOpener open_local_stream() {
  // A local socket is a single stream, so nothing can be opened beside it. An attach that goes
  // through this opener ends with the error being logged; attachInline turns the connection itself
  // into the session stream instead.
  return []() -> awaitable<Result<Halves>> { co_return Error(kLocalControlOnly); };
}

// ---- framing ----------------------------------------------------------------

FramedReader::FramedReader(ReadHalfPtr half, Bytes buffered) : half_(std::move(half)) {
  // Bytes left over from an earlier owner of the stream go into the decoder before anything is
  // read, so a frame whose start is here and whose end is still in the socket decodes whole.
  if (!buffered.empty()) decoder_.feed(buffered);
}

// Gives one frame per call, an empty optional when the stream ends, or an error. An end in the
// middle of a frame is reported as an end too: bytes left in the decoder are not examined at that
// point.
awaitable<Result<std::optional<InMessage>>> FramedReader::read_frame() {
  using Out = Result<std::optional<InMessage>>;
  for (;;) {
    // The decoder is drained before the socket is read. One read may have brought several frames,
    // and without this order the later ones would sit here until the peer happened to send more.
    if (auto next = decoder_.next()) {
      if (!next->ok()) co_return Out(std::move(*next).error());
      co_return Out(std::optional<InMessage>(std::move(next->value())));
    }
    // A connection that has sent nothing yet holds no chunk: the first
    // read goes into a small buffer, and the chunk comes with the first
    // bytes. Idle connections that never say hello stay small.
    std::array<uint8_t, kFirstReadBytes> first;
    // chunk_ being empty doubles as the mark that nothing has been read yet: the first read goes
    // to the small array, later ones to the big chunk.
    std::span<uint8_t> into = chunk_.empty() ? std::span<uint8_t>(first) : std::span<uint8_t>(chunk_);
    auto n = co_await half_->read_some(into);
    if (!n) co_return Out(std::move(n).error());
    if (*n == 0) co_return Out(std::optional<InMessage>());
    decoder_.feed(into.first(*n));
    if (chunk_.empty()) chunk_.resize(kReadChunkBytes);
  }
}

// Consumes the reader: the stream half moves out, together with the received bytes that did not
// become a returned frame, such as the first part of the next one. The two must travel together,
// with the bytes placed ahead of the stream.
std::pair<ReadHalfPtr, Bytes> FramedReader::into_parts() && {
  return {std::move(half_), decoder_.take_buffered()};
}

awaitable<Status> FramedWriter::flush() {
  // Nothing queued means no write at all, so callers may flush after every step without checking
  // first.
  if (buf_.empty()) co_return ok();
  // The bytes move into this coroutine's frame before the write suspends. The span given to
  // write_all then stays valid, and a message queued in the meantime lands in a fresh buffer.
  // After a failed write these bytes are gone; they are not put back.
  Bytes out = std::move(buf_);
  // The content of a moved-from container is unspecified, so it is emptied explicitly before it is
  // used again.
  buf_.clear();
  co_return co_await half_->write_all(out);
}

// Returns the text unchanged, outer white space included, as soon as one character is not white
// space. Absent, empty and all-white text give nothing, so callers can fall back with value_or or
// a simple test.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // Unicode white space, decoded from UTF-8 at both ends.
  auto is_space = [](char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
           c == 0x3000;
  };
  const std::string& s = *text;
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence. For C2 A0 the length is 2, the lead keeps
    // 0x02, and (0x02 << 6) | 0x20 gives 0xA0, a no-break space. For E3 80 80 the lead keeps 0x03,
    // and two shifts give 0x3000, the ideographic space.
    std::size_t len = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
    // A sequence cut off by the end of the text stops the scan, which keeps the inner loop from
    // reading past the string. Text with only white space before such a tail counts as blank.
    if (i + len > s.size()) break;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    if (!is_space(c)) return text;
    i += len;
  }
  return std::nullopt;
}

namespace {

// Frame reads survive the selects of the handshake and the loop: a losing
// branch stops waiting, never abandons a half-read frame.
class FrameSource {
 public:
  // The reader is held by a shared pointer that the read function copies, so a read still running
  // keeps its reader alive even when this object has already been destroyed.
  explicit FrameSource(ReadHalfPtr half, Bytes buffered = {})
      : reader_(std::make_shared<FramedReader>(std::move(half), std::move(buffered))),
        reads_([r = reader_]() { return r->read_frame(); }) {}

  awaitable<Result<std::optional<InMessage>>> next() {
    // An empty result means the pending read itself yielded nothing. It becomes an error, so
    // callers have three cases left: a frame, the end of the stream, or a failure.
    auto got = co_await reads_.next();
    if (!got) co_return Error("the frame reader stopped");
    co_return std::move(*got);
  }

  bool idle() const { return reads_.idle(); }
  // The stream and the bytes past the last frame; only while no read runs.
  std::pair<ReadHalfPtr, Bytes> take() { return std::move(*reader_).into_parts(); }

  // Stops the stream for a hand-over and gives it back with every byte
  // received and not yet served: a frame that a read still running had
  // completed goes first, in its encoded form. Nothing when the stream had
  // ended or failed.
  awaitable<std::optional<std::pair<ReadHalfPtr, Bytes>>> stop_and_take() {
    // Stopping comes before the wait below. In the other order, a read that waits for a silent
    // client would delay the hand-over until that client sent something.
    reader_->stop();
    Bytes unserved;
    if (!reads_.idle()) {
      // Collects the read that was running. A stopped one took no bytes and leaves nothing to add;
      // a completed one has a frame that already left the decoder and would otherwise be lost; an
      // ended or broken stream is not worth carrying.
      auto last = co_await reads_.next();
      if (!last) co_return std::nullopt;
      if (last->ok()) {
        if (!last->value()) co_return std::nullopt;  // the stream ended
        if (!append_received(unserved, *last->value())) co_return std::nullopt;
      } else if (!last->error().is(ErrorKind::Stopped)) {
        co_return std::nullopt;
      }
    }
    auto [half, rest] = take();
    // The recovered frame stays in front. If frame A had completed and half of B was in the
    // decoder, the result is A encoded again followed by that half of B, which is the order the
    // client sent them in.
    unserved.insert(unserved.end(), rest.begin(), rest.end());
    co_return std::make_pair(std::move(half), std::move(unserved));
  }

 private:
  static bool append_received(Bytes& out, InMessage& message) {
    try {
      capnp::MallocMessageBuilder copy;
      // A received message can only be read, so its root is copied into a fresh builder before it
      // is framed again. Cap'n Proto reports malformed content met during the copy by throwing;
      // the catch turns that into false and the stream is then not handed over.
      copy.getRoot<capnp::AnyPointer>().set(message->reader().getRoot<capnp::AnyPointer>());
      return append_frame(out, copy).ok();
    } catch (const kj::Exception&) {
      return false;
    }
  }

  std::shared_ptr<FramedReader> reader_;
  async::Pending<Result<std::optional<InMessage>>> reads_;
};

// Passkey certificates carry this digest of the public key as their payload, and check_passkey_key
// hashes the presented key in the same way. Both places must use the same bytes and the same
// digest, or issued certificates stop matching.
std::vector<uint8_t> sha256_bytes(std::span<const uint8_t> data) {
  std::vector<uint8_t> out(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), out.data());
  return out;
}

AccessMode from_wire(wire::AccessMode m) {
  // Only an exact READ_WRITE gives write access. A value this build does not know, for example
  // from a newer peer, falls to ReadOnly.
  return m == wire::AccessMode::READ_WRITE ? AccessMode::ReadWrite : AccessMode::ReadOnly;
}

// ---- the handshake -----------------------------------------------------------

struct Authenticated {
  // A default-made value means full access with no credential. viewer_handshake uses exactly that
  // for origins other than Endpoint, so a change of this default changes what those connections
  // may do.
  AccessMode mode = AccessMode::ReadWrite;
  // Set only when a new credential was minted, by a ticket exchange or a passkey login. A client
  // that came with a credential gets no second copy of it.
  std::optional<Bytes> credential;
  // The expiry of the new or presented credential. It stays 0 when there is none, as for a ticket
  // used once and for connections that are not authenticated here.
  uint64_t credential_expires = 0;
};

// Accepted, or the reason of the rejection.
using AuthOutcome = std::variant<Authenticated, std::string>;

// Combines two proofs: the certificate says which key has which role, and the assertion shows that
// the client holds that key now. The result of the certificate check is passed in unopened, so its
// failure takes the same return path as the others.
Result<AccessMode> check_passkey_key(DaemonState& state, const Result<VerifiedPasskeyCert>& cert,
                                     const PasskeyAssertion& a) {
  if (!cert) return cert.error();
  auto hash = sha256_bytes(a.public_key);
  // The size is tested separately, although a digest of another length could not compare equal
  // either. It pins down that the payload is a SHA-256 digest of the key that came with the
  // assertion.
  if (cert->payload.size() != 32 || cert->payload != hash) return Error("passkey certificate is for a different key");
  // A clock set before 1970 would give a negative time; it is raised to 0 for the check that
  // follows.
  int64_t now = std::max<int64_t>(0, unix_now());
  auto verified = verify_assertion_once(state.seen_assertions, a.public_key, a.alg, a.authenticator_data,
                                        a.client_data_json, a.signature, now);
  if (!verified) return verified.error();
  // The role comes from the certificate alone. Nothing in the assertion can raise it.
  return from_wire(cert->role);
}

// The mode must already be verified by the caller. It is written into the token, so later logins
// with the credential get the same access until it expires.
Authenticated with_new_credential(DaemonState& state, AccessMode mode) {
  auto minted = mint_token(state.token_key, wire::TokenKind::CREDENTIAL, to_wire(mode), kCredentialLifetimeSecs,
                           kFullTagLen, {});
  return Authenticated{mode, std::move(minted.bytes), minted.expires};
}

// Runs only for connections from the endpoint. The text of a rejection is sent to the client and
// also ends up in the error that serve_viewer sees. Exchanged tickets and passkeys produce a new
// credential, a presented credential only its expiry, and a ticket used once neither.
AuthOutcome authenticate_endpoint(DaemonState& state, const Auth& auth, const std::string& label,
                                  const std::string& name) {
  return std::visit(
      [&](const auto& a) -> AuthOutcome {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, auth::TicketExchange>) {
          // The exchange works on the shared set of used tickets, the same one that the single-use
          // branch passes on, so both ways of spending a ticket draw on one record.
          auto role = exchange_ticket_token(state.token_key, state.used_tickets, a.token);
          if (!role) return role.error().to_string();
          vlog()->info("viewer {}: ticket exchanged for a credential ({})", label, name);
          return with_new_credential(state, from_wire(*role));
        } else if constexpr (std::is_same_v<T, auth::Credential>) {
          auto cred = verify_credential(state.token_key, a.token);
          if (!cred) return "credential rejected: " + cred.error().to_string();
          // No token is minted for a client that already has one: it is told the expiry of its own
          // and nothing is extended.
          return Authenticated{from_wire(cred->role), std::nullopt, cred->expires};
        } else if constexpr (std::is_same_v<T, auth::TicketOnce>) {
          // Let in once: the ticket is recorded, so a captured copy cannot
          // be replayed while it is still valid, nor exchanged.
          auto role = redeem_ticket_token(state.token_key, state.used_tickets, a.token);
          if (!role) return role.error().to_string();
          vlog()->info("viewer {}: ticket used once ({})", label, name);
          return Authenticated{from_wire(*role), std::nullopt, 0};
        } else if constexpr (std::is_same_v<T, auth::Passkey>) {
          auto cert = verify_passkey_cert(state.token_key, a.assertion.certificate);
          auto mode = check_passkey_key(state, cert, a.assertion);
          if (!mode) return "passkey rejected: " + mode.error().to_string();
          vlog()->info("viewer {}: passkey verified, credential refreshed ({})", label, name);
          return with_new_credential(state, *mode);
        } else if constexpr (std::is_same_v<T, auth::Local>) {
          return std::string("local auth is only valid on the local socket");
        } else {
          return fmt::format("unknown auth method {}", a.which);
        }
      },
      auth);
}

awaitable<Status> reject(FramedWriter& writer, std::string reason) {
  // Queueing or writing may fail because the client has gone. The outcome is ignored, since the
  // refusal is reported to the caller in either case.
  if (writer.queue(rep::Rejected{reason}).ok()) (void)co_await writer.flush();
  co_await writer.shutdown();
  co_await async::sleep_for(kRejectPause);
  // The Refused kind is what serve_viewer looks for when it passes the reason on; other errors end
  // the connection with only a log line.
  co_return Error(fmt::format("rejected: {}", reason), ErrorKind::Refused);
}

// ---- session streams -----------------------------------------------------------

struct Resync {};

// Tells the writer why serving one queue ended: attach again for a new snapshot, finish the
// stream, or leave it whole for the next process.
enum class WriterStep { Reattach, End, Carry };

// What the two halves of a carried session stream leave for the hand-over.
struct StreamHandOver {
  // Stays null when the last write failed. session_stream carries the connection only when this
  // and the reader are both present, so either side can veto the hand-over by leaving its part
  // empty.
  WriteHalfPtr writer;
  std::optional<std::pair<ReadHalfPtr, Bytes>> reader;
};

// What the session had already queued for this viewer when it froze for an
// upgrade: written before the stream is handed over, so that the next
// process's snapshot follows on from the last output the viewer received.
void take_queued_output(async::Receiver<ViewerItem>& queue, const ViewerEntry& entry, Bytes& buf) {
  // Takes only what is already queued and does not wait: an empty or closed queue ends the loop,
  // as does output that cannot be encoded.
  for (;;) {
    auto t = queue.try_recv();
    if (!t.has_value()) return;
    if (auto* o = std::get_if<item::Output>(&*t.value)) {
      if (!queue_stream_frame(buf, stream::Output{o->offset, Bytes(o->bytes->begin(), o->bytes->end())})) return;
      // The counter is shared with the entry that the session holds, so bytes taken out here also
      // leave the session's view of this viewer's backlog. Every branch that removes an item has
      // to subtract what that kind of item weighs.
      entry.queued_bytes->fetch_sub(o->bytes->size());
    } else if (auto* f = std::get_if<item::FrameBytes>(&*t.value)) {
      buf.insert(buf.end(), f->bytes->begin(), f->bytes->end());
      entry.queued_bytes->fetch_sub(kFrameWeight);
    } else {
      return;  // a fresh snapshot: the next process sends its own
    }
  }
}

// Writes the items of one attach's queue until the queue closes, the viewer
// asks for a fresh picture or the carry signal is raised. Frames gather in
// `buf` and go out once the queue holds nothing more (or the buffer is
// full), so a burst is one write.
awaitable<WriterStep> serve_viewer_queue(async::Receiver<ViewerItem>& queue, async::Receiver<Resync>& resync,
                                         CarryWatch& carry, const ViewerEntry& entry, WriteHalf& half, Bytes& buf) {
  // Gives false only when the socket write failed, which callers treat as the end of the viewer.
  // The bytes move to a local first, so `buf` is empty and ready for new frames afterwards, even
  // after a failure.
  auto flush = [&]() -> awaitable<bool> {
    if (buf.empty()) co_return true;
    Bytes out = std::move(buf);
    buf.clear();
    co_return (co_await half.write_all(out)).ok();
  };
  for (;;) {
    // The carry goes first, then a viewer's request for a fresh picture:
    // output still queued is about to be replaced by the snapshot anyway.
    // The value, not the change: a change seen by a wait that lost its
    // race is not seen again.
    if (carry && carry->get()) {
      take_queued_output(queue, entry, buf);
      co_return WriterStep::Carry;
    }
    // A closed resync channel means the reader coroutine has ended and dropped its sender, so the
    // viewer is gone or finished. That is how the reader's end reaches this side.
    if (auto r = resync.try_recv(); r.has_value()) co_return WriterStep::Reattach;
    else if (r.closed) co_return WriterStep::End;
    // A viewer dropped for lagging gets a fresh snapshot next: what is still
    // queued for it would only hold it up further.
    if (entry.dropped->load()) co_return WriterStep::Reattach;

    std::optional<ViewerItem> item;
    // The queue is tried without waiting, and a burst piles up in `buf` before anything is
    // written. Only an empty queue leads to the flush below.
    if (auto t = queue.try_recv(); t.has_value()) {
      item = std::move(t.value);
    } else if (t.closed) {
      // A queue can close for two reasons. With the dropped flag set, the session gave up on a
      // viewer that lagged, and a new attach repairs that; without it, the session itself is over.
      co_return entry.dropped->load() ? WriterStep::Reattach : WriterStep::End;
    } else {
      // Nothing may stay in `buf` while this coroutine sleeps, or the viewer would miss output
      // until the session next produced some.
      if (!co_await flush()) co_return WriterStep::End;
      constexpr size_t kQueued = 0, kResync = 1, kCarryChanged = 2;
      auto won = co_await async::select(queue.recv(), resync.recv(), carry_changed(carry));
      if (won.index() == kCarryChanged) continue;  // looked at on the next turn
      // A reader that stopped for the carry closes the resync channel; the
      // carry, not the close, is what ends this stream then.
      if (won.index() == kResync && !std::get<kResync>(won) && carry && carry->get()) continue;
      if (won.index() == kResync) {
        if (!std::get<kResync>(won)) co_return WriterStep::End;
        co_return WriterStep::Reattach;
      }
      auto& got = std::get<kQueued>(won);
      if (!got) co_return entry.dropped->load() ? WriterStep::Reattach : WriterStep::End;
      item = std::move(*got);
    }

    Status queued = ok();
    bool snapshot = false;
    if (auto* s = std::get_if<item::InitialSnapshot>(&*item)) {
      // Sent as it is read: the screens go out before the history is
      // hashed and copied, so the viewer can paint while it follows.
      std::vector<uint8_t> chunk;
      // Queues one chunk and flushes once the buffer has reached its limit, so a large snapshot
      // does not pile up in memory. An encoding error is kept in `queued`; a failed write shows
      // only as false.
      auto send_chunk = [&](std::span<const uint8_t> data) -> awaitable<bool> {
        if (auto st = queue_snapshot_chunk(buf, data); !st) {
          queued = std::move(st);
          co_return false;
        }
        co_return buf.size() < kSendBufferBytes || co_await flush();
      };
      // A snapshot is a sequence of frames: a begin with the offset and the total size, the
      // chunks, then an end that carries the pending bytes.
      queued = queue_stream_frame(buf, stream::SnapshotBegin{s->offset, s->snapshot->size()});
      auto reader = s->snapshot->read();
      bool sent = queued.ok();
      // Regroups pieces of any size into full chunks, with only the last one shorter. If a chunk
      // were 4 bytes and the pieces 6 and 3, the first 4 go out directly and 2 are kept; the
      // second piece adds 2 to complete a chunk, and its last byte is sent after the loop.
      for (auto piece = reader->next(); sent && !piece.empty(); piece = reader->next()) {
        while (sent && !piece.empty()) {
          // The shortcut avoids a copy for large pieces. It applies only while nothing is
          // gathered; otherwise these bytes would overtake earlier ones waiting in `chunk`.
          if (chunk.empty() && piece.size() >= kSnapshotChunkBytes) {
            sent = co_await send_chunk(piece.first(kSnapshotChunkBytes));
            piece = piece.subspan(kSnapshotChunkBytes);
            continue;
          }
          size_t n = std::min(piece.size(), kSnapshotChunkBytes - chunk.size());
          chunk.insert(chunk.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n));
          piece = piece.subspan(n);
          if (chunk.size() == kSnapshotChunkBytes) {
            sent = co_await send_chunk(chunk);
            chunk.clear();
          }
        }
      }
      // What is left over is shorter than a full chunk and still has to precede the end frame.
      if (sent && !chunk.empty()) sent = co_await send_chunk(chunk);
      if (sent) {
        auto pending = std::span(reinterpret_cast<const uint8_t*>(s->pending.data()), s->pending.size());
        queued = queue_snapshot_end(buf, pending);
      }
      // Here encoding succeeded but the socket failed, so the viewer has gone and no warning is
      // due. An encoding error leaves `queued` false and reaches the warning further down.
      if (queued && !sent) co_return WriterStep::End;
      snapshot = true;
    } else if (auto* o = std::get_if<item::Output>(&*item)) {
      queued = queue_stream_frame(buf, stream::Output{o->offset, Bytes(o->bytes->begin(), o->bytes->end())});
      // Subtracted even when encoding failed: the item has left the queue either way.
      entry.queued_bytes->fetch_sub(o->bytes->size());
    } else if (auto* f = std::get_if<item::FrameBytes>(&*item)) {
      // These bytes are already framed and are copied as they are. They count with a fixed weight
      // instead of their size, and the subtraction must use that same weight.
      buf.insert(buf.end(), f->bytes->begin(), f->bytes->end());
      entry.queued_bytes->fetch_sub(kFrameWeight);
    }
    if (!queued) {
      vlog()->warn("session stream of viewer {}: {}", entry.viewer_id, queued.error().to_string());
      co_return WriterStep::End;
    }
    // A finished snapshot goes out at once, so the viewer sees a complete picture without waiting
    // for more output. Other items are written when the buffer fills up or the queue runs dry.
    if ((snapshot || buf.size() >= kSendBufferBytes) && !co_await flush()) co_return WriterStep::End;
  }
}

// Every turn of the loop is one attach to the session, with a queue and counters of its own. A
// fresh picture is obtained by attaching again, and the buffer survives from one turn to the next
// so that frame order is kept.
awaitable<void> session_stream_writer(SessionHandle session, uint64_t viewer_id, std::string name,
                                      WriteHalfPtr half, async::Receiver<Resync> resync, CarryWatch carry,
                                      std::shared_ptr<StreamHandOver> handover, uint32_t stream_tag,
                                      bool may_write, bool resumed) {
  Bytes buf;
  buf.reserve(kSendBufferBytes);
  // The queue of the attach being replaced stays open until the new attach
  // is on its way, so the session never sees this viewer's queue closed and
  // takes it for a lagging one.
  std::optional<async::Receiver<ViewerItem>> previous;
  for (bool first = true;; first = false) {
    auto [tx, queue] = async::unbounded<ViewerItem>();
    ViewerEntry entry;
    entry.label = name;
    entry.queue.emplace(std::move(tx));
    entry.viewer_id = viewer_id;
    entry.attach_tag = stream_tag;
    entry.may_write = may_write;
    // The copy shares the dropped flag and the byte counter with the entry that goes to the
    // session; this is how both sides see the same backlog and how the writer learns that it was
    // dropped.
    ViewerEntry mine = entry;
    mine.queue.reset();  // the session holds the only sender
    // A command that cannot be delivered means the session has ended, so there is nothing left to
    // attach to.
    if (!send_command(session, cmd::AttachViewer{std::move(entry)})) break;
    previous.reset();
    // Queued ahead of everything the session answers to this attach.
    std::optional<std::string> reason;
    // A first attach on a new stream needs no explanation. Later attaches announce a fresh
    // snapshot, and the first one after an upgrade says so, which tells the client that what it
    // shows is about to be replaced.
    if (!first) reason = "fresh snapshot";
    else if (resumed) reason = "upgraded";
    if (reason && !queue_stream_frame(buf, stream::Resync{*reason})) break;
    auto step = co_await serve_viewer_queue(queue, resync, carry, mine, *half, buf);
    // The half is handed over only if the rest of the buffer could be written. After a failure
    // handover->writer stays null and session_stream detaches the viewer instead.
    if (step == WriterStep::Carry) {
      // Whole frames only: the next process writes after what is here.
      if (buf.empty() || (co_await half->write_all(buf)).ok()) handover->writer = std::move(half);
      co_return;
    }
    if (step == WriterStep::End) break;
    // Keeps the old queue open across the turn of the loop; it is dropped right after the next
    // attach command has been sent.
    previous.emplace(std::move(queue));
  }
  // A queue that closed just after its last items leaves them gathered in `buf`, not yet flushed.
  // Without this write the viewer would lose the session's final output.
  if (!buf.empty()) (void)co_await half->write_all(buf);
  co_await half->shutdown();
}

// Turns the client's frames into session commands. When it ends, its resync sender goes with it,
// and the closed channel is what ends the writer.
awaitable<void> session_stream_reader(SessionHandle session, uint64_t viewer_id, ReadHalfPtr half,
                                      Bytes buffered, async::UnboundedSender<Resync> resync, CarryWatch carry,
                                      std::shared_ptr<StreamHandOver> handover) {
  FrameSource frames(std::move(half), std::move(buffered));
  for (;;) {
    if (carry && carry->get()) {
      // Stays empty when the stream had ended or failed, and then the connection is not carried
      // even though the writer may have left its half.
      handover->reader = co_await frames.stop_and_take();
      co_return;
    }
    constexpr size_t kFrame = 0, kCarryChanged = 1;
    auto won = co_await async::select(frames.next(), carry_changed(carry));
    if (won.index() == kCarryChanged) continue;
    auto& frame = std::get<kFrame>(won);
    // A read error and an ordinary end are treated alike: the stream is over, and session_stream
    // does the detaching.
    if (!frame || !*frame) co_return;
    auto root = (**frame)->root<wire::SessionStreamInput>();
    if (!root) co_return;
    auto input = read_stream_input(*root);
    if (!input) co_return;
    if (!*input) continue;  // a variant this daemon has no use for
    // Each input becomes one command, except the request for a fresh picture, which goes to the
    // writer of this stream. A failed send means that the session or the writer has gone, and this
    // side then ends too.
    bool delivered = std::visit(
        [&](auto& in) {
          using T = std::decay_t<decltype(in)>;
          if constexpr (std::is_same_v<T, stream::Input>) {
            // The bytes move into a shared constant buffer, so passing the command on does not
            // copy them. Access is not tested in this coroutine: the session was given may_write
            // at the attach and gets the viewer's id with the input.
            return send_command(session,
                                cmd::Input{std::make_shared<const std::vector<uint8_t>>(std::move(in.data)), viewer_id});
          } else if constexpr (std::is_same_v<T, stream::Resize>) {
            return send_command(session, cmd::Resize{viewer_id, in.cols, in.rows, in.pixel_width, in.pixel_height});
          } else if constexpr (std::is_same_v<T, stream::TakeControl>) {
            return send_command(session, cmd::TakeControl{viewer_id});
          } else {
            return resync.send(Resync{}).ok();
          }
        },
        **input);
    if (!delivered) co_return;
  }
}

// ---- pipes ---------------------------------------------------------------------

namespace pipe_item {
struct Data {
  Bytes bytes;
};
// Marks the end of what the viewer sends. It travels in the same channel as the data, so
// everything queued before it is written first; a closed channel has the same effect.
struct Close {};
}  // namespace pipe_item
using PipeItem = std::variant<pipe_item::Data, pipe_item::Close>;

// How much of a pipe's data is on its way to the viewer: the pipe adds what
// it reads, the request loop takes off what it has written, and wakes the
// pipe once the backlog is down to the low mark.
struct PipeBacklog {
  explicit PipeBacklog(async::UnboundedSender<int> d) : drained(std::move(d)) {}
  // Atomic because the pipe runs on a strand of its own while the request loop subtracts from
  // another executor. `closed` can be a plain bool, as only the coroutines on the pipe's strand
  // touch it.
  std::atomic<uint64_t> bytes{0};
  // Carries wake-ups only; the numbers sent through it have no meaning.
  async::UnboundedSender<int> drained;
  // Set once the pipe has said its last word; nothing more goes out.
  bool closed = false;
};

using TcpSocket = asio::ip::tcp::socket;

// Tries the resolved addresses in order and returns the first that connects. When all fail, the
// error of the last attempt is reported and earlier ones are lost. The time limit is the caller's
// and covers the lookup and all attempts together.
awaitable<Result<std::shared_ptr<TcpSocket>>> connect_tcp(std::string host, uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  if (ec || found.empty()) co_return Error("could not resolve to any address");
  boost::system::error_code last;
  for (const auto& entry : found) {
    // Each address gets a new socket, since a failed attempt leaves the old one open and possibly
    // of the wrong protocol family.
    auto socket = std::make_shared<TcpSocket>(ex);
    // Opened explicitly instead of by async_connect, so that the descriptor is marked
    // close-on-exec and does not leak into a program started later.
    async::open_cloexec(*socket, entry.endpoint().protocol(), last);
    if (last) continue;
    co_await socket->async_connect(entry.endpoint(), asio::redirect_error(use_awaitable, last));
    if (!last) co_return socket;
  }
  co_return Error(last.message());
}

// TCP to viewer: every read becomes one pipeData. Success when the remote
// end closed or the request loop has gone.
awaitable<Status> viewer_read_loop(std::shared_ptr<TcpSocket> socket, async::UnboundedSender<ViewerEvent> events,
                                   uint32_t pipe_id, std::shared_ptr<PipeBacklog> backlog,
                                   async::Receiver<int>& drained) {
  Bytes buf(kPipeReadBytes);
  for (;;) {
    // Hold the remote end back while the viewer is far behind.
    if (backlog->bytes.load() > kPipeBacklogHigh) {
      // Reading pauses above the high mark and resumes only below the low one. With marks of 100
      // and 25 it would stop at 101 and go on at 24. The loop tests the value again after every
      // wake-up, because one from an earlier dip may still be queued. A closed channel means the
      // pipe is ending.
      while (backlog->bytes.load() >= kPipeBacklogLow)
        if (!co_await drained.recv()) co_return ok();
    }
    boost::system::error_code ec;
    std::size_t n = co_await socket->async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (n > 0) {
      // Once pipeClosed has been sent the pipe's id may be used again, so late data must not
      // follow it.
      if (backlog->closed) co_return ok();
      // Counted before the event is sent. In the other order the request loop could write the data
      // and subtract first, and the unsigned counter would wrap around.
      backlog->bytes.fetch_add(n);
      if (!events.send(rep::PipeData{pipe_id, Bytes(buf.begin(), buf.begin() + std::ptrdiff_t(n))}))
        co_return ok();
      continue;
    }
    if (ec == asio::error::eof || !ec) co_return ok();
    co_return Error(ec.message());
  }
}

// Viewer to TCP: the queued data in order, then the end of our sending side.
awaitable<Status> pipe_write_loop(std::shared_ptr<TcpSocket> socket, async::Receiver<PipeItem>& items) {
  // Ends with success after the half-close, which lets pipe_task go on waiting for the remote
  // end's answer. Any write error ends the pipe as a whole.
  for (;;) {
    auto item = co_await items.recv();
    if (!item || std::holds_alternative<pipe_item::Close>(*item)) {
      boost::system::error_code ec;
      socket->shutdown(TcpSocket::shutdown_send, ec);
      // not_connected means the remote end has already torn the connection down, so there is
      // nothing left to close on our side.
      if (ec && ec != asio::error::not_connected) co_return Error(ec.message());
      co_return ok();
    }
    boost::system::error_code ec;
    // The buffer points into `item`, which lives in this coroutine's frame until the write has
    // completed.
    co_await asio::async_write(*socket, asio::buffer(std::get<pipe_item::Data>(*item).bytes),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Error(ec.message());
  }
}

// The read direction as a task of its own, so that it goes on while the
// write direction ends; its outcome comes back through `done`.
awaitable<void> pipe_reader_task(std::shared_ptr<TcpSocket> socket, async::UnboundedSender<ViewerEvent> events,
                                 uint32_t pipe_id, std::shared_ptr<PipeBacklog> backlog,
                                 async::Receiver<int> drained, async::UnboundedSender<Status> done) {
  (void)done.send(co_await viewer_read_loop(std::move(socket), std::move(events), pipe_id, std::move(backlog), drained));
}

// Runs a pipe from connect to close. Every path ends with one pipeClosed, except when the request
// loop has already gone and nobody would receive it. The parameters are held by value because the
// task outlives the call that spawned it.
awaitable<void> pipe_task(std::string host, uint16_t port, uint32_t pipe_id, async::Receiver<PipeItem> items,
                          async::UnboundedSender<ViewerEvent> events, std::shared_ptr<PipeBacklog> backlog,
                          async::Receiver<int> drained) {
  auto closed = [&](std::optional<std::string> text) {
    // Set before the event is sent, so that the reading side adds no data behind the last word. An
    // absent text stands for an ordinary end.
    backlog->closed = true;
    (void)events.send(rep::PipeClosed{pipe_id, std::move(text)});
  };
  // One timer bounds the whole of connect_tcp; a name with many unreachable addresses does not get
  // the limit once per address.
  asio::steady_timer limit(co_await asio::this_coro::executor, kPipeConnectLimit);
  constexpr size_t kConnected = 0, kTimedOut = 1;
  auto won = co_await async::select(connect_tcp(host, port), limit.async_wait(use_awaitable));
  if (won.index() == kTimedOut) co_return closed(fmt::format("connect {}:{}: timed out", host, port));
  auto& connected = std::get<kConnected>(won);
  if (!connected) co_return closed(fmt::format("connect {}:{}: {}", host, port, connected.error().to_string()));
  auto socket = std::move(*connected);
  boost::system::error_code ignored;
  // Small writes from the viewer go out at once instead of waiting to be merged. A failure to set
  // the option is ignored, since the pipe works without it.
  socket->set_option(asio::ip::tcp::no_delay(true), ignored);
  // Sent before the reading task starts, so the first pipeData cannot overtake pipeOpened.
  if (!events.send(rep::PipeOpened{pipe_id})) co_return;

  auto [done_tx, done_rx] = async::unbounded<Status>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 pipe_reader_task(socket, events, pipe_id, backlog, std::move(drained), std::move(done_tx)),
                 asio::detached);
  // Text appears only for a read that failed; a normal end and a missing outcome both give none.
  auto read_end = [&](const std::optional<Status>& read) -> std::optional<std::string> {
    if (read && !*read) return "read: " + read->error().to_string();
    return std::nullopt;
  };
  constexpr size_t kRemoteDone = 0, kViewerDone = 1;
  // Whichever direction ends first decides how the pipe closes. The reader is only listened to
  // here, not run as a branch, so losing this race does not stop it.
  auto first = co_await async::select(done_rx.recv(), pipe_write_loop(socket, items));
  if (first.index() == kRemoteDone) {
    // The remote end has finished: what the viewer still sends is dropped.
    closed(read_end(std::get<kRemoteDone>(first)));
  } else if (auto& wrote = std::get<kViewerDone>(first); !wrote) {
    closed("write: " + wrote.error().to_string());
  } else {
    // The viewer has finished: the remote end's answer still comes, for a
    // while.
    asio::steady_timer drain(co_await asio::this_coro::executor, kPipeDrainLimit);
    // The viewer's half-close was passed on, and a remote end may answer only after it. The wait
    // is bounded; when time runs out the pipe closes without an error text.
    auto last = co_await async::select(done_rx.recv(), drain.async_wait(use_awaitable));
    closed(last.index() == kRemoteDone ? read_end(std::get<kRemoteDone>(last)) : std::nullopt);
  }
  // Closing cancels a read still pending in the reader task, which otherwise would keep the socket
  // alive with nobody to listen to it.
  socket->close(ignored);
  backlog->drained.close();  // a reader waiting for the viewer ends too
}

// ---- the request loop --------------------------------------------------------

struct JoinTask {
  // Shared, because the completion handler of the spawned task also holds it: a cancellation
  // signal must outlive the operation bound to its slot.
  std::shared_ptr<asio::cancellation_signal> cancel;
  // Set when the task has completed. Cancelling, pruning and the question whether a join is still
  // pending all look at it.
  std::shared_ptr<std::atomic<bool>> done;
};

// The loop's end of a pipe. Dropping `items` closes the channel, which the pipe takes for the
// viewer's close, so pipes wind down by themselves when the loop goes away.
struct PipeEntry {
  async::UnboundedSender<PipeItem> items;
  std::shared_ptr<std::atomic<bool>> done;
};

// What a connection has become after its handshake. viewer_handshake and serve_resumed_viewer both
// fill it in, so a field added here has to be set in both places or have a default that fits
// either.
struct Viewer {
  Origin origin = Origin::Local;
  // Meaningful only when the origin is InSession; it is then the session the connection comes
  // from, and join grants are looked up by it.
  uint64_t in_session = 0;
  std::string label;
  std::string name;
  // Present only for connections that can be carried. The number is borrowed from the socket,
  // which stays its owner.
  std::optional<int> descriptor;
  // While this exists, the connection is one of those an upgrade waits for. Moving it into a
  // CarryHandle passes that duty on; resetting it takes the connection out of the count.
  std::unique_ptr<CarryGuard> carry_guard;
  uint64_t id = 0;
  AccessMode mode = AccessMode::ReadWrite;
  std::unique_ptr<FrameSource> frames;
  std::unique_ptr<FramedWriter> writer;
  StreamOpener opener;
  SharedState state;
};

// Serves requests one at a time. Handlers queue their answers and run() flushes them; a handler
// that wants to end or transform the connection leaves a mark for run() to act on after the flush.
// Queueing from one place keeps replies whole and in order.
class RequestLoop {
 public:
  explicit RequestLoop(Viewer v) : v_(std::move(v)) {}
  // Join waits run detached and would otherwise go on waiting for an approval nobody will hear
  // about. Pipes need no such step: their channels close with pipes_.
  ~RequestLoop() {
    for (auto& j : joins_)
      if (!j.done->load()) j.cancel->emit(asio::cancellation_type::terminal);
  }

  awaitable<Status> run(bool announce);

 private:
  // The connection's registration turned into the record a carry needs;
  // none for connections that cannot be carried.
  std::shared_ptr<CarryHandle> carry_handle();
  // Hands the connection over to the upgrade; false when the stream had
  // ended first.
  awaitable<bool> carry();
  bool inside() const { return v_.origin == Origin::InSession; }
  bool read_only() const { return v_.mode != AccessMode::ReadWrite; }

  // A reply that cannot be encoded (past the frame limit) is answered by an
  // error that says so, and logged: the viewer learns why its answer is
  // missing, and the connection goes on.
  Status send(const Reply& r) {
    auto queued = v_.writer->queue(r);
    if (queued) return queued;
    // The variant index serves as the number of the reply, so the order of the alternatives in
    // Reply has to agree with what reply_name expects.
    std::string_view name = reply_name(static_cast<uint16_t>(r.index()));
    vlog()->warn("viewer {}: cannot send a {} reply: {}", v_.label, name, queued.error().to_string());
    // Queued directly and not through send(), so an error text that could not be encoded either
    // cannot lead to endless recursion.
    return v_.writer->queue(
        rep::Error{ErrorCode::Failed, fmt::format("the daemon cannot send its {} reply: {}", name, queued.error().to_string())});
  }
  Status send_sessions(std::vector<SessionInfo> sessions) {
    return queue_session_list(std::move(sessions), [&](std::vector<SessionInfo> listed) {
      // Queues without the fallback of send(): queue_session_list has to see the encoding failure
      // itself, not the success of a substitute error reply.
      return v_.writer->queue(rep::Sessions{std::move(listed)});
    });
  }
  Status send_error(ErrorCode code, std::string text) { return send(rep::Error{code, std::move(text)}); }
  Status refuse(std::string text) { return send_error(ErrorCode::Refused, std::move(text)); }

  // Serves one request; a handler that ends the loop sets `end_`.
  awaitable<Status> handle(InMessage& msg);
  awaitable<Status> dispatch(Request& req);

  awaitable<Status> on_upgrade(const req::Upgrade& r);
  awaitable<Status> become_session_stream(const req::AttachInline& r);
  awaitable<Status> become_control_mode(std::string name);
  Status on_join(const req::JoinSession& r);
  Status on_pipe_open(const req::PipeOpen& r);
  // After an event went out to the viewer: pipes learn what was written.
  void pipe_event_written(const ViewerEvent& ev);

  Viewer v_;
  // Copies go to pipes and joins. The loop keeps this one, so the event channel stays open even
  // when no pipe or join is running.
  std::optional<async::UnboundedSender<ViewerEvent>> events_tx_;
  std::vector<JoinTask> joins_;
  // Entries of finished pipes stay until the next pipeOpen prunes them. Data sent to one in the
  // meantime is dropped when the channel refuses it.
  std::map<uint32_t, PipeEntry> pipes_;
  // The backlog of every pipe whose pipeClosed is not yet written, oldest
  // first per id: a reused id's events follow the old pipe's last one.
  std::map<uint32_t, std::deque<std::shared_ptr<PipeBacklog>>> backlogs_;
  // Set by attachInline: once its answer is out, the control stream becomes
  // the session stream.
  std::optional<req::AttachInline> inline_attach_;
  // Set by controlMode, with the client's name: once its answer is out, the
  // connection becomes a control-mode client.
  std::optional<std::string> control_mode_;
  asio::any_io_executor ex_;
  // Set by a handler to end the loop. run() returns it only after the queued answers have been
  // flushed.
  std::optional<Status> end_;
};

// Waits for whichever source speaks first, serves it, flushes and starts over. A clean end of the
// client's stream or of the registry gives success; a failed read or write gives its error.
// `announce` is set for resumed connections, which had their hello answered by the previous
// process.
awaitable<Status> RequestLoop::run(bool announce) {
  ex_ = co_await asio::this_coro::executor;
  auto& state = *v_.state;
  // Subscribed before the list for the announcement is taken: a change that falls between the two
  // is then reported in both places and not missed.
  auto registry_rx = state.registry->subscribe();
  std::optional<async::BroadcastReceiver<ViewerEvent>> approvals_rx;
  // Approvals are shown only to viewers outside a session that have write access, which are the
  // ones in a position to answer them.
  if (!inside() && !read_only()) approvals_rx.emplace(state.approvals->subscribe());
  auto [etx, erx] = async::unbounded<ViewerEvent>();
  events_tx_.emplace(std::move(etx));
  CarryWatch carry_rx;
  if (v_.carry_guard) carry_rx.emplace(state.carry_signal.subscribe());

  if (announce) {
    auto s = send_sessions(state.registry->list_sessions());
    if (!s) co_return s;
    if (auto f = co_await v_.writer->flush(); !f) co_return f;
  }

  // Without a subscription this branch never completes, so the select below can keep the same five
  // branches for every kind of viewer.
  auto approvals_recv = [&]() -> awaitable<async::BroadcastRecv<ViewerEvent>> {
    if (approvals_rx) co_return co_await approvals_rx->recv();
    co_return co_await async::never<async::BroadcastRecv<ViewerEvent>>();
  };

  for (;;) {
    // A viewer that asked for an upgrade is never carried by it. The value
    // is looked at, not only its change: a change seen by a wait that lost
    // its race is not seen again.
    if (!v_.carry_guard) carry_rx.reset();
    if (carry_rx && carry_rx->get()) {
      (void)co_await carry();
      co_return ok();
    }
    constexpr size_t kFrame = 0, kEvent = 1, kApproval = 2, kRegistry = 3, kCarryChanged = 4;
    auto won = co_await async::select(v_.frames->next(), erx.recv(), approvals_recv(), registry_rx.recv(),
                                      carry_changed(carry_rx));
    // A default status counts as success, so a turn that had nothing to send goes on to the flush
    // and the next round.
    Status served;
    switch (won.index()) {
      case kCarryChanged:
        continue;  // looked at above
      case kFrame: {
        auto& frame = std::get<kFrame>(won);
        if (!frame) co_return std::move(frame).error();
        if (!frame->has_value()) co_return ok();
        served = co_await handle(**frame);
        break;
      }
      case kEvent: {
        auto& ev = std::get<kEvent>(won);
        if (ev) served = send(to_reply(*ev));
        if (ev && served) {
          // The pipe's backlog may shrink only after its bytes have been written. Counting them
          // off when queued would let the pipe read ahead of a slow viewer.
          if (auto f = co_await v_.writer->flush(); !f) co_return f;
          pipe_event_written(*ev);
        }
        break;
      }
      case kApproval: {
        auto& got = std::get<kApproval>(won);
        if (got.has_value()) served = send(to_reply(got.value()));
        // Lost approval events are not replaced; a closed broadcast changes
        // nothing either.
        if (got.closed()) approvals_rx.reset();
        break;
      }
      case kRegistry: {
        auto& got = std::get<kRegistry>(won);
        if (got.closed()) co_return ok();
        // A lagged receiver has lost events for good. The full list replaces them, so the viewer's
        // picture is right again whatever was missed.
        if (got.lagged()) {
          vlog()->warn("viewer {}: missed {} events, resending list", v_.label, got.missed());
          served = send_sessions(state.registry->list_sessions());
        } else if (got.has_value()) {
          auto& [session, event] = got.value();
          served = send(rep::SessionEventReply{session, event});
        }
        break;
      }
    }
    if (!served) co_return served;
    if (auto f = co_await v_.writer->flush(); !f) co_return f;
    if (end_) co_return std::move(*end_);
    // Acts only after the flush above: attachInlineOk must be the last frame of the request
    // protocol on this stream, as everything after it belongs to the session stream.
    if (inline_attach_) co_return co_await become_session_stream(*inline_attach_);
    if (control_mode_) co_return co_await become_control_mode(*control_mode_);
  }
}

awaitable<Status> RequestLoop::become_control_mode(std::string name) {
  vlog()->info("viewer {}: switching to tmux control mode as {}", v_.label, name);
  // The frame reader is idle: the request that got us here was its last
  // read, and what came after it is the client's first input.
  auto [reader, buffered] = v_.frames->take();
  // Named locals, not temporaries inside the co_await: GCC 12 destroys such
  // a temporary twice.
  auto carry = carry_handle();
  // Carried under the name it runs as, which the next process gives it back.
  if (carry) carry->name = name;
  // Left empty on purpose: this client starts fresh. resume_control_mode passes the state of a
  // client that was carried.
  std::shared_ptr<const CarriedClientState> carried;
  // The bytes already received go in as initial input beside the reader. Nothing may be left in
  // the frame writer when its half is taken, which the flush in run() has seen to.
  co_await cc::run_control_mode(std::move(carry), std::move(carried), std::move(buffered), std::move(name),
                                std::move(reader), std::move(*v_.writer).into_half(), v_.state, v_.id, v_.mode);
  co_return ok();
}

// Moves the guard out of the viewer, so it works once per connection; a second call finds no guard
// and returns null. From then on the handle decides how long an upgrade waits for this connection.
std::shared_ptr<CarryHandle> RequestLoop::carry_handle() {
  if (!v_.carry_guard || !v_.descriptor) return nullptr;
  auto handle = std::make_shared<CarryHandle>();
  handle->guard = std::move(v_.carry_guard);
  handle->state = v_.state;
  if (inside()) handle->in_session = v_.in_session;
  handle->name = v_.name;
  handle->viewer_id = v_.id;
  handle->descriptor = *v_.descriptor;
  handle->mode = v_.mode;
  return handle;
}

// The order matters: take the handle, tell a waiting requester, stop reading, then give up the
// writer. On a false return the handle is destroyed with its guard, so an upgrade does not wait
// for a connection that has ended.
awaitable<bool> RequestLoop::carry() {
  auto handle = carry_handle();
  if (!handle) co_return false;
  // A pending join lives in a task of this process and cannot be carried, so its requester is told
  // to ask again instead of waiting for an answer that will not come.
  if (std::any_of(joins_.begin(), joins_.end(), [](const JoinTask& j) { return !j.done->load(); })) {
    if (send_error(ErrorCode::Failed, "the daemon was upgraded while the request was pending; ask again"))
      (void)co_await v_.writer->flush();
  }
  auto taken = co_await v_.frames->stop_and_take();
  if (!taken) co_return false;
  co_return carry_viewer(std::move(handle), carried::RequestLoop{}, std::move(taken->second),
                         std::move(taken->first), std::move(*v_.writer).into_half());
}

awaitable<Status> RequestLoop::become_session_stream(const req::AttachInline& r) {
  auto h = v_.state->registry->get_session(r.session);
  // The session was checked when the request was answered, but it can end while that answer is
  // being written. The connection then simply ends.
  if (!h) co_return ok();
  vlog()->debug("viewer {}: inline attach to session {}", v_.label, r.session);
  // The frame reader is idle: the request that got us here was its last read.
  auto [reader, buffered] = v_.frames->take();
  auto writer = std::move(*v_.writer).into_half();
  auto carry = carry_handle();
  co_await session_stream(std::move(*h), v_.id, v_.name, std::move(reader), std::move(buffered), std::move(writer),
                          v_.mode, r.attach_tag, false, std::move(carry));
  co_return ok();
}

// The tests run from cheap to specific: a known request, allowed inside a session, decodable,
// allowed for this origin, allowed for read-only viewers. Only then is it dispatched. A refused
// request costs the client an error reply; one that cannot be decoded costs it the connection.
awaitable<Status> RequestLoop::handle(InMessage& msg) {
  auto root = msg->root<wire::Request>();
  if (!root) co_return std::move(root).error();
  uint16_t which = request_which(*root);
  // A number past the known requests can come from a newer client. It gets an error and the
  // connection goes on, so such clients can probe for features.
  if (which >= kRequestVariants) {
    vlog()->debug("viewer {}: unsupported request {}", v_.label, which);
    co_return send_error(ErrorCode::Invalid, fmt::format("unsupported request {}", which));
  }
  const RequestRule& rule = request_rule(which);
  // Decided from the request's number alone, before its content is read.
  if (inside() && !rule.inside_session) {
    vlog()->debug("session {}: refused {}", v_.in_session, request_name(which));
    co_return refuse("not available from inside a session");
  }
  auto req = read_request(*root);
  if (!req) co_return std::move(req).error();
  if (!admits(rule.origins, v_.origin)) co_return refuse(std::string(rule.elsewhere));
  if (read_only() && rule.read_only == ReadOnly::Refused) co_return refuse("read-only");
  // A read-only viewer's pipeOpen is answered by a pipeClosed with its id, so the client can
  // settle that pipe. The std::get throws for any other request, so this rule may be given to
  // pipeOpen only.
  if (read_only() && rule.read_only == ReadOnly::PipeClosed)
    co_return send(rep::PipeClosed{std::get<req::PipeOpen>(*req).pipe_id, "read-only"});
  co_return co_await dispatch(*req);
}

// Runs after handle() has applied the access rules, so the branches test only what depends on the
// content. It is awaited by the loop: while a branch waits, this viewer gets no other answers or
// events.
awaitable<Status> RequestLoop::dispatch(Request& request) {
  auto& state = *v_.state;
  auto& registry = *state.registry;
  auto no_session = [&](uint64_t id) { return send_error(ErrorCode::NotFound, fmt::format("no session {}", id)); };

  if (std::holds_alternative<req::Hello>(request)) {
    end_ = Error("duplicate hello");
    co_return ok();
  }
  if (std::holds_alternative<req::ListSessions>(request)) co_return send_sessions(registry.list_sessions());
  if (auto* r = std::get_if<req::Attach>(&request)) {
    auto h = registry.get_session(r->session);
    if (!h) co_return no_session(r->session);
    // The session stream runs as a task of its own on a separate stream, and the control
    // connection goes on serving requests. A failure to open that stream is logged there, not
    // answered here.
    asio::co_spawn(ex_, open_session_stream(std::move(*h), v_.label, v_.name, v_.id, v_.opener, r->attach_tag, v_.mode),
                   asio::detached);
    co_return ok();
  }
  if (auto* r = std::get_if<req::Detach>(&request)) {
    // Detaching from a session that no longer exists has already got what it wanted, so no error
    // is sent.
    if (auto h = registry.get_session(r->session)) (void)send_command(*h, cmd::Detach{v_.id});
    co_return ok();
  }
  if (auto* r = std::get_if<req::NewSession>(&request)) {
    // A size of 0 by 0, as from a client that does not know its window yet, becomes 2 columns by 1
    // row.
    uint16_t cols = std::max<uint16_t>(r->cols, 2);
    uint16_t rows = std::max<uint16_t>(r->rows, 1);
    // Spawning blocks on the launcher: it runs on the blocking pool.
    auto create = [registry = state.registry, r = *r, cols, rows] {
      return registry->create_session(r.command, cols, rows, r.cwd, r.options);
    };
    auto created = co_await async::run_blocking(state.blocking, std::move(create));
    if (!created) co_return send_error(ErrorCode::Failed, created.error().to_string());
    co_return send(rep::SessionCreated{std::move(*created)});
  }
  if (auto* r = std::get_if<req::KillSession>(&request)) {
    if (!registry.kill_session(r->session)) co_return no_session(r->session);
    co_return ok();
  }
  if (auto* r = std::get_if<req::Ticket>(&request)) {
    // The ticket is made only after this wait has returned; sshEnrolTicket waits in the same way
    // before it calls the minter.
    co_await until_endpoint_online(state);
    auto ticket = state.ticket_minter(r->access, r->ttl_secs);
    if (!ticket) co_return send_error(ErrorCode::Failed, ticket.error().to_string());
    co_return send(rep::Ticket{std::move(*ticket)});
  }
  if (auto* r = std::get_if<req::RenameSession>(&request)) {
    auto h = registry.get_session(r->session);
    if (!h) co_return no_session(r->session);
    (void)send_command(*h, cmd::SetTitle{r->title});
    co_return ok();
  }
  if (auto* r = std::get_if<req::ControlMode>(&request)) {
    // Only a mark: run() makes the switch once the answer is out. A blank name falls back to the
    // label, so a connection labelled local runs as "local (cc)".
    control_mode_ = non_blank(r->name) ? r->name : fmt::format("{} (cc)", v_.label);
    co_return send(rep::ControlModeOk{});
  }
  if (auto* r = std::get_if<req::EnrollSshKey>(&request)) {
    auto bundle = ssh::issue_user_certificate(*state.ssh_ca, r->public_key, r->key_id, r->access, r->ttl_days,
                                              r->relay);
    if (!bundle) co_return send_error(ErrorCode::Invalid, bundle.error().to_string());
    SshCert cert{bundle->serial,      bundle->role,        bundle->expires_unix, bundle->endpoint_id,
                 bundle->hostname,    bundle->key_id,      bundle->certificate,  bundle->known_hosts,
                 bundle->ssh_config};
    co_return send(rep::SshCertReply{std::move(cert)});
  }
  if (auto* r = std::get_if<req::SshEnrollTicket>(&request)) {
    std::string relay = non_blank(r->relay) ? *r->relay : default_enroll_relay();
    // Tested after the default has been filled in, so a default of none is refused just like one
    // the client asked for.
    if (relay == "none") co_return send_error(ErrorCode::Invalid, "the scp flow needs a relay");
    co_await until_endpoint_online(state);
    auto ticket = state.ticket_minter(r->access, r->ttl_secs);
    if (!ticket) co_return send_error(ErrorCode::Invalid, ticket.error().to_string());
    auto scp = ssh::scp_enrol_command(*ticket, relay, state.hello_info.hostname);
    if (!scp) co_return send_error(ErrorCode::Invalid, scp.error().to_string());
    co_return send(rep::SshEnrollCommand{std::move(scp->command), std::move(scp->label), scp->expires_unix});
  }
  if (auto* r = std::get_if<req::IssuePasskeyCert>(&request)) {
    bool alg_ok = r->alg == kCoseEs256 || r->alg == kCoseEdDsa || r->alg == kCoseRs256;
    // Keys from 40 to 1024 bytes pass, both ends included, and only with one of the three
    // signature algorithms named above.
    if (!alg_ok || r->public_key.size() < 40 || r->public_key.size() > 1024)
      co_return send_error(ErrorCode::Invalid, fmt::format("unsupported passkey (alg {})", r->alg));
    // The certificate gets the mode of the viewer that asks, so a passkey cannot hold more access
    // than the connection that registered it. Its payload is the digest that check_passkey_key
    // compares at login.
    auto minted = mint_token(state.token_key, wire::TokenKind::PASSKEY_CERTIFICATE, to_wire(v_.mode),
                             kPasskeyCertLifetimeSecs, kFullTagLen, sha256_bytes(r->public_key));
    vlog()->info("viewer {}: passkey certified as {} ({})", v_.label, v_.mode, v_.name);
    co_return send(rep::PasskeyCert{std::move(minted.bytes), minted.expires});
  }
  if (auto* r = std::get_if<req::Ping>(&request)) co_return send(rep::Pong{r->value});
  if (auto* r = std::get_if<req::AttachInline>(&request)) {
    if (v_.origin == Origin::InSession) {
      // A grant is a pair of asking session and target, so it works in one direction only: a grant
      // for 3 to join 5 does not let 5 join 3. The lock is held to the end of this block, so
      // nothing inside it may suspend.
      std::lock_guard lock(state.join_grants_mu);
      if (!state.join_grants.contains({v_.in_session, r->session}))
        co_return refuse(fmt::format("session {} was not granted to you", r->session));
    }
    if (!registry.get_session(r->session)) co_return no_session(r->session);
    inline_attach_ = *r;
    co_return send(rep::AttachInlineOk{});
  }
  if (auto* r = std::get_if<req::JoinSession>(&request)) co_return on_join(*r);
  if (auto* r = std::get_if<req::Approve>(&request)) {
    if (!state.approvals->resolve_approval(r->id, r->approved, v_.name))
      co_return send_error(ErrorCode::NotFound, fmt::format("approval {} is not pending", r->id));
    co_return ok();
  }
  if (std::holds_alternative<req::ListApprovals>(request)) {
    // As with sessions, the callback queues directly, so that an encoding failure gets back to the
    // function that prepares the list.
    co_return queue_approval_list(state.approvals->list_approvals(), [&](std::vector<ApprovalInfo> listed) {
      return v_.writer->queue(rep::Approvals{std::move(listed)});
    });
  }
  if (auto* r = std::get_if<req::NewSessionIn>(&request)) {
    co_return send_error(ErrorCode::Failed, Registry::refuse_sandbox(std::move(r->command)).to_string());
  }
  if (std::holds_alternative<req::GithubStatus>(request)) {
    co_return send(rep::GithubLoginResolved{false, ""});
  }
  if (auto* r = std::get_if<req::Upgrade>(&request)) co_return co_await on_upgrade(*r);
  if (auto* r = std::get_if<req::PipeOpen>(&request)) co_return on_pipe_open(*r);
  // pipeData and pipeClose for a pipe this viewer does not have are ignored.
  if (auto* r = std::get_if<req::PipeData>(&request)) {
    if (auto it = pipes_.find(r->pipe_id); it != pipes_.end())
      (void)it->second.items.send(pipe_item::Data{std::move(r->data)});
  } else if (auto* r = std::get_if<req::PipeClose>(&request)) {
    if (auto it = pipes_.find(r->pipe_id); it != pipes_.end()) (void)it->second.items.send(pipe_item::Close{});
  }
  co_return ok();
}

// Each refusal is a pipeClosed sent straight as a reply. It does not pass through the event
// channel, so pipe_event_written does not see it and the backlogs of a running pipe with the same
// id stay as they are.
Status RequestLoop::on_pipe_open(const req::PipeOpen& r) {
  auto& state = *v_.state;
  // Finished pipes are cleared first; otherwise they would still hold their ids and count towards
  // the limit.
  std::erase_if(pipes_, [](const auto& p) { return p.second.done->load(); });
  auto closed = [&](std::string text) { return send(rep::PipeClosed{r.pipe_id, std::move(text)}); };
  if (!is_relay_destination(r.host, r.port, state.pipe_host, state.pipe_port))
    return closed(fmt::format("{}:{} is not a destination this daemon relays to", r.host, r.port));
  if (pipes_.contains(r.pipe_id)) return closed("pipe id in use");
  if (pipes_.size() >= kMaxPipesPerViewer) return closed("too many pipes open");
  vlog()->debug("viewer {}: pipe {} to {}:{}", v_.label, r.pipe_id, r.host, r.port);
  auto [items_tx, items_rx] = async::unbounded<PipeItem>();
  auto [drained_tx, drained_rx] = async::unbounded<int>();
  auto backlog = std::make_shared<PipeBacklog>(std::move(drained_tx));
  // A pipe may have finished while its last events are still queued. If id 7 is then opened again,
  // its deque holds the old backlog and the new one: events count against the front, and the old
  // pipeClosed removes it before the new pipe's events arrive.
  backlogs_[r.pipe_id].push_back(backlog);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // A strand of its own: the pipe's two directions share its state.
  asio::co_spawn(asio::make_strand(ex_),
                 pipe_task(r.host, r.port, r.pipe_id, std::move(items_rx), *events_tx_, backlog,
                           std::move(drained_rx)),
                 [done](std::exception_ptr) { done->store(true); });
  pipes_.emplace(r.pipe_id, PipeEntry{std::move(items_tx), std::move(done)});
  return ok();
}

// Called after the flush, once for every written event. Only pipeData and pipeClosed concern the
// backlog; other events are passed over.
void RequestLoop::pipe_event_written(const ViewerEvent& ev) {
  auto pipe_of = [](const ViewerEvent& e) -> std::optional<uint32_t> {
    if (auto* d = std::get_if<rep::PipeData>(&e)) return d->pipe_id;
    if (auto* c = std::get_if<rep::PipeClosed>(&e)) return c->pipe_id;
    return std::nullopt;
  };
  auto id = pipe_of(ev);
  if (!id) return;
  auto it = backlogs_.find(*id);
  if (it == backlogs_.end() || it->second.empty()) return;
  if (std::holds_alternative<rep::PipeClosed>(ev)) {
    it->second.pop_front();
    if (it->second.empty()) backlogs_.erase(it);
    return;
  }
  auto& backlog = *it->second.front();
  uint64_t n = std::get<rep::PipeData>(ev).data.size();
  uint64_t before = backlog.bytes.fetch_sub(n);
  // Wakes the pipe once, on the write that crosses the low mark. With a mark of 100, going from
  // 130 to 80 sends a wake-up and going from 80 to 40 does not. The comparison must agree with the
  // loop in viewer_read_loop, which waits while the count is at or above the mark.
  if (before >= kPipeBacklogLow && before - n < kPipeBacklogLow) (void)backlog.drained.send(0);
}

// Starts a wait for someone's approval and returns at once, so the loop goes on serving the
// viewer. The task holds a copy of the event sender, and that is the way its messages reach this
// connection.
Status RequestLoop::on_join(const req::JoinSession& r) {
  auto& state = *v_.state;
  auto sessions = state.registry->list_sessions();
  auto find = [&](uint64_t id) -> const SessionInfo* {
    for (const auto& s : sessions)
      if (s.id == id) return &s;
    return nullptr;
  };
  // The pointers refer into the `sessions` copy taken above, so they are good only until this
  // function returns.
  const SessionInfo* me = find(v_.in_session);
  const SessionInfo* target = find(r.target);
  if (!me || !target) return send_error(ErrorCode::NotFound, fmt::format("no session {}", r.target));
  // Removes finished waits, so the list does not grow with every join a long connection has asked
  // for.
  std::erase_if(joins_, [](const JoinTask& j) { return j.done->load(); });
  JoinTask task{std::make_shared<asio::cancellation_signal>(), std::make_shared<std::atomic<bool>>(false)};
  asio::co_spawn(ex_,
                 wait_for_join_approval(state.approvals, *events_tx_, me->id, me->title, target->id, target->title,
                                        r.command, r.cols, r.rows),
                 asio::bind_cancellation_slot(task.cancel->slot(),
                                              [keep = task.cancel, done = task.done](std::exception_ptr) {
                                                done->store(true);
                                              }));
  joins_.push_back(std::move(task));
  return ok();
}

awaitable<Status> RequestLoop::on_upgrade(const req::Upgrade& r) {
  // This connection asked for the upgrade: it is never counted or carried.
  v_.carry_guard.reset();
  // Two one-time channels: the first brings the daemon's answer here, the second tells the daemon
  // whether that answer has reached the socket.
  auto [tx, rx] = async::oneshot<Result<std::string>>();
  auto [written_tx, written_rx] = async::oneshot<bool>();
  (void)v_.state->upgrade_requests.send(UpgradeRequest{r.path, std::move(tx), std::move(written_rx)});
  asio::steady_timer limit(co_await asio::this_coro::executor, kUpgradeAnswerLimit);
  constexpr size_t kAnswered = 0, kTimedOut = 1;
  auto won = co_await async::select(rx.recv(), limit.async_wait(use_awaitable));
  if (won.index() == kTimedOut) co_return send_error(ErrorCode::Failed, "the daemon did not answer");
  auto& answer = std::get<kAnswered>(won);
  // An empty result means the other side let go of its sender without answering.
  if (!answer) co_return send_error(ErrorCode::Failed, "the daemon dropped the request");
  if (!*answer) co_return send_error(ErrorCode::Invalid, answer->error().to_string());
  // Out on the socket before the daemon may exec: a requester that lost
  // this answer would take the hand-over for a failure.
  auto sent = send(rep::UpgradeStarting{full_version(), std::move(**answer)});
  // Flushed here instead of by run(), because the daemon is waiting to hear how this very write
  // went.
  if (sent) sent = co_await v_.writer->flush();
  (void)written_tx.send(sent.ok());
  co_return sent;
}

}  // namespace

// Runs both directions of an attached viewer and returns when the stream is over or has been
// handed on. Without a carry handle neither side watches the carry signal, and the stream ends
// with this process.
awaitable<void> session_stream(SessionHandle session, uint64_t viewer_id, std::string name, ReadHalfPtr reader,
                               Bytes buffered, WriteHalfPtr writer, AccessMode mode, uint32_t stream_tag,
                               bool resumed, std::shared_ptr<CarryHandle> carry) {
  auto ex = co_await asio::this_coro::executor;
  auto [resync_tx, resync_rx] = async::unbounded<Resync>();
  CarryWatch writer_carry, reader_carry;
  if (carry) {
    // Each coroutine needs a receiver of its own: a change taken by one would not be seen by the
    // other.
    writer_carry.emplace(carry->state->carry_signal.subscribe());
    reader_carry.emplace(carry->state->carry_signal.subscribe());
  }
  auto handover = std::make_shared<StreamHandOver>();
  // Either task's end is the stream's end; the other one ends by itself.
  auto [done_tx, done_rx] = async::unbounded<int>();
  // Called when a coroutine completes, also by an exception, so the wait below cannot hang on a
  // side that failed. Each side reports once.
  auto report = [done = done_tx](std::exception_ptr) { (void)done.send(0); };
  asio::co_spawn(ex,
                 session_stream_writer(session, viewer_id, std::move(name), std::move(writer), std::move(resync_rx),
                                       std::move(writer_carry), handover, stream_tag, mode == AccessMode::ReadWrite,
                                       resumed),
                 report);
  asio::co_spawn(ex,
                 session_stream_reader(session, viewer_id, std::move(reader), std::move(buffered),
                                       std::move(resync_tx), std::move(reader_carry), handover),
                 report);
  (void)co_await done_rx.recv();
  // A carry needs what both sides leave behind, so the second one is awaited as well. In other
  // cases the first end is enough.
  if (carry && carry_raised(*carry->state)) {
    (void)co_await done_rx.recv();
    // With either part missing the stream cannot go on in the next process, and the viewer is
    // detached below like any other.
    if (handover->writer && handover->reader) {
      auto [read_half, unread] = std::move(*handover->reader);
      (void)carry_viewer(std::move(carry), carried::SessionStream{session.id, stream_tag}, std::move(unread),
                         std::move(read_half), std::move(handover->writer));
      co_return;
    }
  }
  (void)send_command(session, cmd::Detach{viewer_id});
  vlog()->debug("session {}: viewer {} stream closed", session.id, viewer_id);
}

awaitable<void> open_session_stream(SessionHandle session, std::string label, std::string name, uint64_t viewer_id,
                                    StreamOpener opener, uint32_t stream_tag, AccessMode mode) {
  auto halves = co_await opener();
  if (!halves) {
    vlog()->warn("viewer {}: cannot open session stream: {}", label, halves.error().to_string());
    co_return;
  }
  // No carry handle and no buffered bytes: a separately opened stream starts empty and is not
  // carried across an upgrade.
  co_await session_stream(std::move(session), viewer_id, std::move(name), std::move(halves->first), {},
                          std::move(halves->second), mode, stream_tag, false);
}

awaitable<Status> viewer_handshake(ViewerConn conn) {
  std::unique_ptr<CarryGuard> guard;
  // Made before the first wait, so a connection that can be carried counts from its very start,
  // while still in its handshake.
  if (conn.descriptor) guard = std::make_unique<CarryGuard>(conn.state);

  auto frames = std::make_unique<FrameSource>(std::move(conn.reader));
  auto writer = std::make_unique<FramedWriter>(std::move(conn.writer));

  // A point in time, not a duration, so a caller that had the connection earlier can make its own
  // waiting count towards the limit. Only the hello is bound by it.
  const auto deadline = conn.hello_deadline.value_or(std::chrono::steady_clock::now() + kHelloTimeout);
  constexpr size_t kFrame = 0, kTimedOut = 1;
  auto won = co_await async::select(frames->next(), async::sleep_until(deadline));
  if (won.index() == kTimedOut) co_return Error("hello timeout");
  auto& frame = std::get<kFrame>(won);
  if (!frame) co_return std::move(frame).error();
  if (!frame->has_value()) co_return Error("closed before hello");

  auto root = (**frame)->root<wire::Request>();
  if (!root) co_return std::move(root).error();
  uint16_t which = request_which(*root);
  if (which != request_discriminant<req::Hello>() && which < kRequestVariants)
    co_return Error("first frame was not hello");
  auto request = read_request(*root);
  if (!request) co_return std::move(request).error();
  auto& hello = std::get<req::Hello>(*request);

  const std::string& client_name = hello.client.name;
  // Used in logs, approvals and the session's view of the viewer: the label the client chose, or
  // its program name when that is blank.
  std::string name = non_blank(hello.client.label).value_or(client_name);

  // Checked before authentication, so a client with the wrong protocol does not use up its ticket
  // on a connection that cannot work.
  if (hello.protocol != kProtocolVersion) {
    std::string reason =
        fmt::format("protocol {} unsupported, want {}..={}", hello.protocol, kProtocolVersion, kProtocolVersion);
    co_return co_await reject(*writer, std::move(reason));
  }

  auto& state = *conn.state;
  AuthOutcome outcome = conn.origin == Origin::Endpoint ? authenticate_endpoint(state, hello.auth, conn.label, name)
                                                        : AuthOutcome(Authenticated{});
  if (auto* reason = std::get_if<std::string>(&outcome)) {
    std::string text = *reason;
    co_return co_await reject(*writer, std::move(text));
  }
  auto& accepted = std::get<Authenticated>(outcome);
  // Given up only once the client has been accepted. One rejected above keeps its place through
  // the pause in reject().
  conn.hello_place.reset();

  uint64_t id = next_viewer_id().fetch_add(1);
  vlog()->info("viewer {} ({}) authenticated as {}, id {}", conn.label, client_name, accepted.mode, id);
  rep::HelloOk ok_reply;
  ok_reply.viewer_id = id;
  ok_reply.access = accepted.mode;
  ok_reply.info = state.hello_info;
  ok_reply.credential = std::move(accepted.credential);
  ok_reply.credential_expires = accepted.credential_expires;
  auto queued = queue_session_list(state.registry->list_sessions(), [&](std::vector<SessionInfo> listed) {
    ok_reply.sessions = std::move(listed);
    // The reply is passed as it stands and not moved from, so the callback can be run again with
    // another list.
    return writer->queue(ok_reply);
  });
  if (!queued) {
    // Said to the viewer, not only to the log: it would see nothing but
    // the end of the connection.
    std::string reason = fmt::format("the daemon cannot send its helloOk reply: {}", queued.error().to_string());
    vlog()->warn("viewer {}: {}", conn.label, reason);
    co_return co_await reject(*writer, std::move(reason));
  }
  if (auto s = co_await writer->flush(); !s) co_return s;

  Viewer viewer;
  viewer.origin = conn.origin;
  viewer.in_session = conn.in_session;
  viewer.label = conn.label;
  viewer.name = std::move(name);
  viewer.descriptor = conn.descriptor;
  viewer.carry_guard = std::move(guard);
  viewer.id = id;
  viewer.mode = accepted.mode;
  viewer.frames = std::move(frames);
  viewer.writer = std::move(writer);
  viewer.opener = std::move(conn.opener);
  viewer.state = conn.state;
  RequestLoop loop(std::move(viewer));
  // No announcement: the helloOk just sent already had the session list.
  co_return co_await loop.run(false);
}

awaitable<std::optional<std::string>> serve_viewer(ViewerConn conn) {
  // Copied first, because the connection is moved into the handshake and the log lines below still
  // need its label.
  std::string label = conn.label;
  auto result = co_await viewer_handshake(std::move(conn));
  if (result) {
    vlog()->debug("viewer {}: closed", label);
    co_return std::nullopt;
  }
  vlog()->info("viewer {}: closed: {}", label, result.error().to_string());
  // The reason is returned only for a rejection made by reject(). Timeouts, broken streams and
  // duplicate hellos are logged and give nothing.
  if (result.error().is(ErrorKind::Refused)) co_return result.error().message();
  co_return std::nullopt;
}

// ---- carrying connections across an upgrade ---------------------------------

bool carry_raised(const DaemonState& state) { return *state.carry_signal.borrow(); }

// Completes when the signal's value changes. With no watch, or once the sender has gone, it never
// completes, which makes it usable as a select branch for connections that cannot be carried.
// Clearing the watch keeps the loops from asking a dead channel again.
awaitable<bool> carry_changed(CarryWatch& carry) {
  if (carry) {
    if (auto st = co_await carry->changed(); st) co_return carry->get();
    carry.reset();
  }
  co_return co_await async::never<bool>();
}

bool carry_viewer(std::shared_ptr<CarryHandle> handle, CarriedKind kind, Bytes unread, ReadHalfPtr reader,
                  WriteHalfPtr writer, const std::function<void()>& listed) {
  // The record gets a descriptor of its own, because the original still belongs to the socket
  // behind the halves. Both refer to the same connection, and each can be closed without ending
  // the other.
  auto copy = dup_fd(handle->descriptor);
  if (!copy) {
    vlog()->warn("viewer {}: not carried: {}", handle->viewer_id, copy.error().to_string());
    // The parameters go out of scope here, and the guard with the handle, so an upgrade does not
    // wait for a connection it cannot take along.
    return false;
  }
  CarriedViewer record;
  record.fd = Fd(*copy);
  record.access = handle->mode;
  record.kind = std::move(kind);
  record.viewer_id = handle->viewer_id;
  record.inside_session = handle->in_session;
  // Must be every byte received and not yet served, in order: the next process sees these first
  // and then whatever is left in the socket.
  record.pending_input = std::move(unread);
  record.label = handle->name;
  // The halves are stored beside the record, so the socket they share stays open for as long as
  // the list entry exists.
  auto kept = std::make_shared<Halves>(std::move(reader), std::move(writer));
  {
    // Connections run on executors of their own and may reach this list at the same moment.
    std::lock_guard lock(handle->state->carried_mu);
    handle->state->carried.push_back(DaemonState::Carried{std::move(record), std::move(kept)});
  }
  if (listed) listed();
  // Only now: the upgrade stops waiting once the count is down, and by then
  // every connection counted is in the list.
  handle->guard.reset();
  return true;
}

namespace {

// A carried viewer with its socket rebuilt in this process. The label is made anew for logging;
// name, id and access come from the record.
struct Resumed {
  std::shared_ptr<LocalSocket> socket;
  Origin origin = Origin::Local;
  uint64_t in_session = 0;
  std::string label;
  std::string name;
  uint64_t id = 0;
  AccessMode mode = AccessMode::ReadWrite;
};

std::shared_ptr<CarryHandle> resumed_carry_handle(const Resumed& r, const SharedState& state) {
  auto handle = std::make_shared<CarryHandle>();
  // A new guard makes the resumed connection count for the next upgrade, so a connection can be
  // carried any number of times.
  handle->guard = std::make_unique<CarryGuard>(state);
  handle->state = state;
  if (r.origin == Origin::InSession) handle->in_session = r.in_session;
  handle->name = r.name;
  handle->viewer_id = r.id;
  // Borrowed from the socket, so `r` has to stay alive as long as the handle is in use; the resume
  // coroutines hold it in their own frames.
  handle->descriptor = r.socket->native_handle();
  handle->mode = r.mode;
  return handle;
}

void close_socket(LocalSocket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
}

// Rebuilds what the handshake would have set up, without a new hello: the client is not asked to
// introduce itself again.
awaitable<void> serve_resumed_viewer(Resumed r, Bytes unread, SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  Viewer viewer;
  viewer.origin = r.origin;
  viewer.in_session = r.in_session;
  viewer.label = r.label;
  viewer.name = r.name;
  viewer.descriptor = r.socket->native_handle();
  viewer.carry_guard = std::make_unique<CarryGuard>(state);
  viewer.id = r.id;
  viewer.mode = r.mode;
  // The carried bytes go through the decoder ahead of the socket, so requests sent during the
  // upgrade are answered in their order.
  viewer.frames = std::make_unique<FrameSource>(std::move(reader), std::move(unread));
  viewer.writer = std::make_unique<FramedWriter>(std::move(writer));
  viewer.opener = open_local_stream();
  viewer.state = state;
  RequestLoop loop(std::move(viewer));
  // Announces the session list first, since changes during the switch of processes were reported
  // to nobody.
  auto result = co_await loop.run(true);
  if (!result) vlog()->info("resumed viewer closed: {}", result.error().to_string());
  close_socket(*r.socket);
}

awaitable<void> resume_session_stream(Resumed r, SessionHandle session, carried::SessionStream stream,
                                      Bytes unread, SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  auto carry = resumed_carry_handle(r, state);
  // The carried tag goes into the new attach, and the resumed flag makes the writer announce the
  // upgrade before the new snapshot.
  co_await session_stream(std::move(session), r.id, r.name, std::move(reader), std::move(unread), std::move(writer),
                          r.mode, stream.stream_tag, true, std::move(carry));
  close_socket(*r.socket);
}

awaitable<void> resume_control_mode(Resumed r, std::shared_ptr<const CarriedClientState> client, Bytes unread,
                                    SharedState state) {
  auto [reader, writer] = local_halves(r.socket);
  auto carry = resumed_carry_handle(r, state);
  // Named first: GCC 12 destroys a temporary built in a co_await argument
  // twice.
  auto input = with_prefix(std::move(unread), std::move(reader));
  // Nothing is passed as initial input: the carried bytes have been put in front of the reader
  // instead, so they are read as a continuation of the running client.
  Bytes no_initial_bytes;
  co_await cc::run_control_mode(std::move(carry), std::move(client), std::move(no_initial_bytes), r.name,
                                std::move(input), std::move(writer), state, r.id, r.mode);
  close_socket(*r.socket);
}

}  // namespace

// Starts one task for each carried connection and does not wait for them. A record that cannot be
// rebuilt is skipped with a warning, and the others go on.
void resume_viewers(std::vector<CarriedViewer> viewers, SharedState state, asio::any_io_executor ex) {
  for (auto& v : viewers) {
    // The descriptor had to survive the exec that started this process. Marking it close-on-exec
    // again keeps it out of programs started from here on.
    if (auto st = set_cloexec(v.fd.get(), true); !st) {
      vlog()->warn("viewer {}: not resumed: {}", v.viewer_id, st.error().to_string());
      continue;  // the record's descriptor closes with it
    }
    Resumed r;
    // A strand for each connection: the reader and writer coroutines of a session stream share
    // state without locks and must not run at the same time.
    r.socket = std::make_shared<LocalSocket>(asio::make_strand(ex));
    boost::system::error_code ec;
    // Ownership changes only on success. Until then the record closes the descriptor; afterwards
    // the socket does, and the record has to release it, or it would be closed twice.
    r.socket->assign(asio::local::stream_protocol(), v.fd.get(), ec);
    if (!ec) r.socket->non_blocking(true, ec);
    if (ec) {
      vlog()->warn("viewer {}: not resumed: {}", v.viewer_id, ec.message());
      if (r.socket->is_open()) (void)v.fd.release();  // the socket closes it
      continue;
    }
    (void)v.fd.release();
    if (v.inside_session) {
      r.origin = Origin::InSession;
      r.in_session = *v.inside_session;
      r.label = fmt::format("session {}", *v.inside_session);
    } else {
      r.label = "local";
    }
    // The record's label field holds the client's name, as carry_viewer stored it, and not the
    // label used in log lines.
    r.name = v.label;
    r.id = v.viewer_id;
    r.mode = v.access;
    vlog()->info("viewer {} resumed ({})", v.viewer_id, carried_kind_name(v.kind));
    // Fetched before `r` is moved: function arguments are evaluated in no fixed order, so r.socket
    // could already be empty inside the co_spawn call.
    auto socket_ex = r.socket->get_executor();
    if (std::holds_alternative<carried::RequestLoop>(v.kind)) {
      asio::co_spawn(socket_ex, serve_resumed_viewer(std::move(r), std::move(v.pending_input), state), asio::detached);
    } else if (auto* stream = std::get_if<carried::SessionStream>(&v.kind)) {
      auto session = state->registry->get_session(stream->session);
      // The session did not make it into this process, so there is nothing to show. The client
      // sees an orderly end of the stream.
      if (!session) {
        r.socket->shutdown(LocalSocket::shutdown_send, ec);
        close_socket(*r.socket);
        continue;
      }
      asio::co_spawn(socket_ex,
                     resume_session_stream(std::move(r), std::move(*session), *stream, std::move(v.pending_input),
                                           state),
                     asio::detached);
    } else {
      // The client's state is moved out of reach of this loop into a shared constant copy, because
      // the task runs on after the records are gone.
      auto client = std::make_shared<const CarriedClientState>(std::get<carried::ControlMode>(v.kind).state);
      asio::co_spawn(socket_ex, resume_control_mode(std::move(r), std::move(client), std::move(v.pending_input), state),
                     asio::detached);
    }
  }
}

}  // namespace mq::daemon

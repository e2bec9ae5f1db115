#pragma once
// The two halves of a byte stream, through which every viewer connection is
// seen whatever carries it: a QUIC stream of the peer-to-peer endpoint or a
// control-socket connection. Also what opens a further stream to the same
// peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "platform/async/pending.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/frame.hpp"

namespace mq::daemon {

// The receiving half of a byte stream: 0 bytes means the stream ended.
class ReadHalf {
 public:
  virtual ~ReadHalf() = default;
  virtual boost::asio::awaitable<Result<std::size_t>> read_some(std::span<uint8_t> buf) = 0;
  // Ends a read that waits and makes every later one fail at once, without
  // taking a byte from the stream, so that the stream can be handed on
  // whole. Called on the stream's executor. Streams that are never handed
  // on ignore it.
  virtual void stop() {}
};

// The sending half of a byte stream.
class WriteHalf {
 public:
  virtual ~WriteHalf() = default;
  virtual boost::asio::awaitable<Status> write_all(std::span<const uint8_t> bytes) = 0;
  // Writes some of `bytes`, waiting until at least one byte can go, and
  // says how many went. Cancelled while it waits, it has written nothing,
  // so a writer can give up on a peer that does not read and still know
  // what reached the stream. Streams that never need that write them all.
  virtual boost::asio::awaitable<Result<std::size_t>> write_some(std::span<const uint8_t> bytes);
  // Writes what of `bytes` the stream takes without waiting, and says how
  // much: 0 when it would wait (or cannot tell), so that a writer that must
  // also watch for something else needs no race for a write that goes at once.
  virtual Result<std::size_t> write_now(std::span<const uint8_t>) { return std::size_t{0}; }
  // Ends the sending side; the peer reads the end of the stream.
  virtual boost::asio::awaitable<void> shutdown() = 0;
};

using ReadHalfPtr = std::unique_ptr<ReadHalf>;
using WriteHalfPtr = std::unique_ptr<WriteHalf>;
using Halves = std::pair<ReadHalfPtr, WriteHalfPtr>;

using LocalSocket = boost::asio::local::stream_protocol::socket;
Halves local_halves(std::shared_ptr<LocalSocket> socket);
// A read half that yields `first` before what `rest` reads.
ReadHalfPtr with_prefix(Bytes first, ReadHalfPtr rest);
// What a stopped read half answers, as an error of kind Stopped.
inline constexpr const char* kReadStopped = "the stream was handed over";
Halves quic_halves(p2p::BiStream stream);

// The streams the peer opens on `conn`, one accept at a time; an accept
// that loses a race against a deadline goes on and owns its handle.
async::Pending<Result<p2p::BiStream>> incoming_streams(p2p::Connection conn);

// Opens a further stream to the same peer.
using StreamOpener = std::function<boost::asio::awaitable<Result<Halves>>()>;
StreamOpener open_endpoint_stream(p2p::Connection conn);
StreamOpener open_local_stream();
inline constexpr const char* kLocalControlOnly = "the local socket carries control only";

}  // namespace mq::daemon

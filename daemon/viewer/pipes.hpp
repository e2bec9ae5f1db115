#pragma once
// Pipes: TCP connections that the daemon opens for a viewer to a
// destination it relays to. Their data travels as requests and events on
// the viewer's control stream, and the remote end is held back while the
// viewer falls behind.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "platform/async/channel.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

// A pipe connects within this limit, and after the viewer has finished
// sending, relays the remote end's answer for this much longer.
inline constexpr std::chrono::seconds kPipeConnectLimit{20};
inline constexpr std::chrono::seconds kPipeDrainLimit{5};
inline constexpr std::size_t kPipeReadBytes = 65'536;
// A pipe stops reading its socket while more than the high mark of its data
// waits to be written to the viewer, and reads again below the low mark.
inline constexpr uint64_t kPipeBacklogHigh = 4'194'304;
inline constexpr uint64_t kPipeBacklogLow = kPipeBacklogHigh / 2;

namespace pipe_item {
struct Data {
  Bytes bytes;
};
struct Close {};
}  // namespace pipe_item
using PipeItem = std::variant<pipe_item::Data, pipe_item::Close>;

// How much of a pipe's data is on its way to the viewer: the pipe adds what
// it reads, the request loop takes off what it has written, and wakes the
// pipe once the backlog is down to the low mark.
struct PipeBacklog {
  explicit PipeBacklog(async::UnboundedSender<int> d) : drained(std::move(d)) {}
  std::atomic<uint64_t> bytes{0};
  async::UnboundedSender<int> drained;
  // Set once the pipe has said its last word; nothing more goes out.
  bool closed = false;
};

// Connects to `host`:`port`, sends pipeOpened, and relays `items` to the
// remote end and what it sends to `events`, until one side has finished;
// pipeClosed is the last event.
boost::asio::awaitable<void> pipe_task(std::string host, uint16_t port, uint32_t pipe_id,
                                       async::Receiver<PipeItem> items, async::UnboundedSender<ViewerEvent> events,
                                       std::shared_ptr<PipeBacklog> backlog, async::Receiver<int> drained);

}  // namespace mq::daemon

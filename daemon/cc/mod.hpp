#pragma once
// One tmux control-mode client's loop: its line stream in and out, each
// line run as commands, and its end. Started by the control socket's
// request loop, by SSH channels and by the resumption of a carried
// connection after an upgrade.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "daemon/cc/client.hpp"

namespace mq::daemon::cc {

// ---- the line reader and writer ----

// What the reader hands back when it stops for a carry: its half and the
// bytes not yet cut into lines.
using ReaderRest = std::optional<std::pair<ReadHalfPtr, Bytes>>;

// Cuts the input into lines and sends them to the loop; `InputClosed` once
// at the end of the input or on a read error. A carriage return, a line
// feed, or a carriage return directly followed by a line feed ends a line.
// When `carry` sees the carry signal raised, the reader stops without
// taking another byte from the stream and returns its half with the bytes
// that do not make a whole line yet.
boost::asio::awaitable<ReaderRest> read_control_lines(Bytes initial, ClientEventSender events, ReadHalfPtr input,
                                                      std::optional<async::WatchReceiver<bool>> carry = std::nullopt);
// What the loop may tell its writer while the writer waits for the client.
// Drops the lines queued before the `before`-th that it has not taken yet
// (the line it is writing is finished, so the stream stays whole).
struct DropQueued {
  uint64_t before = 0;
};
// Stops writing at once and hands back what is not written.
struct StopWriting {};
using WriterOrder = std::variant<DropQueued, StopWriting>;

// What the writer hands back: its half and, when it was stopped, the bytes
// not written yet (the rest of the line it was writing, then every line
// still queued, each with its line feed).
struct WriterRest {
  WriteHalfPtr half;
  Bytes unwritten;
};

// Writes every queued line followed by a line feed until the queue closes,
// a write fails or `orders` says stop. With a backlog, takes what it wrote
// off it and calls `drained` after a write that brought the backlog back
// under its resume mark while pane output was owed a repaint or a command
// waited for room.
boost::asio::awaitable<WriterRest> write_control_lines(
    async::Receiver<std::string> lines, WriteHalfPtr output, std::shared_ptr<OutputBacklog> backlog = nullptr,
    std::function<void()> drained = {}, std::optional<async::Receiver<WriterOrder>> orders = std::nullopt);

// Serves one control-mode client from its first line to its end. Reports no
// error: failures end the client and are logged.
boost::asio::awaitable<void> run_control_mode(std::shared_ptr<CarryHandle> carry,
                                              std::shared_ptr<const CarriedClientState> carried,
                                              Bytes initial_input, std::string label, ReadHalfPtr input,
                                              WriteHalfPtr output, SharedState daemon, uint64_t viewer_id,
                                              AccessMode access);

}  // namespace mq::daemon::cc

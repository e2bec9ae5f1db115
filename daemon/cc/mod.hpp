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
// Writes every queued line followed by a line feed until the queue closes
// or a write fails; returns the half. With a backlog, takes what it wrote
// off it and calls `drained` after a write that brought a backlog with
// dropped pane output back under its resume mark.
boost::asio::awaitable<WriteHalfPtr> write_control_lines(async::Receiver<std::string> lines, WriteHalfPtr output,
                                                         std::shared_ptr<OutputBacklog> backlog = nullptr,
                                                         std::function<void()> drained = {});

// Serves one control-mode client from its first line to its end. Reports no
// error: failures end the client and are logged.
boost::asio::awaitable<void> run_control_mode(std::shared_ptr<CarryHandle> carry,
                                              std::shared_ptr<const CarriedClientState> carried,
                                              Bytes initial_input, std::string label, ReadHalfPtr input,
                                              WriteHalfPtr output, SharedState daemon, uint64_t viewer_id,
                                              AccessMode access);

}  // namespace mq::daemon::cc

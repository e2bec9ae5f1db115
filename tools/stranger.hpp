#pragma once
// A stranger who knows a daemon's endpoint id and floods it before saying
// hello, for the test that bounds what it may send and the benchmark that
// measures what it costs.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/p2p/endpoint.hpp"

namespace mq::viewer {

// What a flood got in: bytes whose write completed, and streams opened.
struct FloodCount {
  std::atomic<std::size_t> written{0};
  std::atomic<int> opened{0};
};

// Opens a stream on `conn` and sends what an attacker would: on the first
// stream (`index` 0) the length of the largest frame and all of its body
// but the last byte, so that the frame never completes; on any other 1 MiB.
// Writes go `piece` bytes at a time; ends when the connection does.
inline p2p::Task<void> flood_before_hello(p2p::Connection conn, int index, std::size_t piece,
                                          std::shared_ptr<FloodCount> count) {
  constexpr std::size_t kFrame = 1 << 20;
  auto stream = co_await conn.open_bi();
  if (!stream) co_return;
  ++count->opened;
  const std::string bytes(piece, 'f');
  std::size_t left = kFrame;
  if (index == 0) {
    const char header[4] = {0, 0, 0x10, 0};  // kFrame, little-endian
    if (!(co_await stream->send.write(std::string_view(header, 4))).ok()) co_return;
    left = kFrame - 1;
  }
  while (left > 0) {
    std::size_t k = std::min(left, bytes.size());
    if (!(co_await stream->send.write(std::string_view(bytes.data(), k))).ok()) co_return;
    count->written += k;
    left -= k;
  }
}

}  // namespace mq::viewer

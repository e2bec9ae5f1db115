/*
 * Switches the terminal to raw mode and back, and passes input from a detached thread through a
 * channel that holds one chunk.
 */
#include "daemon/core/stdin.hpp"

#include <thread>

namespace mq::local {

std::optional<termios> enter_raw_mode() {
  termios saved{};
  if (::isatty(STDIN_FILENO) != 1 || ::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios raw = saved;
  ::cfmakeraw(&raw);
  // cfmakeraw turns output processing off; without it a newline would not return to the first
  // column.
  raw.c_oflag |= OPOST | ONLCR;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
  return saved;
}

void RawStdin::restore() {
  if (saved_) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
  // Emptied so that the destructor does nothing after an explicit restore.
  saved_.reset();
}

async::Receiver<Result<Bytes>> read_stdin_chunks(std::size_t chunk_bytes) {
  auto [tx, rx] = async::bounded<Result<Bytes>>(1);
  std::thread([tx = std::move(tx), chunk_bytes] {
    // A failed send ends the loop, though only after the current read returns.
    for_each_stdin_chunk(
        chunk_bytes,
        [&](std::span<const uint8_t> chunk) { return tx.send_blocking(Bytes(chunk.begin(), chunk.end())).ok(); },
        [&](Error e) { (void)tx.send_blocking(std::move(e)); });
  }).detach();
  return std::move(rx);
}

}  // namespace mq::local

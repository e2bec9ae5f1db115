#pragma once
// Standard input of a command-line client: raw mode for as long as a command
// needs it, and reading it with blocking reads on a thread of its own. Shared
// by `attach`, `cc` and `cc --all`'s merge.

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/async/channel.hpp"
#include "platform/base/error.hpp"
#include "proto/frame.hpp"

namespace mq::local {

// Raw mode with output processing kept on, for `cc`; nothing when standard
// input is not a terminal.
std::optional<termios> enter_raw_mode();

// Standard input in that raw mode for as long as this lives (or until
// `restore`); nothing changes when standard input is no terminal.
class RawStdin {
 public:
  RawStdin() : saved_(enter_raw_mode()) {}
  RawStdin(const RawStdin&) = delete;
  RawStdin& operator=(const RawStdin&) = delete;
  ~RawStdin() { restore(); }
  void restore();

 private:
  std::optional<termios> saved_;
};

// Standard input in chunks of up to `chunk_bytes`, read by a thread of its
// own so that a blocked read holds no runtime thread; an empty chunk is the
// end of input. The thread is not waited for when the reader is dropped.
async::Receiver<Result<Bytes>> read_stdin_chunks(std::size_t chunk_bytes);

// Reads standard input with blocking reads and hands each chunk to `take`,
// an empty one at the end of input; stops early when `take` says so. An
// error reading ends the loop through `failed`.
template <typename Take, typename Failed>
void for_each_stdin_chunk(std::size_t chunk_bytes, Take take, Failed failed) {
  Bytes buf(chunk_bytes);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed(Error::from_errno("reading standard input"));
      return;
    }
    if (!take(std::span<const uint8_t>(buf.data(), std::size_t(n))) || n == 0) return;
  }
}

}  // namespace mq::local

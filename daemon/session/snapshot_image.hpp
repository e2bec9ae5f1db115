#pragma once
// A snapshot on its way out: its bytes as a sequence of pieces, the first
// of them everything a viewer needs to show the screens, the others often
// shared with the history pages that keep their encoded sections. Reading
// may compute what follows the pieces (the final digest), so every reading
// goes through a reader of its own. An image never changes once made and
// may be read on any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace mq::daemon {

class SnapshotImage {
 public:
  virtual ~SnapshotImage() = default;
  virtual uint64_t size() const = 0;

  class Reader {
   public:
    virtual ~Reader() = default;
    // The next piece, valid until the next call; empty at the end.
    virtual std::span<const uint8_t> next() = 0;
  };
  virtual std::unique_ptr<Reader> read() const = 0;
};

using SharedImage = std::shared_ptr<const SnapshotImage>;

// An image of bytes held whole, read as one piece.
SharedImage image_of(std::vector<uint8_t> bytes);
// Every byte of an image in one buffer.
std::vector<uint8_t> flatten(const SnapshotImage& image);

}  // namespace mq::daemon

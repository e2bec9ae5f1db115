// Frame reading from untrusted bytes: reassembly in arbitrary splits, segment
// tables, and every message reader over whatever root the frame holds.
#include <cstddef>
#include <cstdint>

#include "proto/frame.hpp"
#include "proto/messages.hpp"

namespace {

void read_all(mq::InMessage& m) {
  if (auto r = m->root<mq::wire::Request>(); r.ok()) (void)mq::read_request(*r);
  if (auto r = m->root<mq::wire::Reply>(); r.ok()) {
    (void)mq::read_reply(*r);
    (void)mq::read_event_reply(*r);
  }
  if (auto r = m->root<mq::wire::SessionStreamFrame>(); r.ok()) (void)mq::read_stream_frame(*r);
  if (auto r = m->root<mq::wire::SessionStreamInput>(); r.ok()) (void)mq::read_stream_input(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses how the rest is split into reads.
  size_t step = size_t(data[0]) + 1;
  mq::FrameDecoder d;
  for (size_t at = 1; at < size; at += step) {
    size_t n = std::min(step, size - at);
    d.feed(std::span<const uint8_t>(data + at, n));
    while (auto r = d.next()) {
      if (!r->ok()) {
        // An oversized prefix leaves the decoder out of step; a caller ends
        // the stream there.
        if (r->error().message().starts_with("frame of")) return 0;
        continue;
      }
      read_all(r->value());
    }
  }
  (void)d.take_buffered();
  return 0;
}

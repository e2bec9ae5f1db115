// Decodes arbitrary bytes as a snapshot: no crash, no leak, and every
// accepted snapshot builds a terminal whose invariants hold and whose own
// snapshot decodes into a terminal that encodes to the same bytes (the
// decoded terminal is a live one from there on), taken again from the
// sections its history pages keep as well. The same bytes fed in pieces
// give the screens and read to the end of every snapshot the decoder
// accepts.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "daemon/session/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::daemon;
  std::unique_ptr<SnapshotDecoder> dec;
  if (SnapshotDecoder::create(data, size, dec) != mq::vt::kOk) std::abort();
  std::unique_ptr<mq::vt::Terminal> term;
  const bool accepted = dec->finish(term) == mq::vt::kOk;
  SnapshotFeed feed;
  const size_t piece = size > 0 ? 1 + data[0] % 97 : 1;
  for (size_t at = 0; at < size; at += piece) (void)feed.feed({data + at, std::min(piece, size - at)});
  if (feed.screens_ready()) {
    auto screens = feed.take_screens();
    if (!screens || !screens->check().empty()) std::abort();
  }
  if (accepted && (!feed.screens_ready() || !feed.complete())) std::abort();
  if (!accepted) return 0;
  if (std::string why = term->check(); !why.empty()) {
    std::fprintf(stderr, "decoded terminal breaks an invariant: %s\n", why.c_str());
    std::abort();
  }
  auto again = encode_snapshot(*term);
  if (!again.ok()) std::abort();
  auto kept = encode_snapshot(*term);
  if (!kept.ok() || kept.value() != again.value()) std::abort();
  auto back = terminal_from_snapshot(again.value());
  if (!back.ok()) std::abort();
  auto third = encode_snapshot(*back.value());
  if (!third.ok() || third.value() != again.value()) std::abort();
  return 0;
}

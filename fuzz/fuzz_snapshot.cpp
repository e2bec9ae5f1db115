// Decodes arbitrary bytes as a snapshot: no crash, no leak, and every
// accepted snapshot builds a terminal whose invariants hold and whose own
// snapshot decodes into a terminal that encodes to the same bytes (the
// decoded terminal is a live one from there on).
#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "daemon/snapshot.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::daemon;
  std::unique_ptr<SnapshotDecoder> dec;
  if (SnapshotDecoder::create(data, size, dec) != mq::vt::kOk) std::abort();
  std::unique_ptr<mq::vt::Terminal> term;
  if (dec->finish(term) != mq::vt::kOk) return 0;
  if (std::string why = term->check(); !why.empty()) {
    std::fprintf(stderr, "decoded terminal breaks an invariant: %s\n", why.c_str());
    std::abort();
  }
  auto again = encode_snapshot(*term);
  if (!again.ok()) std::abort();
  auto back = terminal_from_snapshot(again.value());
  if (!back.ok()) std::abort();
  auto third = encode_snapshot(*back.value());
  if (!third.ok() || third.value() != again.value()) std::abort();
  return 0;
}

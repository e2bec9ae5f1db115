// Feeds random bytes to the VT parser in chunks and checks after every chunk
// that the pending input it hands out is canonical and rebuilds the same
// state, and that chunking never changes what the parser does; then feeds
// them to a small terminal with a short history and checks its invariants
// every few hundred bytes, with the render state and one of the formatters
// reading it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/vt/format.hpp"
#include "platform/vt/parser.hpp"
#include "platform/vt/render.hpp"
#include "platform/vt/terminal.hpp"

namespace {

using mq::vt::Intermediates;
using mq::vt::Params;

// Folds every action into a running hash so that two runs can be compared
// without keeping a log.
struct Digest {
  uint64_t h = 1469598103934665603ULL;
  void mix(uint64_t v) { h = (h ^ v) * 1099511628211ULL; }
  void print(char32_t cp) { mix(cp); }
  void print_ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) mix(static_cast<unsigned char>(s[i]));
  }
  void print_text(const char32_t* cps, size_t n) {
    for (size_t i = 0; i < n; ++i) mix(cps[i]);
  }
  void execute(uint8_t c) { mix(0x100 | c); }
  void seq(const Params& p, Intermediates i, uint8_t f, uint64_t kind) {
    mix(kind);
    for (size_t k = 0; k < p.size(); ++k) mix((uint64_t{p.value(k)} << 2) | (p.missing(k) << 1) | p.is_sub(k));
    for (char c : i.view()) mix(static_cast<unsigned char>(c));
    mix(f);
  }
  void csi_dispatch(const Params& p, Intermediates i, uint8_t f) { seq(p, i, f, 0x200); }
  void esc_dispatch(Intermediates i, uint8_t f) { seq(Params{}, i, f, 0x300); }
  void osc_dispatch(std::string_view s, uint8_t t) {
    mix(0x400);
    for (char c : s) mix(static_cast<unsigned char>(c));
    mix(t);
  }
  void dcs_hook(const Params& p, Intermediates i, uint8_t f) { seq(p, i, f, 0x500); }
  void dcs_put(std::string_view s) {
    for (char c : s) mix(0x600 | static_cast<unsigned char>(c));
  }
  void dcs_unhook() { mix(0x700); }
};

constexpr size_t kMaxInput = 1024;
// The terminal's invariants are checked, and the render state updated, after
// the chunk that crosses each multiple of this many bytes and at the end: a
// broken invariant stays broken until the rows it is in go, dirty marks add
// up between paints, and both walk every row and the history.
constexpr size_t kCheckBytes = 256;
// History enough to scroll into and drop from often; every check, paint and
// format walks all of it.
constexpr uint64_t kHistoryLines = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk length so that sequences are cut at
  // every kind of place, and the output format read at the end.
  const size_t chunk = 1 + data[0] % 17;
  const auto format = static_cast<mq::vt::Format>(data[0] / 17 % 3);
  ++data;
  --size;
  // What a terminal can get into is reached within a kilobyte; longer inputs
  // only make each execution dearer.
  if (size > kMaxInput) size = kMaxInput;

  Digest whole_d;
  mq::vt::Parser<Digest> whole(whole_d);
  whole.feed(data, size);

  Digest d;
  mq::vt::Parser<Digest> p(d);
  p.set_capture_limit(4096);
  std::string pending;
  std::string again;
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    p.feed(data + off, n);
    int rc = p.pending_input(pending);
    if (rc == mq::vt::kNoValue || rc == mq::vt::kLimitExceeded) continue;
    if (rc != mq::vt::kOk) abort();
    if (mq::vt::validate_pending_input(pending) != mq::vt::PendingCheck::Valid) abort();
    Digest rd;
    mq::vt::Parser<Digest> replay(rd);
    replay.set_capture_limit(pending.size());
    replay.feed(pending);
    if (replay.state() != p.state()) abort();
    if (replay.pending_input(again) != mq::vt::kOk || again != pending) abort();
  }
  if (d.h != whole_d.h) abort();
  if (p.state() != whole.state() || p.at_rest() != whole.at_rest()) abort();

  // A small terminal so that wrapping, scrolling and history happen often.
  mq::vt::Terminal term(static_cast<uint16_t>(1 + chunk), static_cast<uint16_t>(1 + chunk % 7));
  term.set_scrollback_lines(kHistoryLines);
  term.set_capture_limit(4096);
  std::string replies;
  term.set_pty_writer([&replies](std::string_view r) { replies.append(r); });
  mq::vt::RenderState render;
  for (size_t off = 0; off < size; off += chunk) {
    size_t n = size - off < chunk ? size - off : chunk;
    term.feed(data + off, n);
    if ((off + n) / kCheckBytes == off / kCheckBytes && off + n < size) continue;
    if (!term.check().empty()) abort();
    if (render.update(term) != 0) abort();
    render.clear_dirty();
  }
  std::string out;
  mq::vt::FormatOptions opts;
  opts.format = format;
  mq::vt::format_terminal(term, opts, out);
  return 0;
}

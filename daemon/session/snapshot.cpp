#include "daemon/session/snapshot.hpp"

#include <blake3.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <new>
#include <string>

#include "daemon/session/crc32c.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/base/endian.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

namespace mq::daemon {
namespace {

using F = SnapshotFault;

constexpr uint8_t kMagic[8] = {'V', 'E', 'V', 'E', 'V', 'I', 'Z', 'I'};
constexpr uint16_t kVersion = 1;
// A record's header: u16 kind, u32 length, u32 CRC32C of the header's
// first six bytes and the body.
constexpr size_t kHeaderBytes = 10;
// The unfinished sequence a restored terminal is fed again goes in pieces
// of this size; its capture limit is the sequence's own length.
constexpr size_t kReplayChunk = 4096;

enum Kind : uint16_t {
  kState = 1,
  kScreen = 2,
  kPage = 3,
  kHistory = 4,
  kFirstDigest = 5,
  kFinalDigest = 6,
  kPending = 7,
};

// Every number is little-endian; a text is a u32 length and its bytes.
//
// Style record (16 bytes): foreground, background and underline colour,
// each a kind byte (0 none, 1 palette: the index and two zero bytes, 2 RGB:
// red, green, blue); then u16 flags (vt::Style::kFlagMask) and u16 zero.
//
// Hyperlink record: u8 kind, then for kind 1 (implicit) a u32 number, for
// kind 2 (explicit) the id as a text; then the URI as a text. Where a
// hyperlink may be absent (the cursor's), kind 0 stands for none.
//
// Page section (kind 3):
//   u16 cols, u16 rows, u16 style count, u16 hyperlink count,
//   u16 style capacity, u16 hyperlink bytes, u32 grapheme bytes,
//   u32 string bytes: the page's capacity;
//   per style: u16 id, style record; per hyperlink: u16 id, hyperlink record;
//   per row: u8 row flags, u16 n, then the row's first n cells (the blank
//   cells after the last written one are left out), each as wide as the
//   row's cell class says;
//   u32 grapheme count; per grapheme: u16 y, u16 x, u16 count, then the
//   code points that follow the cell's first one, u32 each.
//
// Row flags:
//   bit 0      the row wraps into the next
//   bit 1      the row continues the one before
//   bits 2-3   semantic prompt (0 none, 1 prompt, 2 secondary prompt; 3
//              reads as 0)
//   bits 4-5   cell class: each cell takes 1 << class bytes
//
// Cells, by the row's class, the smallest that holds every cell of the row:
//   class 0    1 byte: the code point; the cell word has no bit outside the
//              code point's low 8 bits (tag 0, default style, narrow)
//   class 1    2 bytes: the code point, as for class 0 with 16 bits
//   class 2    4 bytes: the cell word's low 32 bits (no bit above 31)
//   class 3    8 bytes: the cell word, with the page's hyperlink id in bits
//              48-63 and the hyperlink bit set when that id is not 0
// The cell word is vt::cell's: tag, content, style id (an id of the page's
// style records), width, protection, semantic content. A decoder drops
// what a tag does not use (the hyperlink of a background cell, the colour
// bits a palette index leaves free, tag 1, which the grapheme records give
// again) and reads a code point that is a surrogate or beyond U+10FFFF as
// U+FFFD.
namespace page_bits {
constexpr uint8_t kRowWrap = 1 << 0;
constexpr uint8_t kRowWrapContinuation = 1 << 1;
constexpr unsigned kRowPromptShift = 2;
constexpr uint8_t kRowPromptMask = 0x3;  // after the shift
constexpr uint8_t kRowPromptInvalid = 3;
constexpr unsigned kRowClassShift = 4;
constexpr uint8_t kRowClassMask = 0x3;  // after the shift
enum CellClass : uint8_t { kOneByte = 0, kTwoBytes = 1, kFourBytes = 2, kWord = 3 };
// The bits of a cell word each narrow class can carry.
constexpr uint64_t kOneByteBits = 0xFFull << vt::cell::kContentShift;
constexpr uint64_t kTwoBytesBits = 0xFFFFull << vt::cell::kContentShift;
// Where a class 3 cell carries its hyperlink's id.
constexpr unsigned kLinkIdShift = 48;
constexpr uint64_t kLinkIdMask = 0xFFFFull << kLinkIdShift;
// What a background cell from the palette keeps: its tag, the index, the
// style, width, protection and semantic content.
constexpr uint64_t kPaletteIndexMask = 0xFFull << vt::cell::kContentShift;
constexpr uint64_t kBgPaletteBits = vt::cell::kTagMask | kPaletteIndexMask | vt::cell::kStyleMask |
                                    vt::cell::kWidthMask | vt::cell::kProtected | vt::cell::kSemanticMask;
// A code point in the grapheme records.
constexpr uint32_t kCodepointMask = 0x1FFFFF;
}  // namespace page_bits

// Screen section (kind 2) flags of the cursor and of the saved cursor, and
// the packed character sets: G0 to G3 in two bits each from bit 0, GL in
// bits 8-9, GR in bits 10-11, the single shift plus one in bits 12-14 (0
// none).
namespace screen_bits {
constexpr uint8_t kCursorPendingWrap = 1 << 0;
constexpr uint8_t kCursorProtected = 1 << 1;
constexpr unsigned kCursorSemanticShift = 2;  // two bits
constexpr uint8_t kCursorLineBoundInput = 1 << 4;
constexpr uint8_t kSavedProtected = 1 << 0;
constexpr uint8_t kSavedPendingWrap = 1 << 1;
constexpr uint8_t kSavedOrigin = 1 << 2;
constexpr unsigned kCharsetGlShift = 8;
constexpr unsigned kCharsetGrShift = 10;
constexpr unsigned kCharsetShiftShift = 12;
}  // namespace screen_bits

// Internal unwinding: every failure carries its fault to the entry point.
struct Failure {
  F fault;
};
[[noreturn]] void fail(F f) { throw Failure{f}; }

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::get("marrowquilld::snapshot");
  return l;
}

F pending_fault(vt::PendingCheck c) {
  switch (c) {
    case vt::PendingCheck::Valid: return F::kNone;
    case vt::PendingCheck::NoPendingState: return F::kNoPendingState;
    case vt::PendingCheck::NonCanonicalContinuation: return F::kNonCanonicalContinuation;
    case vt::PendingCheck::ReplayWouldCommit: return F::kReplayWouldCommit;
  }
  return F::kReplayWouldCommit;
}

void check_pending(std::string_view bytes) {
  if (bytes.size() > 0xFFFFFFFFull) fail(F::kOverflow);
  if (F f = pending_fault(vt::validate_pending_input(bytes)); f != F::kNone) fail(f);
}

uint32_t get_le32(const uint8_t* p) { return static_cast<uint32_t>(load_le(p, 4)); }

// ---------------------------------------------------------------------------
// Encoder

class Encoder {
 public:
  explicit Encoder(const SnapshotWriter& write) : write_(write) { blake3_hasher_init(&hash_); }

  void emit(const uint8_t* p, size_t n) {
    if (n > ~0ull - count_) fail(F::kByteCountLimit);
    count_ += n;
    blake3_hasher_update(&hash_, p, n);
    if (!write_(std::span<const uint8_t>(p, n))) fail(F::kWriteFailed);
  }

  void begin(uint16_t kind) {
    assert(!open_ && buf_.empty());
    kind_ = kind;
    open_ = true;
  }
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v) { le(v, 2); }
  void u32(uint32_t v) { le(v, 4); }
  void u64(uint64_t v) { le(v, 8); }
  void bytes(const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  void text(std::string_view s) {
    if (s.size() > 0xFFFFFFFFull) fail(F::kStringTooLong);
    u32(static_cast<uint32_t>(s.size()));
    bytes(s.data(), s.size());
  }
  void rgb(const vt::Rgb& c) {
    u8(c.r);
    u8(c.g);
    u8(c.b);
  }
  std::vector<uint8_t>& buffer() { return buf_; }

  void finish() {
    uint8_t h[kHeaderBytes];
    header(h);
    emit(h, sizeof h);
    if (!buf_.empty()) emit(buf_.data(), buf_.size());
    buf_.clear();
    open_ = false;
  }
  // Closes the open section into bytes of its own, header and payload,
  // without writing them.
  vt::Page::Encoded take() {
    auto out = std::make_shared<std::vector<uint8_t>>(kHeaderBytes + buf_.size());
    header(out->data());
    std::copy(buf_.begin(), buf_.end(), out->begin() + kHeaderBytes);
    buf_.clear();
    open_ = false;
    return out;
  }
  const blake3_hasher& hash() const { return hash_; }

  void digest(uint16_t kind) {
    assert(!open_);
    uint8_t d[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hash_, d, sizeof d);
    begin(kind);
    bytes(d, sizeof d);
    finish();
  }

 private:
  void header(uint8_t* h) const {
    if (buf_.size() > 0xFFFFFFFFull) fail(F::kPayloadTooLarge);
    store_le(h, kind_, 2);
    store_le(h + 2, buf_.size(), 4);
    uint32_t crc = crc32c(0, h, 6);
    crc = crc32c(crc, buf_.data(), buf_.size());
    store_le(h + 6, crc, 4);
  }
  void le(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  const SnapshotWriter& write_;
  uint64_t count_ = 0;
  blake3_hasher hash_;
  std::vector<uint8_t> buf_;
  uint16_t kind_ = 0;
  bool open_ = false;
};

void encode_color(Encoder& e, const vt::Color& c) {
  switch (c.kind) {
    case vt::Color::kPalette: e.u8(1), e.u8(c.r), e.u8(0), e.u8(0); break;
    case vt::Color::kRgb: e.u8(2), e.u8(c.r), e.u8(c.g), e.u8(c.b); break;
    default: e.u8(0), e.u8(0), e.u8(0), e.u8(0); break;
  }
}

void encode_style(Encoder& e, const vt::Style& s) {
  encode_color(e, s.fg);
  encode_color(e, s.bg);
  encode_color(e, s.underline_color);
  e.u16(s.flags & vt::Style::kFlagMask);
  e.u16(0);
}

void encode_hyperlink(Encoder& e, const vt::Hyperlink& h) {
  if (h.uri.empty()) fail(F::kInvalidUri);
  if (h.uri.size() > 0xFFFFFFFFull || h.id.size() > 0xFFFFFFFFull) fail(F::kStringTooLong);
  if (h.explicit_id) {
    if (h.id.empty()) fail(F::kInvalidExplicitId);
    e.u8(2);
    e.text(h.id);
  } else {
    e.u8(1);
    e.u32(h.number);
  }
  e.text(h.uri);
}

void check_wide_cells(const vt::Page& page, uint16_t y, uint16_t n) {
  const uint64_t* c = page.cells(y);
  uint16_t cols = page.cols();
  for (uint16_t x = 0; x < n; ++x) {
    switch (vt::cell::width(c[x])) {
      case vt::cell::kWide:
        if (x == cols - 1 || x + 1 >= n || vt::cell::width(c[x + 1]) != vt::cell::kSpacerTail)
          fail(F::kInvalidWideCell);
        break;
      case vt::cell::kSpacerTail:
        if (x == 0 || vt::cell::width(c[x - 1]) != vt::cell::kWide) fail(F::kInvalidWideCell);
        break;
      case vt::cell::kSpacerHead:
        if (x != cols - 1 || !page.row(y).wrap()) fail(F::kInvalidWideCell);
        break;
      default: break;
    }
  }
}

// Writes a page section's payload into the open section.
void write_page(Encoder& e, const vt::Page& page) {
  const vt::PageCapacity& cap = page.capacity();
  e.u16(page.cols());
  e.u16(page.rows());
  e.u16(static_cast<uint16_t>(page.styles().live()));
  e.u16(static_cast<uint16_t>(page.hyperlinks().live()));
  e.u16(cap.styles);
  e.u16(cap.hyperlink_bytes);
  e.u32(cap.grapheme_bytes);
  e.u32(cap.string_bytes);
  page.styles().for_each([&](uint16_t id, const vt::Style& s, uint32_t) {
    e.u16(id);
    encode_style(e, s);
  });
  page.hyperlinks().for_each([&](uint16_t id, const vt::Hyperlink& h, uint32_t) {
    e.u16(id);
    encode_hyperlink(e, h);
  });
  for (uint16_t y = 0; y < page.rows(); ++y) {
    const uint64_t* c = page.cells(y);
    uint16_t n = page.cols();
    while (n > 0 && c[n - 1] == 0) --n;
    check_wide_cells(page, y, n);
    uint64_t t = 0;
    for (uint16_t x = 0; x < n; ++x) t |= c[x];
    using namespace page_bits;
    uint8_t cls = (t & ~kOneByteBits) == 0 ? kOneByte : (t & ~kTwoBytesBits) == 0 ? kTwoBytes : (t >> 32) == 0 ? kFourBytes : kWord;
    const vt::Row& row = page.row(y);
    e.u8(static_cast<uint8_t>((row.wrap() ? kRowWrap : 0) | (row.wrap_continuation() ? kRowWrapContinuation : 0) |
                              (row.semantic_prompt() << kRowPromptShift) | (cls << kRowClassShift)));
    e.u16(n);
    auto& buf = e.buffer();
    size_t at = buf.size();
    size_t width = size_t{1} << cls;
    buf.resize(at + width * n);
    uint8_t* out = buf.data() + at;
    for (uint16_t x = 0; x < n; ++x) {
      uint64_t w = c[x];
      switch (cls) {
        case kOneByte: out[x] = static_cast<uint8_t>(w >> vt::cell::kContentShift); break;
        case kTwoBytes: {
          uint16_t v = static_cast<uint16_t>(w >> vt::cell::kContentShift);
          std::memcpy(out + 2 * x, &v, 2);
          break;
        }
        case kFourBytes: {
          uint32_t v = static_cast<uint32_t>(w);
          std::memcpy(out + 4 * x, &v, 4);
          break;
        }
        default: {
          if (vt::cell::has_hyperlink(w)) {
            uint16_t id = page.cell_hyperlink(y, x);
            w = (w & ~(vt::cell::kHyperlink | kLinkIdMask)) | (uint64_t{id} << kLinkIdShift) |
                (id ? vt::cell::kHyperlink : 0);
          }
          std::memcpy(out + 8 * x, &w, 8);
          break;
        }
      }
    }
  }
  // Graphemes, in row and column order.
  struct G {
    uint16_t y, x;
    std::u32string_view cps;
  };
  std::vector<G> gs;
  page.for_each_grapheme([&](uint16_t y, uint16_t x, std::u32string_view cps) {
    if (y < page.rows() && vt::cell::tag(page.cell(y, x)) == vt::cell::kGrapheme) gs.push_back({y, x, cps});
  });
  std::sort(gs.begin(), gs.end(), [](const G& a, const G& b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  e.u32(static_cast<uint32_t>(gs.size()));
  for (const G& g : gs) {
    if (g.cps.size() > 0xFFFF) fail(F::kTooManyGraphemes);
    e.u16(g.y);
    e.u16(g.x);
    e.u16(static_cast<uint16_t>(g.cps.size()));
    for (char32_t cp : g.cps) e.u32(static_cast<uint32_t>(cp) & page_bits::kCodepointMask);
  }
}

void encode_page(Encoder& e, const vt::Page& page) {
  e.begin(kPage);
  write_page(e, page);
  e.finish();
}

uint16_t pack_charset(const vt::CharsetState& c) {
  uint16_t w = 0;
  for (int i = 0; i < 4; ++i) {
    auto g = static_cast<uint8_t>(c.g[i]);
    if (g > 3) fail(F::kInvalidCharsetState);
    w |= static_cast<uint16_t>(g << (2 * i));
  }
  if (c.gl > 3 || c.gr > 3 || c.single_shift > 3) fail(F::kInvalidCharsetState);
  w |= static_cast<uint16_t>(c.gl << screen_bits::kCharsetGlShift | c.gr << screen_bits::kCharsetGrShift);
  if (c.single_shift >= 0) w |= static_cast<uint16_t>((c.single_shift + 1) << screen_bits::kCharsetShiftShift);
  return w;
}

void encode_screen(Encoder& e, const vt::Screen& s, uint16_t index) {
  auto [top, top_y] = s.active_top();
  (void)top_y;
  size_t count = s.pages().size() - top;
  if (count > 0xFFFF) fail(F::kPageCountOverflow);
  const vt::Cursor& c = s.cursor;
  e.begin(kScreen);
  e.u16(index);
  e.u16(static_cast<uint16_t>(count));
  e.u64(s.history_rows());
  e.u16(c.x);
  e.u16(c.y);
  e.u8(static_cast<uint8_t>(c.shape) & 3);
  e.u8(static_cast<uint8_t>((c.pending_wrap ? screen_bits::kCursorPendingWrap : 0) |
                            (c.protected_ ? screen_bits::kCursorProtected : 0) |
                            ((c.semantic & 3) << screen_bits::kCursorSemanticShift) |
                            (c.line_bound_input ? screen_bits::kCursorLineBoundInput : 0)));
  encode_style(e, c.pen);
  e.u32(c.next_hyperlink_number);
  e.u16(pack_charset(s.charset));
  e.u8(static_cast<uint8_t>(s.protection));
  e.u8(s.kitty.index & 7);
  for (uint8_t f : s.kitty.flags) e.u8(f & 0x1F);
  e.u8(s.prompt_click.kind);
  e.u8(s.prompt_click.kind == vt::PromptClick::kNone ? 0 : s.prompt_click.value);
  if (s.saved) {
    const vt::SavedCursor& sc = *s.saved;
    e.u8(1);
    e.u16(sc.x);
    e.u16(sc.y);
    encode_style(e, sc.pen);
    e.u8(static_cast<uint8_t>((sc.protected_ ? screen_bits::kSavedProtected : 0) |
                              (sc.pending_wrap ? screen_bits::kSavedPendingWrap : 0) |
                              (sc.origin ? screen_bits::kSavedOrigin : 0)));
    e.u16(pack_charset(sc.charset));
  } else {
    e.u8(0);
  }
  if (c.hyperlink) encode_hyperlink(e, *c.hyperlink);
  else e.u8(0);
  e.finish();
  vt::PageReader page_for_encoding;
  for (size_t i = top; i < s.pages().size(); ++i) encode_page(e, page_for_encoding(*s.pages()[i]));
}

// The history section and the sections of the pages older than the active
// area, newest first, as pieces. A compact page's section is kept beside
// it and taken from there until the page changes; other pages (and
// compact ones the first time) are restored into a temporary copy while
// their section is made.
void encode_history(Encoder& e, const vt::Screen& s, uint16_t index, std::vector<vt::Page::Encoded>& pieces) {
  size_t top = s.active_top().first;
  if (top > 0xFFFFFFFFull) fail(F::kPageCountOverflow);
  e.begin(kHistory);
  e.u16(index);
  e.u32(static_cast<uint32_t>(top));
  pieces.push_back(e.take());
  vt::PageReader page_for_encoding;
  for (size_t i = top; i-- > 0;) {
    const vt::Page& page = *s.pages()[i];
    if (const vt::Page::Encoded& kept = page.encoded()) {
      pieces.push_back(kept);
      continue;
    }
    e.begin(kPage);
    write_page(e, page_for_encoding(page));
    vt::Page::Encoded section = e.take();
    s.keep_encoded(page, section);
    pieces.push_back(std::move(section));
  }
}

void encode_dynamic(Encoder& e, const vt::DynamicColor& c) {
  for (const auto& o : {c.def, c.override_}) {
    e.u8(o ? 1 : 0);
    e.rgb(o.value_or(vt::Rgb{}));
  }
}

void encode_state(Encoder& e, const vt::Terminal& t) {
  const vt::TerminalState& s = t.state();
  if (s.cols == 0 || s.rows == 0) fail(F::kInvalidDimensions);
  if (!(s.scroll_top <= s.scroll_bottom && s.scroll_bottom < s.rows && s.scroll_left <= s.scroll_right &&
        s.scroll_right < s.cols))
    fail(F::kInvalidScrollingRegion);
  if (t.alt_active() && !t.alternate()) fail(F::kInvalidActiveScreenKey);
  if (s.previous_char != 0xFFFFFFFF && !utf8::is_scalar(s.previous_char)) fail(F::kInvalidPreviousCodepoint);
  if (s.tabstops.size() != s.cols) fail(F::kInvalidTabStops);
  if (s.pwd.size() > 0xFFFFFFFFull || s.title.size() > 0xFFFFFFFFull) fail(F::kStringTooLong);
  for (int i = 0; i < 256; ++i)
    if (!s.palette.changed.test(i) && !(s.palette.current[i] == s.palette.defaults[i])) fail(F::kInvalidPalette);

  e.begin(kState);
  e.u16(s.cols);
  e.u16(s.rows);
  e.u32(s.width_px);
  e.u32(s.height_px);
  e.u16(s.scroll_top);
  e.u16(s.scroll_bottom);
  e.u16(s.scroll_left);
  e.u16(s.scroll_right);
  e.u8(s.status_display);
  e.u16(static_cast<uint16_t>(t.active_screen()));
  e.u16(t.alternate() ? 2 : 1);
  e.u32(s.previous_char);
  e.u8(s.cursor_follows_defaults ? 1 : 0);
  e.u8(s.default_cursor_shape);
  e.u8(s.default_cursor_blink);
  e.u8(s.prompt_redraw);
  e.u8(s.modify_other_keys_2 ? 1 : 0);
  e.u8(s.mouse_event);
  e.u8(s.mouse_format);
  e.u8(s.shift_escape);
  e.u8(s.pointer_shape);
  e.u8(s.render_flag ? 1 : 0);
  e.u64(s.modes & vt::kModeMask);
  e.u64(s.saved_modes & vt::kModeMask);
  e.u64(s.default_modes & vt::kModeMask);
  encode_dynamic(e, s.background);
  encode_dynamic(e, s.foreground);
  encode_dynamic(e, s.cursor_color);
  e.u64(s.scrollback_bytes);
  e.u64(s.scrollback_lines);
  std::vector<uint8_t> tabs((s.cols + 7) / 8, 0);
  for (size_t x = 0; x < s.cols; ++x)
    if (s.tabstops[x]) tabs[x / 8] |= static_cast<uint8_t>(1 << (x % 8));
  e.bytes(tabs.data(), tabs.size());
  for (const vt::Rgb& c : s.palette.defaults) e.rgb(c);
  uint8_t mask[32] = {};
  for (int i = 0; i < 256; ++i)
    if (s.palette.changed.test(i)) mask[i / 8] |= static_cast<uint8_t>(1 << (i % 8));
  e.bytes(mask, sizeof mask);
  for (int i = 0; i < 256; ++i)
    if (s.palette.changed.test(i)) e.rgb(s.palette.current[i]);
  e.text(s.pwd);
  e.text(s.title);
  e.finish();
}

// The pending input to carry. An unfinished string longer than the capture
// cannot be carried; it is left out as though the program had cancelled it,
// so that the session stays attachable and upgradable while it lasts.
std::string fetch_pending(const vt::Terminal& t) {
  static thread_local const vt::Terminal* warned = nullptr;
  std::string out;
  int rc = t.pending_input(out);
  if (rc == vt::kOk) {
    if (warned == &t) warned = nullptr;
    return out;
  }
  if (rc == vt::kNoValue) return {};
  if (rc == vt::kInvalidValue) fail(F::kContinuationDisabled);
  if (rc == vt::kLimitExceeded) {
    if (warned != &t) {
      warned = &t;
      logger()->warn("unfinished control string longer than the pending-input capture; left out of the snapshot");
    }
    return {};
  }
  fail(F::kOutOfMemory);
}

// ---------------------------------------------------------------------------
// Decoder

// A bounded view of the input: reading past `end` is the end of the stream.
struct Reader {
  const uint8_t* data;
  size_t pos;
  size_t end;

  const uint8_t* take(size_t n) {
    if (n > end - pos) fail(F::kEndOfStream);
    const uint8_t* p = data + pos;
    pos += n;
    return p;
  }
  uint64_t le(int n) {
    const uint8_t* p = take(n);
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
  }
  uint8_t u8() { return *take(1); }
  uint16_t u16() { return static_cast<uint16_t>(le(2)); }
  uint32_t u32() { return static_cast<uint32_t>(le(4)); }
  uint64_t u64() { return le(8); }
  size_t left() const { return end - pos; }
};

struct Section {
  uint16_t kind;
  uint32_t length;
  uint32_t crc;
  size_t header_at;
  Reader body;  // bounded to the payload (or to the input when it is cut off)
  size_t declared_end;
};

struct State {
  vt::TerminalState st;
  uint16_t active = 0;
  uint16_t screens = 1;
};

}  // namespace

struct SnapshotDecoder::Impl {
  SnapshotDecoder& d;
  blake3_hasher hash;
  size_t hashed = 0;

  explicit Impl(SnapshotDecoder& dec) : d(dec) { blake3_hasher_init(&hash); }

  Reader input() { return Reader{d.data_, d.pos_, d.len_}; }

  Section header() {
    Reader r = input();
    Section s{};
    s.header_at = r.pos;
    s.kind = r.u16();
    if (s.kind == 0 || s.kind > 7) fail(F::kInvalidTag);
    s.length = r.u32();
    s.crc = r.u32();
    s.declared_end = r.pos + s.length;
    s.body = Reader{d.data_, r.pos, std::min(s.declared_end, d.len_)};
    d.pos_ = r.pos;
    return s;
  }
  Section expect(uint16_t kind) {
    Section s = header();
    if (s.kind != kind) fail(F::kUnexpectedRecordTag);
    return s;
  }
  // Set once `check_rest` has checked every section after the first digest
  // and the final digest: reading them again checks nothing twice.
  bool rest_checked = false;

  static bool crc_matches(const uint8_t* data, size_t header_at, uint32_t length, uint32_t want) {
    uint8_t h[6];
    std::memcpy(h, data + header_at, 6);
    uint32_t crc = crc32c(0, h, 6);
    crc = crc32c(crc, data + header_at + kHeaderBytes, length);
    return crc == want;
  }
  void close(Section& s) {
    if (s.body.pos != s.declared_end) fail(F::kPayloadNotExhausted);
    if (!rest_checked && !crc_matches(d.data_, s.header_at, s.length, s.crc)) fail(F::kInvalidChecksum);
    d.pos_ = s.declared_end;
  }
  void digest(uint16_t kind) {
    if (rest_checked && kind == kFinalDigest) {
      Section s = expect(kind);
      s.body.take(BLAKE3_OUT_LEN);
      close(s);
      return;
    }
    size_t at = d.pos_;
    blake3_hasher_update(&hash, d.data_ + hashed, at - hashed);
    hashed = at;
    uint8_t want[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hash, want, sizeof want);
    Section s = expect(kind);
    const uint8_t* got = s.body.take(BLAKE3_OUT_LEN);
    close(s);
    if (std::memcmp(got, want, sizeof want) != 0) fail(F::kInvalidDigest);
  }

  static vt::Rgb rgb(Reader& r) {
    const uint8_t* p = r.take(3);
    return {p[0], p[1], p[2]};
  }
  static vt::DynamicColor dynamic(Reader& r) {
    vt::DynamicColor c;
    for (auto* o : {&c.def, &c.override_}) {
      uint8_t present = r.u8();
      vt::Rgb v = rgb(r);
      if (present == 1) *o = v;
    }
    return c;
  }

  State decode_state() {
    Section s = expect(kState);
    Reader& r = s.body;
    State out;
    vt::TerminalState& t = out.st;
    t.cols = r.u16();
    t.rows = r.u16();
    t.width_px = r.u32();
    t.height_px = r.u32();
    t.scroll_top = r.u16();
    t.scroll_bottom = r.u16();
    t.scroll_left = r.u16();
    t.scroll_right = r.u16();
    t.status_display = r.u8();
    out.active = r.u16();
    out.screens = r.u16();
    t.previous_char = r.u32();
    t.cursor_follows_defaults = r.u8() != 0;
    t.default_cursor_shape = r.u8();
    t.default_cursor_blink = r.u8();
    t.prompt_redraw = r.u8();
    t.modify_other_keys_2 = r.u8() == 1;
    t.mouse_event = r.u8();
    t.mouse_format = r.u8();
    t.shift_escape = r.u8();
    t.pointer_shape = r.u8();
    t.render_flag = r.u8() == 1;
    t.modes = r.u64() & vt::kModeMask;
    t.saved_modes = r.u64() & vt::kModeMask;
    t.default_modes = r.u64() & vt::kModeMask;
    t.background = dynamic(r);
    t.foreground = dynamic(r);
    t.cursor_color = dynamic(r);
    t.scrollback_bytes = r.u64();
    t.scrollback_lines = r.u64();
    if (t.cols == 0 || t.rows == 0) fail(F::kInvalidDimensions);
    if (out.screens != 1 && out.screens != 2) fail(F::kInvalidScreenCount);
    if (!(t.scroll_top <= t.scroll_bottom && t.scroll_bottom < t.rows)) {
      t.scroll_top = 0;
      t.scroll_bottom = static_cast<uint16_t>(t.rows - 1);
    }
    if (!(t.scroll_left <= t.scroll_right && t.scroll_right < t.cols)) {
      t.scroll_left = 0;
      t.scroll_right = static_cast<uint16_t>(t.cols - 1);
    }
    if (t.status_display >= 2) t.status_display = 0;
    if (out.active >= 2 || (out.active == 1 && out.screens == 1)) out.active = 0;
    if (!utf8::is_scalar(t.previous_char)) t.previous_char = 0xFFFFFFFF;
    if (t.default_cursor_shape >= 4) t.default_cursor_shape = 1;
    if (t.default_cursor_blink > 2) t.default_cursor_blink = 0;
    if (t.prompt_redraw > 2) t.prompt_redraw = 0;
    if (t.mouse_event >= 5) t.mouse_event = 0;
    if (t.mouse_format >= 5) t.mouse_format = 0;
    if (t.shift_escape != 1 && t.shift_escape != 2) t.shift_escape = 0;
    if (t.pointer_shape >= 34) t.pointer_shape = vt::kDefaultPointerShape;

    const uint8_t* tabs = r.take((t.cols + 7) / 8);
    t.tabstops.assign(t.cols, false);
    for (size_t x = 0; x < t.cols; ++x) t.tabstops[x] = (tabs[x / 8] >> (x % 8)) & 1;
    for (auto& c : t.palette.defaults) c = rgb(r);
    t.palette.current = t.palette.defaults;
    t.palette.changed.reset();
    const uint8_t* mask = r.take(32);
    for (int i = 0; i < 256; ++i)
      if ((mask[i / 8] >> (i % 8)) & 1) t.palette.set(static_cast<uint8_t>(i), rgb(r));
    auto text = [&r]() {
      uint32_t n = r.u32();
      const uint8_t* p = r.take(n);
      return std::string(reinterpret_cast<const char*>(p), n);
    };
    t.pwd = text();
    t.title = text();
    close(s);
    return out;
  }

  // Style record: nullopt for an invalid one.
  static std::optional<vt::Style> style(Reader& r) {
    const uint8_t* p = r.take(16);
    bool ok = true;
    vt::Style s;
    vt::Color* cs[3] = {&s.fg, &s.bg, &s.underline_color};
    for (int i = 0; i < 3; ++i) {
      const uint8_t* c = p + 4 * i;
      switch (c[0]) {
        case 0: ok &= c[1] == 0 && c[2] == 0 && c[3] == 0; break;
        case 1:
          ok &= c[2] == 0 && c[3] == 0;
          *cs[i] = vt::Color::palette(c[1]);
          break;
        case 2: *cs[i] = vt::Color::rgb(c[1], c[2], c[3]); break;
        default: ok = false;
      }
    }
    uint16_t flags = static_cast<uint16_t>(p[12] | p[13] << 8);
    uint16_t reserved = static_cast<uint16_t>(p[14] | p[15] << 8);
    if ((flags & ~vt::Style::kFlagMask) || reserved) ok = false;
    s.flags = flags;
    if (s.underline() > 5) ok = false;
    if (!ok) return std::nullopt;
    return s;
  }

  // Reads `n` bytes as a string; nullopt when `room` cannot hold them (the
  // bytes are skipped).
  static std::string str(Reader& r, uint32_t n) {
    const uint8_t* p = r.take(n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  // A hyperlink record after its kind byte (1: by number, 2: by explicit
  // id): nullopt for one with an empty id or URI, which is read past all
  // the same.
  static std::optional<vt::Hyperlink> hyperlink(Reader& r, uint8_t kind) {
    vt::Hyperlink h;
    bool usable = true;
    if (kind == 1) {
      h.number = r.u32();
    } else {
      h.explicit_id = true;
      uint32_t n = r.u32();
      usable = n != 0;
      h.id = str(r, n);
    }
    uint32_t n = r.u32();
    usable = usable && n != 0;
    h.uri = str(r, n);
    if (!usable) return std::nullopt;
    return h;
  }

  // The one reference each table entry of a page section takes while its
  // cells are read. They are kept until the screen's pages are all read, so
  // that the entry no cell uses can go back to the screen's pen (see
  // `settle_holds`); releasing them drops the other unused entries.
  struct Holds {
    vt::Page* page = nullptr;
    std::vector<uint16_t> styles, links;
    void release() {
      for (uint16_t id : styles) page->styles().unref(id);
      for (uint16_t id : links) page->release_hyperlink(id);
      styles.clear();
      links.clear();
    }
  };
  // Per screen index, until `settle_holds`.
  std::vector<Holds> holds_[2];

  // From a page's encoded table ids to the ids they got in the decoded page,
  // -1 for an id not seen. One map serves every page of a snapshot, cleared
  // entry by entry: a fresh one per page would fill a quarter megabyte for
  // each of a long history's pages.
  // Sized by the largest id seen, not by every id a section could name: a
  // page's ids are few and small, and each page of a table that is never
  // used is still memory the decoding process must fault in.
  class IdMap {
   public:
    int32_t operator[](uint16_t old) const { return old < ids_.size() ? ids_[old] : -1; }
    void set(uint16_t old, int32_t id) {
      if (old >= ids_.size()) ids_.resize(size_t{old} + 1, -1);
      if (ids_[old] < 0) set_.push_back(old);
      ids_[old] = id;
    }
    void clear() {
      for (uint16_t old : set_) ids_[old] = -1;
      set_.clear();
    }

   private:
    std::vector<int32_t> ids_;
    std::vector<uint16_t> set_;
  };
  IdMap smap_, lmap_;
  std::vector<uint8_t> pack_scratch_;
  // Storage of the last history page packed, for the next page decoded.
  vt::PageStorage page_storage_;

  // What a page's section said about its tables, and whether every entry
  // took the id it was written with: only then does the page encode again
  // to its section's bytes.
  struct Tables {
    uint16_t styles = 0;
    uint16_t links = 0;
    bool as_written = true;
  };
  Tables tables_;

  // Decodes a page section. With `keep`, the table holds are handed to the
  // caller instead of being released.
  std::unique_ptr<vt::Page> decode_page(uint16_t width, std::vector<Holds>* keep = nullptr) {
    Section s = expect(kPage);
    Reader& r = s.body;
    vt::PageCapacity cap;
    cap.cols = r.u16();
    cap.rows = r.u16();
    uint16_t nstyles = r.u16();
    uint16_t nlinks = r.u16();
    cap.styles = r.u16();
    cap.hyperlink_bytes = r.u16();
    cap.grapheme_bytes = r.u32();
    cap.string_bytes = r.u32();
    if (cap.cols == 0 || cap.rows == 0) fail(F::kInvalidDimensions);
    // Pages are as wide as their screen; a narrower or wider one could not be
    // used by the terminal, and its cells are not allocated before the check.
    if (cap.cols != width) fail(F::kInvalidPageDimensions);
    if (r.left() < size_t{3} * cap.rows) fail(F::kEndOfStream);
    auto page = std::make_unique<vt::Page>(cap, &page_storage_);
    page->set_rows(cap.rows);
    Holds holds{page.get(), {}, {}};
    tables_ = Tables{nstyles, nlinks, true};
    decode_body(r, *page, nstyles, nlinks, holds);
    close(s);
    if (keep) keep->push_back(std::move(holds));
    else holds.release();
    return page;
  }

  // Entries are placed at the ids they were written with, so a page decodes
  // into the tables it was encoded from and encodes again to the same bytes.
  void decode_body(Reader& r, vt::Page& page, uint16_t nstyles, uint16_t nlinks, Holds& holds) {
    IdMap& smap = smap_;
    IdMap& lmap = lmap_;
    smap.clear();
    lmap.clear();
    std::vector<uint16_t>& held_styles = holds.styles;
    std::vector<uint16_t>& held_links = holds.links;
    for (uint16_t i = 0; i < nstyles; ++i) {
      uint16_t old = r.u16();
      auto st = style(r);
      if (old == 0 || smap[old] >= 0) {
        tables_.as_written = false;
        continue;
      }
      int32_t id = 0;
      if (st && !st->is_default()) {
        bool had = page.styles().find(*st) != 0;
        id = page.intern_style_at(old, *st);
        if (id == 0) id = std::max(page.intern_style(*st), 0);
        if (id > 0) {
          if (had) page.styles().unref(static_cast<uint16_t>(id));
          else held_styles.push_back(static_cast<uint16_t>(id));
        }
      }
      if (old == 0 || id != old) tables_.as_written = false;
      smap.set(old, id);
    }
    for (uint16_t i = 0; i < nlinks; ++i) {
      uint16_t old = r.u16();
      uint8_t kind = r.u8();
      if (kind != 1 && kind != 2) fail(F::kInvalidKind);
      const std::optional<vt::Hyperlink> h = hyperlink(r, kind);
      if (old == 0 || lmap[old] >= 0) {
        tables_.as_written = false;
        continue;
      }
      uint16_t id = 0;
      if (h) {
        bool had = page.hyperlinks().find(*h) != 0;
        id = page.intern_hyperlink_at(old, *h);
        if (id == 0) id = page.intern_hyperlink(*h);
        if (id && !had) held_links.push_back(id);
        else if (id) page.release_hyperlink(id);
      }
      if (old == 0 || id != old) tables_.as_written = false;
      lmap.set(old, id);
    }
    for (uint16_t y = 0; y < page.rows(); ++y) {
      uint8_t flags = r.u8();
      uint16_t n = r.u16();
      vt::Row& row = page.row(y);
      using namespace page_bits;
      row.set_wrap(flags & kRowWrap);
      row.set_wrap_continuation(flags & kRowWrapContinuation);
      uint8_t prompt = (flags >> kRowPromptShift) & kRowPromptMask;
      row.set_semantic_prompt(prompt == kRowPromptInvalid ? 0 : prompt);
      uint8_t cls = (flags >> kRowClassShift) & kRowClassMask;
      if (n > page.cols()) fail(F::kInvalidRowCellCount);
      const uint8_t* p = r.take(n * (size_t{1} << cls));
      uint64_t* cells = page.cells(y);
      for (uint16_t x = 0; x < n; ++x) {
        uint64_t v;
        switch (cls) {
          case kOneByte: cells[x] = uint64_t{p[x]} << vt::cell::kContentShift; continue;
          case kTwoBytes: {
            uint16_t u;
            std::memcpy(&u, p + 2 * x, 2);
            if (!utf8::is_scalar(u)) u = 0xFFFD;
            cells[x] = uint64_t{u} << vt::cell::kContentShift;
            continue;
          }
          case kFourBytes: {
            uint32_t u;
            std::memcpy(&u, p + 4 * x, 4);
            v = u;
            break;
          }
          default: std::memcpy(&v, p + 8 * x, 8); break;
        }
        cells[x] = rebuild_cell(page, y, x, v, smap, lmap);
      }
      if (cls == kWord && n > 0 && n < page.cols() && vt::cell::width(cells[n - 1]) == vt::cell::kWide)
        cells[n - 1] = vt::cell::with_width(cells[n - 1], vt::cell::kNarrow);
    }
    uint32_t ng = r.u32();
    for (uint32_t i = 0; i < ng; ++i) {
      uint16_t y = r.u16();
      uint16_t x = r.u16();
      uint16_t n = r.u16();
      const uint8_t* p = r.take(size_t{4} * n);
      if (y >= page.rows() || x >= page.cols()) continue;
      uint64_t w = page.cell(y, x);
      if (vt::cell::tag(w) != vt::cell::kCodepoint || vt::cell::codepoint(w) == 0) continue;
      for (uint16_t k = 0; k < n; ++k) {
        uint32_t cp;
        std::memcpy(&cp, p + 4 * k, 4);
        if (cp == 0 || !utf8::is_scalar(cp)) continue;
        if (!page.append_grapheme(y, x, cp)) {
          // A cell keeps as many further code points as one printed.
          if (page.graphemes(y, x).size() >= vt::kMaxCellGraphemes) break;
          // Full storage: the cell keeps its first code point only.
          page.set_cell(y, x, page.cell(y, x) & ~vt::cell::kTagMask, page.cell_hyperlink(y, x));
          break;
        }
      }
    }
    for (uint16_t y = 0; y < page.rows(); ++y) page.refresh_marks(y);
  }

  static uint64_t rebuild_cell(vt::Page& page, uint16_t y, uint16_t x, uint64_t v,
                               const IdMap& smap, const IdMap& lmap) {
    if (v == 0) return 0;
    using namespace page_bits;
    uint16_t link_old = static_cast<uint16_t>(v >> kLinkIdShift);
    uint8_t tag = vt::cell::tag(v);
    if (tag == vt::cell::kBgPalette) {
      v &= kBgPaletteBits;
    } else if (tag == vt::cell::kBgRgb) {
      v &= ~(vt::cell::kHyperlink | kLinkIdMask);
    } else {
      v &= ~(vt::cell::kTagMask | vt::cell::kHyperlink | kLinkIdMask);
      uint32_t cp = static_cast<uint32_t>((v & vt::cell::kContentMask) >> vt::cell::kContentShift);
      if (!utf8::is_scalar(cp)) v = (v & ~vt::cell::kContentMask) | (uint64_t{0xFFFD} << vt::cell::kContentShift);
    }
    if (vt::cell::semantic(v) == 3) v = vt::cell::with_semantic(v, 0);
    int32_t sid = smap[vt::cell::style_id(v)];
    if (sid < 0) sid = 0;
    v = vt::cell::with_style(v, static_cast<uint16_t>(sid));
    if (sid) page.styles().ref(static_cast<uint16_t>(sid));
    if (link_old && lmap[link_old] > 0) {
      uint16_t id = static_cast<uint16_t>(lmap[link_old]);
      page.hyperlinks().ref(id);
      page.map_cell_hyperlink(y, x, id);
      v |= vt::cell::kHyperlink;
    }
    // Width repair.
    uint64_t* cells = page.cells(y);
    uint8_t wd = vt::cell::width(v);
    if (x > 0 && vt::cell::width(cells[x - 1]) == vt::cell::kWide && wd != vt::cell::kSpacerTail)
      cells[x - 1] = vt::cell::with_width(cells[x - 1], vt::cell::kNarrow);
    if (wd == vt::cell::kWide && x == page.cols() - 1) wd = vt::cell::kNarrow;
    if (wd == vt::cell::kSpacerTail && (x == 0 || vt::cell::width(cells[x - 1]) != vt::cell::kWide))
      wd = vt::cell::kNarrow;
    if (wd == vt::cell::kSpacerHead && (x != page.cols() - 1 || !page.row(y).wrap())) wd = vt::cell::kNarrow;
    return vt::cell::with_width(v, wd);
  }

  static vt::CharsetState unpack_charset(uint16_t w) {
    vt::CharsetState c;
    for (int i = 0; i < 4; ++i) c.g[i] = static_cast<vt::Charset>((w >> (2 * i)) & 3);
    c.gl = (w >> screen_bits::kCharsetGlShift) & 3;
    c.gr = (w >> screen_bits::kCharsetGrShift) & 3;
    uint8_t ss = (w >> screen_bits::kCharsetShiftShift) & 7;
    c.single_shift = (ss >= 1 && ss <= 4) ? static_cast<int8_t>(ss - 1) : -1;
    return c;
  }

  // One screen section and the pages of its active area.
  std::pair<uint16_t, std::unique_ptr<vt::Screen>> decode_screen(const vt::TerminalState& ts) {
    Section sec = expect(kScreen);
    Reader& r = sec.body;
    uint16_t index = r.u16();
    if (index > 1) fail(F::kInvalidKey);
    uint16_t pages = r.u16();
    r.u64();  // rows above: the history the pages bring is counted as it comes
    vt::Cursor c;
    c.x = r.u16();
    c.y = r.u16();
    uint8_t shape = r.u8();
    c.shape = static_cast<vt::CursorShape>(shape > 3 ? 1 : shape);
    uint8_t flags = r.u8();
    c.pending_wrap = flags & screen_bits::kCursorPendingWrap;
    c.protected_ = flags & screen_bits::kCursorProtected;
    c.semantic = (flags >> screen_bits::kCursorSemanticShift) & 3;
    if (c.semantic == 3) c.semantic = 0;
    c.line_bound_input = flags & screen_bits::kCursorLineBoundInput;
    c.pen = style(r).value_or(vt::Style{});
    c.next_hyperlink_number = r.u32();
    vt::CharsetState charset = unpack_charset(r.u16());
    uint8_t prot = r.u8();
    vt::KittyKeyboard kitty;
    kitty.index = r.u8();
    if (kitty.index > 7) kitty.index = 0;
    for (auto& f : kitty.flags) f = r.u8() & 0x1F;
    vt::PromptClick click;
    uint8_t ck = r.u8(), cv = r.u8();
    if (ck == 1 && cv <= 1) click = {vt::PromptClick::kClickEvents, cv};
    else if (ck == 2 && cv <= 3) click = {vt::PromptClick::kCl, cv};
    std::optional<vt::SavedCursor> saved;
    if (r.u8() != 0) {
      vt::SavedCursor sc;
      sc.x = r.u16();
      sc.y = r.u16();
      sc.pen = style(r).value_or(vt::Style{});
      uint8_t sf = r.u8();
      sc.protected_ = sf & screen_bits::kSavedProtected;
      sc.pending_wrap = sf & screen_bits::kSavedPendingWrap;
      sc.origin = sf & screen_bits::kSavedOrigin;
      sc.charset = unpack_charset(r.u16());
      saved = sc;
    }
    // The cursor's hyperlink: anything malformed in it means none, and the
    // rest of the payload is skipped.
    std::optional<vt::Hyperlink> link;
    {
      Reader lr = r;
      try {
        uint8_t kind = lr.u8();
        if (kind == 1 || kind == 2) {
          link = hyperlink(lr, kind);
          r = lr;
        } else if (kind == 0) {
          r = lr;
        } else {
          r.pos = r.end;
        }
      } catch (const Failure&) {
        link.reset();
        r.pos = r.end;
      }
    }
    close(sec);
    if (pages == 0) fail(F::kInvalidPageCount);
    bool alt = index == 1;
    auto screen = std::make_unique<vt::Screen>(ts.cols, ts.rows, alt ? vt::kNoLimit : ts.scrollback_bytes,
                                               alt ? 0 : ts.scrollback_lines);
    std::vector<Holds>& holds = holds_[index];
    if (!holds.empty()) fail(F::kDuplicateScreen);
    for (uint16_t i = 0; i < pages; ++i) screen->append_page(decode_page(ts.cols, &holds));
    if (screen->pages().empty()) fail(F::kNoPages);
    if (screen->total_rows() < ts.rows) fail(F::kInsufficientRows);

    c.y = std::min<uint16_t>(c.y, static_cast<uint16_t>(ts.rows - 1));
    vt::RowRef at = screen->active_row(c.y);
    uint16_t last = static_cast<uint16_t>(at.page->cols() - 1);
    c.x = std::min(c.x, last);
    if (c.x != last) c.pending_wrap = false;
    if (saved) {
      bool wrap_ok = saved->x >= ts.cols - 1;
      saved->x = std::min<uint16_t>(saved->x, static_cast<uint16_t>(ts.cols - 1));
      saved->y = std::min<uint16_t>(saved->y, static_cast<uint16_t>(ts.rows - 1));
      if (!wrap_ok) saved->pending_wrap = false;
    }
    screen->cursor = c;
    screen->saved = saved;
    screen->charset = charset;
    screen->protection = static_cast<vt::Protection>(prot > 2 ? 0 : prot);
    screen->kitty = kitty;
    screen->prompt_click = click;
    // The pen and the open hyperlink enter a page's table when the next cell
    // is printed, as in the terminal that was encoded.
    if (link) screen->cursor.hyperlink = link;
    bool prompt = c.semantic == vt::cell::kPrompt;
    for (const auto& p : screen->pages())
      for (uint16_t y = 0; y < p->rows() && !prompt; ++y) {
        if (p->row(y).semantic_prompt() != 0) prompt = true;
        for (uint16_t x = 0; x < p->cols() && !prompt; ++x)
          prompt = vt::cell::semantic(p->cell(y, x)) == vt::cell::kPrompt;
      }
    screen->prompt_seen = prompt;
    return {index, std::move(screen)};
  }

  // A live screen holds one reference of the style and of the hyperlink it
  // printed with last, in that page, even when no cell uses them any more;
  // the encoder writes them like any live entry. The first such entry of a
  // screen's pages goes back to the screen as that hold, so the tables come
  // out as they went in; other entries no cell uses are dropped.
  static void settle_holds(vt::Screen& screen, std::vector<Holds>& holds) {
    bool pen = false, link = false;
    for (Holds& h : holds) {
      for (uint16_t id : h.styles)
        if (!pen && h.page->styles().refs(id) == 1) pen = screen.pen_style(*h.page, *h.page->styles().get(id)) != 0;
      for (uint16_t id : h.links)
        if (!link && h.page->hyperlinks().refs(id) == 1)
          link = screen.pen_link(*h.page, *h.page->hyperlinks().get(id)) != 0;
    }
    for (Holds& h : holds) h.release();
    holds.clear();
  }

  // Phase one: everything through the first digest, the screens built.
  vt::Screen* built_[2] = {nullptr, nullptr};
  std::unique_ptr<vt::Terminal> active(uint64_t pending_limit) {
    Reader r = input();
    const uint8_t* magic = r.take(8);
    if (std::memcmp(magic, kMagic, 8) != 0) fail(F::kInvalidMagic);
    if (r.u16() != kVersion) fail(F::kUnsupportedVersion);
    d.pos_ = r.pos;
    State st = decode_state();
    std::unique_ptr<vt::Screen> screens[2];
    for (uint16_t i = 0; i < st.screens; ++i) {
      auto [index, screen] = decode_screen(st.st);
      if (index >= st.screens) fail(F::kUnexpectedScreenKey);
      if (screens[index]) fail(F::kDuplicateScreen);
      screens[index] = std::move(screen);
    }
    Section ps = expect(kPending);
    if (ps.length > pending_limit) fail(F::kContinuationLimitExceeded);
    const uint8_t* pend = ps.body.take(ps.length);
    close(ps);
    std::string_view pending(reinterpret_cast<const char*>(pend), ps.length);
    if (!pending.empty()) check_pending(pending);
    digest(kFirstDigest);

    bool alt_active = st.active == 1;
    built_[0] = screens[0].get();
    built_[1] = screens[1].get();
    auto term = std::make_unique<vt::Terminal>(std::move(st.st), std::move(screens[0]), std::move(screens[1]),
                                               alt_active);
    if (!pending.empty()) {
      term->set_capture_limit(pending.size());
      for (size_t at = 0; at < pending.size(); at += kReplayChunk)
        term->feed(pending.substr(at, kReplayChunk));
      std::string again;
      int rc = term->pending_input(again);
      if (rc == vt::kLimitExceeded) fail(F::kOutOfMemory);
      if (rc != vt::kOk || again != pending) fail(F::kInvalidContinuation);
      // The capture stays, limited to what it holds: the program raises the
      // limit to its own, and a later snapshot can still carry the sequence.
    }
    return term;
  }

  // The screens' table holds go back to them (see `settle_holds`).
  void settle() {
    for (int i = 0; i < 2; ++i)
      if (built_[i]) settle_holds(*built_[i], holds_[i]);
  }

  std::unique_ptr<vt::Terminal> run(uint64_t pending_limit) {
    std::unique_ptr<vt::Terminal> term = active(pending_limit);
    history(*term);
    return term;
  }

  // Everything after the first digest read past as `history` will read it:
  // one history section per screen, each followed by as many page sections
  // as it counts, then the final digest. Only kinds, lengths and CRCs are
  // checked, and the digest over every byte before it; nothing is decoded.
  void check_rest(const vt::Terminal& term) {
    size_t pos = d.pos_;
    auto section = [&](uint16_t want) {
      Reader r{d.data_, pos, d.len_};
      const size_t header_at = r.pos;
      uint16_t kind = r.u16();
      if (kind == 0 || kind > 7) fail(F::kInvalidTag);
      if (kind != want) fail(F::kUnexpectedRecordTag);
      uint32_t length = r.u32();
      uint32_t crc = r.u32();
      if (length > r.left()) fail(F::kEndOfStream);
      if (!crc_matches(d.data_, header_at, length, crc)) fail(F::kInvalidChecksum);
      pos = r.pos + length;
      return Reader{d.data_, r.pos, pos};
    };
    for (uint16_t i = 0; i < (term.alternate() ? 2 : 1); ++i) {
      Reader h = section(kHistory);
      h.u16();
      const uint32_t count = h.u32();
      for (uint32_t k = 0; k < count; ++k) section(kPage);
    }
    blake3_hasher rest = hash;
    blake3_hasher_update(&rest, d.data_ + hashed, pos - hashed);
    uint8_t want[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&rest, want, sizeof want);
    Reader final_digest = section(kFinalDigest);
    if (std::memcmp(final_digest.take(BLAKE3_OUT_LEN), want, sizeof want) != 0) fail(F::kInvalidDigest);
    rest_checked = true;
  }

  // Phase two: the history pages, the holds settled, the sections kept and
  // the final digest checked.
  void history(vt::Terminal& t) {
    vt::Terminal* term = &t;
    vt::Screen* const* built = built_;
    // History: one section per screen, then its pages, newest first.
    bool seen[2] = {false, false};
    for (uint16_t i = 0; i < (term->alternate() ? 2 : 1); ++i) {
      Section hs = expect(kHistory);
      uint16_t index = hs.body.u16();
      if (index > 1) fail(F::kInvalidKey);
      uint32_t count = hs.body.u32();
      close(hs);
      vt::Screen* screen = index == 0 ? &term->primary() : term->alternate();
      if (!screen) fail(F::kUnexpectedHistoryKey);
      if (seen[index]) fail(F::kDuplicateHistory);
      seen[index] = true;
      bool apply = screen == built[index];
      for (uint32_t k = 0; k < count; ++k) {
        std::vector<Holds> page_holds;
        const size_t section_at = d.pos_;
        auto page = decode_page(term->cols(), &page_holds);
        vt::Page* decoded = page.get();
        if (apply && !screen->prepend_page(page)) apply = false;  // over the limits: dropped
        if (apply) {
          holds_[index].push_back(std::move(page_holds.front()));
          // History is kept compact, as in the terminal that was encoded;
          // packing each page as it comes also lets the next one take its
          // full-form storage.
          decoded->make_compact(pack_scratch_, &page_storage_);
          if (d.keep_sections_) read_sections_.push_back({screen, decoded, section_at, d.pos_, tables_});
        }
      }
    }
    settle();
    keep_read_sections();
    digest(kFinalDigest);
  }

  // A history page read from a section, which it may keep as its own.
  struct ReadSection {
    const vt::Screen* screen;
    const vt::Page* page;
    size_t from, to;
    Tables tables;
  };
  std::vector<ReadSection> read_sections_;

  // Each history page keeps the section it was read from, as though it had
  // been encoded here: the next snapshot then costs no history encode. Only
  // a page whose tables came out as they were written (each entry at its
  // id, none dropped once the holds are settled) would encode to the same
  // bytes; any other is encoded anew when it is next asked for.
  void keep_read_sections() {
    for (const ReadSection& r : read_sections_) {
      const Tables& t = r.tables;
      if (!t.as_written || r.page->styles().live() != t.styles || r.page->hyperlinks().live() != t.links) continue;
      r.screen->keep_encoded(*r.page, std::make_shared<const std::vector<uint8_t>>(d.data_ + r.from, d.data_ + r.to));
    }
    read_sections_.clear();
  }
};

std::string_view fault_name(SnapshotFault f) {
  switch (f) {
#define MQ_FAULT(n) \
  case F::k##n: return #n;
    MQ_FAULT(None) MQ_FAULT(ContinuationDisabled) MQ_FAULT(ContinuationUnavailable) MQ_FAULT(Overflow)
    MQ_FAULT(NoPendingState) MQ_FAULT(NonCanonicalContinuation) MQ_FAULT(ReplayWouldCommit)
    MQ_FAULT(InvalidDimensions) MQ_FAULT(InvalidScrollingRegion) MQ_FAULT(InvalidActiveScreenKey)
    MQ_FAULT(InvalidPreviousCodepoint) MQ_FAULT(InvalidTabStops) MQ_FAULT(StringTooLong)
    MQ_FAULT(InvalidPalette) MQ_FAULT(PayloadTooLarge) MQ_FAULT(PageCountOverflow)
    MQ_FAULT(InvalidCharsetState) MQ_FAULT(InvalidWideCell) MQ_FAULT(TooManyGraphemes) MQ_FAULT(InvalidUri)
    MQ_FAULT(InvalidExplicitId) MQ_FAULT(WriteFailed) MQ_FAULT(ByteCountLimit) MQ_FAULT(OutOfMemory)
    MQ_FAULT(EndOfStream) MQ_FAULT(InvalidTag) MQ_FAULT(InvalidMagic) MQ_FAULT(UnsupportedVersion)
    MQ_FAULT(UnexpectedRecordTag) MQ_FAULT(PayloadNotExhausted) MQ_FAULT(InvalidChecksum)
    MQ_FAULT(InvalidDigest) MQ_FAULT(InvalidScreenCount) MQ_FAULT(UnexpectedScreenKey)
    MQ_FAULT(DuplicateScreen) MQ_FAULT(ContinuationLimitExceeded) MQ_FAULT(InvalidContinuation)
    MQ_FAULT(InvalidKey) MQ_FAULT(InvalidPageCount) MQ_FAULT(InvalidPageDimensions) MQ_FAULT(NoPages)
    MQ_FAULT(InsufficientRows) MQ_FAULT(UnexpectedHistoryKey) MQ_FAULT(DuplicateHistory)
    MQ_FAULT(RowCountOverflow) MQ_FAULT(PageSizeOverflow) MQ_FAULT(InvalidDestinationCapacity)
    MQ_FAULT(InvalidKind) MQ_FAULT(InvalidRowCellCount) MQ_FAULT(DecoderNotReady) MQ_FAULT(DecoderFailed)
#undef MQ_FAULT
  }
  return "Unknown";
}

int encode_result(SnapshotFault f) {
  switch (f) {
    case F::kNone: return vt::kOk;
    case F::kByteCountLimit:
    case F::kOverflow:
    case F::kPayloadTooLarge:
    case F::kStringTooLong:
    case F::kPageCountOverflow: return vt::kLimitExceeded;
    case F::kWriteFailed: return vt::kIoError;
    case F::kOutOfMemory: return vt::kOutOfMemory;
    default: return vt::kInvalidValue;
  }
}

int decode_result(SnapshotFault f) {
  switch (f) {
    case F::kNone: return vt::kOk;
    case F::kOutOfMemory: return vt::kOutOfMemory;
    case F::kContinuationLimitExceeded: return vt::kLimitExceeded;
    default: return vt::kInvalidValue;
  }
}

namespace {

// An encoded snapshot: the bytes through the first digest, then the history
// pieces, then the final digest, which each reader computes from the hash
// of the bytes before the pieces.
class EncodedImage final : public SnapshotImage {
 public:
  EncodedImage(std::vector<uint8_t> front, std::vector<vt::Page::Encoded> pieces, const blake3_hasher& hash)
      : front_(std::move(front)), pieces_(std::move(pieces)), hash_(hash) {
    size_ = front_.size() + kHeaderBytes + BLAKE3_OUT_LEN;
    for (const auto& p : pieces_) size_ += p->size();
  }
  uint64_t size() const override { return size_; }

  class PieceReader final : public Reader {
   public:
    explicit PieceReader(const EncodedImage& image) : image_(image), hash_(image.hash_) {}
    std::span<const uint8_t> next() override {
      if (at_ == 0) {
        ++at_;
        return image_.front_;
      }
      if (at_ <= image_.pieces_.size()) {
        const std::vector<uint8_t>& piece = *image_.pieces_[at_++ - 1];
        blake3_hasher_update(&hash_, piece.data(), piece.size());
        return piece;
      }
      if (at_ > image_.pieces_.size() + 1) return {};
      ++at_;
      uint8_t* d = digest_ + kHeaderBytes;
      blake3_hasher_finalize(&hash_, d, BLAKE3_OUT_LEN);
      store_le(digest_, kFinalDigest, 2);
      store_le(digest_ + 2, BLAKE3_OUT_LEN, 4);
      store_le(digest_ + 6, crc32c(crc32c(0, digest_, 6), d, BLAKE3_OUT_LEN), 4);
      return digest_;
    }

   private:
    const EncodedImage& image_;
    blake3_hasher hash_;
    size_t at_ = 0;
    uint8_t digest_[kHeaderBytes + BLAKE3_OUT_LEN];
  };
  std::unique_ptr<Reader> read() const override { return std::make_unique<PieceReader>(*this); }

 private:
  std::vector<uint8_t> front_;
  std::vector<vt::Page::Encoded> pieces_;
  blake3_hasher hash_;
  uint64_t size_ = 0;
};

class BytesImage final : public SnapshotImage {
 public:
  explicit BytesImage(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t size() const override { return bytes_.size(); }
  class WholeReader final : public Reader {
   public:
    explicit WholeReader(const std::vector<uint8_t>& b) : bytes_(b) {}
    std::span<const uint8_t> next() override { return std::exchange(done_, true) ? std::span<const uint8_t>() : bytes_; }

   private:
    const std::vector<uint8_t>& bytes_;
    bool done_ = false;
  };
  std::unique_ptr<Reader> read() const override { return std::make_unique<WholeReader>(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

SharedImage image_of(std::vector<uint8_t> bytes) { return std::make_shared<const BytesImage>(std::move(bytes)); }

std::vector<uint8_t> flatten(const SnapshotImage& image) {
  std::vector<uint8_t> out;
  out.reserve(image.size());
  auto reader = image.read();
  for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

int encode_snapshot(const vt::Terminal* term, SharedImage& out, SnapshotFault* fault) {
  F f = F::kNone;
  out.reset();
  if (!term) {
    if (fault) *fault = F::kNone;
    return vt::kInvalidValue;
  }
  try {
    std::string pending = fetch_pending(*term);
    if (!pending.empty()) check_pending(pending);
    std::vector<uint8_t> front;
    const SnapshotWriter to_front = [&front](std::span<const uint8_t> b) {
      front.insert(front.end(), b.begin(), b.end());
      return true;
    };
    Encoder e(to_front);
    uint8_t head[10];
    std::memcpy(head, kMagic, 8);
    head[8] = kVersion & 0xFF;
    head[9] = kVersion >> 8;
    e.emit(head, sizeof head);
    encode_state(e, *term);
    encode_screen(e, term->primary(), 0);
    if (term->alternate()) encode_screen(e, *term->alternate(), 1);
    e.begin(kPending);
    e.bytes(pending.data(), pending.size());
    e.finish();
    e.digest(kFirstDigest);
    std::vector<vt::Page::Encoded> pieces;
    encode_history(e, term->primary(), 0, pieces);
    if (term->alternate()) encode_history(e, *term->alternate(), 1, pieces);
    out = std::make_shared<const EncodedImage>(std::move(front), std::move(pieces), e.hash());
  } catch (const Failure& x) {
    f = x.fault;
  } catch (const std::bad_alloc&) {
    f = F::kOutOfMemory;
  }
  if (fault) *fault = f;
  return encode_result(f);
}

int encode_snapshot(const vt::Terminal* term, const SnapshotWriter& write, SnapshotFault* fault) {
  if (!term || !write) {
    if (fault) *fault = F::kNone;
    return vt::kInvalidValue;
  }
  SharedImage image;
  if (int rc = encode_snapshot(term, image, fault); rc != vt::kOk) return rc;
  auto reader = image->read();
  for (auto piece = reader->next(); !piece.empty(); piece = reader->next()) {
    if (!write(piece)) {
      if (fault) *fault = F::kWriteFailed;
      return encode_result(F::kWriteFailed);
    }
  }
  return vt::kOk;
}

Result<SharedImage> snapshot_image(const vt::Terminal& term) {
  SharedImage image;
  SnapshotFault f = F::kNone;
  int rc = encode_snapshot(&term, image, &f);
  if (rc != vt::kOk)
    return TerminalError::from_code(rc).to_error().context(fmt::format("snapshot encode ({})", fault_name(f)));
  return image;
}

Result<std::vector<uint8_t>> encode_snapshot(const vt::Terminal& term) {
  auto image = MQ_TRY(snapshot_image(term));
  return flatten(*image);
}

int SnapshotDecoder::create(const uint8_t* data, size_t len, std::unique_ptr<SnapshotDecoder>& out) {
  if (!data && len != 0) return vt::kInvalidValue;
  static const uint8_t empty = 0;
  out.reset(new (std::nothrow) SnapshotDecoder(data ? data : &empty, len));
  return out ? vt::kOk : vt::kOutOfMemory;
}

SnapshotDecoder::SnapshotDecoder(const uint8_t* data, size_t len) : data_(data), len_(len) {}
SnapshotDecoder::~SnapshotDecoder() = default;

namespace {

// Runs one step of a decode: the fault that stopped it, kNone when it went
// through.
template <typename Step>
F decode_step(Step&& step) {
  try {
    step();
    return F::kNone;
  } catch (const Failure& x) {
    return x.fault;
  } catch (const std::bad_alloc&) {
    return F::kOutOfMemory;
  }
}

}  // namespace

int SnapshotDecoder::decode(std::unique_ptr<vt::Terminal>& out, bool with_history) {
  out.reset();
  if (phase_ != 0) {
    if (phase_ == 3) fault_ = F::kDecoderFailed;
    return vt::kInvalidValue;
  }
  Impl impl(*this);
  fault_ = decode_step([&] {
    if (with_history) {
      out = impl.run(kSnapshotPendingLimit);
    } else {
      out = impl.active(kSnapshotPendingLimit);
      impl.settle();
    }
  });
  if (fault_ == F::kNone) {
    phase_ = with_history ? 2 : 1;
    return vt::kOk;
  }
  out.reset();
  phase_ = 3;
  return decode_result(fault_);
}

int SnapshotDecoder::finish(std::unique_ptr<vt::Terminal>& out) { return decode(out, true); }
int SnapshotDecoder::begin(std::unique_ptr<vt::Terminal>& out) { return decode(out, false); }

int SnapshotDecoder::begin_history_later(std::unique_ptr<vt::Terminal>& out) {
  out.reset();
  if (phase_ != 0) {
    if (phase_ == 3) fault_ = F::kDecoderFailed;
    return vt::kInvalidValue;
  }
  auto impl = std::make_unique<Impl>(*this);
  std::unique_ptr<vt::Terminal> term;
  fault_ = decode_step([&] {
    term = impl->active(kSnapshotPendingLimit);
    impl->check_rest(*term);
  });
  if (fault_ != F::kNone) {
    phase_ = 3;
    return decode_result(fault_);
  }
  later_ = std::move(impl);
  out = std::move(term);
  phase_ = 4;
  return vt::kOk;
}

int SnapshotDecoder::finish_history(vt::Terminal& term) {
  if (phase_ != 4 || !later_) {
    if (phase_ == 3) fault_ = F::kDecoderFailed;
    return vt::kInvalidValue;
  }
  std::unique_ptr<Impl> impl = std::move(later_);
  fault_ = decode_step([&] { impl->history(term); });
  if (fault_ == F::kNone) {
    phase_ = 2;
    return vt::kOk;
  }
  // The pages read so far stay; their holds go back as after a whole decode.
  (void)decode_step([&] { impl->settle(); });
  phase_ = 3;
  return decode_result(fault_);
}

Result<std::unique_ptr<vt::Terminal>> terminal_from_snapshot(std::span<const uint8_t> snapshot, KeptSections kept) {
  std::unique_ptr<SnapshotDecoder> dec;
  int rc = SnapshotDecoder::create(snapshot.data(), snapshot.size(), dec);
  if (rc != vt::kOk) return TerminalError::from_code(rc).to_error().context("snapshot decoder");
  dec->keep_sections(kept == KeptSections::kKept);
  std::unique_ptr<vt::Terminal> term;
  rc = dec->finish(term);
  if (rc == vt::kOk && !term) rc = vt::kOutOfMemory;
  if (rc != vt::kOk) return TerminalError::from_code(rc).to_error().context("snapshot decode");
  return term;
}

struct SnapshotFeed::Rest {
  blake3_hasher hash;
  uint16_t histories_left = 0;
  bool has[2] = {false, false};
  bool seen[2] = {false, false};
  uint32_t pages_left = 0;
  // The section being read: its header as it comes, then its payload.
  uint8_t header[kHeaderBytes];
  size_t header_have = 0;
  uint16_t kind = 0;
  uint32_t length = 0;
  uint32_t want_crc = 0;
  uint32_t crc = 0;
  size_t payload_have = 0;
  // The payload of a history or digest section, whose fields are read.
  std::vector<uint8_t> fields;
};

SnapshotFeed::SnapshotFeed() = default;
SnapshotFeed::SnapshotFeed(uint64_t announced) {
  // Untouched reserved memory costs nothing, so a generous bound is cheap;
  // a wrong length must still not take much.
  constexpr uint64_t kReserveLimit = 16ull << 20;
  front_.reserve(static_cast<size_t>(std::min(announced, kReserveLimit)));
}
SnapshotFeed::~SnapshotFeed() = default;

// The end of the first digest section, once the bytes hold it whole: the
// sections before it are walked by their headers alone.
static std::optional<size_t> first_digest_end(const std::vector<uint8_t>& b) {
  size_t at = 10;
  while (at + kHeaderBytes <= b.size()) {
    uint16_t kind = static_cast<uint16_t>(b[at] | b[at + 1] << 8);
    size_t end = at + kHeaderBytes + get_le32(&b[at + 2]);
    if (kind == kFirstDigest) return end <= b.size() ? std::optional(end) : std::nullopt;
    // A kind that cannot be here ends the walk: the decoder names the fault.
    if (kind == 0 || kind > 7) return at + kHeaderBytes;
    at = end;
  }
  return std::nullopt;
}

void SnapshotFeed::fail_with(SnapshotFault f) {
  fault_ = f;
  failed_ = true;
  // The front stays for `take_front`.
  rest_.reset();
}

int SnapshotFeed::feed(std::span<const uint8_t> piece) {
  if (failed_) return decode_result(fault_ == F::kNone ? F::kDecoderFailed : fault_);
  if (!rest_) {
    front_.insert(front_.end(), piece.begin(), piece.end());
    auto end = first_digest_end(front_);
    if (!end) return vt::kOk;
    const size_t at = std::min(*end, front_.size());
    std::unique_ptr<SnapshotDecoder> dec;
    int rc = SnapshotDecoder::create(front_.data(), at, dec);
    if (rc == vt::kOk) rc = dec->begin(screens_);
    if (rc != vt::kOk) {
      fail_with(dec ? dec->fault() : F::kOutOfMemory);
      return rc;
    }
    rest_ = std::make_unique<Rest>();
    blake3_hasher_init(&rest_->hash);
    blake3_hasher_update(&rest_->hash, front_.data(), at);
    rest_->histories_left = screens_->alternate() ? 2 : 1;
    rest_->has[0] = true;
    rest_->has[1] = screens_->alternate() != nullptr;
    std::vector<uint8_t> after(front_.begin() + static_cast<std::ptrdiff_t>(at), front_.end());
    front_.clear();
    front_.shrink_to_fit();
    ready_ = true;
    return after.empty() ? vt::kOk : read_rest(after);
  }
  return read_rest(piece);
}

// What follows the first digest is read past as the decoder reads the
// pages it does not apply: the kinds in their order, every CRC, the history
// sections' fields and the final digest.
int SnapshotFeed::read_rest(std::span<const uint8_t> in) {
  Rest& r = *rest_;
  try {
    while (!in.empty() && !complete_) {
      if (r.header_have < kHeaderBytes) {
        size_t n = std::min(in.size(), kHeaderBytes - r.header_have);
        std::memcpy(r.header + r.header_have, in.data(), n);
        r.header_have += n;
        in = in.subspan(n);
        if (r.header_have < kHeaderBytes) break;
        r.kind = static_cast<uint16_t>(r.header[0] | r.header[1] << 8);
        r.length = get_le32(r.header + 2);
        r.want_crc = get_le32(r.header + 6);
        if (r.kind == 0 || r.kind > 7) fail(F::kInvalidTag);
        uint16_t expected = r.pages_left ? kPage : r.histories_left ? kHistory : kFinalDigest;
        if (r.kind != expected) fail(F::kUnexpectedRecordTag);
        r.crc = crc32c(0, r.header, 6);
        r.payload_have = 0;
        r.fields.clear();
        if (r.kind != kFinalDigest) blake3_hasher_update(&r.hash, r.header, kHeaderBytes);
      }
      size_t n = std::min<size_t>(in.size(), r.length - r.payload_have);
      std::span<const uint8_t> part = in.first(n);
      in = in.subspan(n);
      r.payload_have += n;
      r.crc = crc32c(r.crc, part);
      if (r.kind == kPage) {
        blake3_hasher_update(&r.hash, part.data(), part.size());
      } else {
        if (r.kind == kHistory) blake3_hasher_update(&r.hash, part.data(), part.size());
        // Fields past the few a section holds are never looked at.
        size_t keep = std::min(part.size(), size_t{64} - std::min<size_t>(64, r.fields.size()));
        r.fields.insert(r.fields.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(keep));
      }
      if (r.payload_have < r.length) break;
      close_section();
    }
  } catch (const Failure& x) {
    fail_with(x.fault);
    return decode_result(fault_);
  }
  return vt::kOk;
}

void SnapshotFeed::close_section() {
  Rest& r = *rest_;
  r.header_have = 0;
  if (r.kind == kPage) {
    if (r.crc != r.want_crc) fail(F::kInvalidChecksum);
    --r.pages_left;
    return;
  }
  Reader f{r.fields.data(), 0, std::min<size_t>(r.fields.size(), r.length)};
  if (r.kind == kHistory) {
    uint16_t index = f.u16();
    if (index > 1) fail(F::kInvalidKey);
    uint32_t count = f.u32();
    if (r.length != 6) fail(F::kPayloadNotExhausted);
    if (r.crc != r.want_crc) fail(F::kInvalidChecksum);
    if (!r.has[index]) fail(F::kUnexpectedHistoryKey);
    if (r.seen[index]) fail(F::kDuplicateHistory);
    r.seen[index] = true;
    --r.histories_left;
    r.pages_left = count;
    return;
  }
  uint8_t want[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&r.hash, want, sizeof want);
  const uint8_t* got = f.take(BLAKE3_OUT_LEN);
  if (r.length != BLAKE3_OUT_LEN) fail(F::kPayloadNotExhausted);
  if (r.crc != r.want_crc) fail(F::kInvalidChecksum);
  if (std::memcmp(got, want, sizeof want) != 0) fail(F::kInvalidDigest);
  complete_ = true;
}

}  // namespace mq::daemon

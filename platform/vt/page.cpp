#include "platform/vt/page.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>

#include <sys/mman.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "platform/base/endian.hpp"

namespace mq::vt {

namespace {
size_t mix(size_t h, size_t v) { return h ^ (v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2)); }
}  // namespace

size_t HyperlinkHash::operator()(const Hyperlink& l) const {
  size_t h = std::hash<std::string>{}(l.uri);
  if (l.explicit_id) return mix(h, std::hash<std::string>{}(l.id));
  return mix(h, l.number);
}

PageCapacity PageCapacity::standard(uint16_t cols, uint16_t rows) {
  PageCapacity c;
  c.cols = cols;
  c.rows = cols == 0 ? rows : static_cast<uint16_t>(std::min<uint32_t>(rows, std::max<uint32_t>(1, kMaxPageCells / cols)));
  c.styles = 4096;
  c.hyperlink_bytes = 64 * kHyperlinkSlotBytes;
  c.grapheme_bytes = std::max<uint32_t>(4096, static_cast<uint32_t>(cols) * c.rows);
  c.string_bytes = 64 * 1024;
  return c;
}

CellBuffer::CellBuffer(size_t words, Backing backing) : size_(words) {
  if (words == 0) return;
  const size_t bytes = words * sizeof(uint64_t);
  if (backing == kUnbackedUntilWritten && bytes >= kUnbackedCellBytes) {
    // Anonymous memory reads as zero and is backed page by page on the
    // first write; reading a page never written maps nothing of its own.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    words_ = static_cast<uint64_t*>(p);
    mapped_ = true;
    return;
  }
  words_ = static_cast<uint64_t*>(std::calloc(words, sizeof(uint64_t)));
  if (!words_) throw std::bad_alloc();
}

void CellBuffer::release() noexcept {
  if (!words_) return;
  if (mapped_) {
    ::munmap(words_, size_ * sizeof(uint64_t));
  } else {
    std::free(words_);
  }
  words_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

namespace {
// Blank full-form storage for `cap`, from `reuse` when it has the size
// (its cells are blank: a compact page blanks what it hands on).
void take_storage(const PageCapacity& cap, PageStorage* reuse, CellBuffer& cells, std::vector<Row>& rows,
                  CellBuffer::Backing backing = CellBuffer::kUnbackedUntilWritten) {
  const size_t n = static_cast<size_t>(cap.cols) * cap.rows;
  if (reuse && reuse->cells.size() == n) {
    cells = std::exchange(reuse->cells, {});
  } else {
    cells = CellBuffer(n, backing);
  }
  if (reuse && reuse->rows.size() == cap.rows) rows = std::exchange(reuse->rows, {});
  rows.assign(cap.rows, Row{});
}
}  // namespace

Page::Page(const PageCapacity& cap, PageStorage* reuse, CellBuffer::Backing backing)
    : cap_(cap),
      made_styles_(cap.styles),
      styles_(cap.styles),
      hyperlinks_(cap.hyperlink_bytes / kHyperlinkSlotBytes) {
  take_storage(cap_, reuse, cells_, row_meta_, backing);
  if (reuse) styles_.clear(cap.styles, &reuse->styles);
}

namespace {
// A packed row: u8 row flags, u16 cell count (trailing blank cells are not
// stored), u8 classes, then the low parts of the cells (content tag and
// content, bits 0-25), then, in rows that hold wide characters, their widths
// (bits 42-43) as a plane of two bits a cell, and last their high parts
// (bits 26 up: style, width unless the plane holds it, protection,
// hyperlink, semantic content). The high parts come one per cell or, when
// that is smaller, as runs of a u8 cell count and one value: coloured output
// changes style every few cells, not at every cell, while CJK text changes
// width at nearly every cell, which the plane keeps in a quarter byte.
constexpr uint64_t kLowMask = (1ull << 26) - 1;
constexpr unsigned kLowShift = 26;
constexpr uint8_t kLowBytes[3] = {1, 2, 4};
constexpr uint8_t kHighBytes[4] = {0, 1, 2, 5};
constexpr uint8_t kHighRuns = 1 << 4;    // in the classes byte
constexpr uint8_t kWidthPlane = 1 << 5;  // in the classes byte
// The row flags, cell count and classes above.
constexpr size_t kRowHeaderBytes = 4;
// A run's cell count is one byte: a longer run of equal high parts is
// stored as several runs.
constexpr uint16_t kMaxRun = 0xFF;
// The bits a row's high parts keep with and without the width plane.
constexpr uint64_t kHighAll = ~kLowMask;
constexpr uint64_t kHighOthers = ~(kLowMask | cell::kWidthMask);

// Calls f with the byte width n (1, 2, 4 or 5) as a constant, so that a loop
// over a row's cells packs or unpacks each part in a store or load or two
// rather than a loop of bytes.
template <class F>
void with_bytes(unsigned n, F&& f) {
  switch (n) {
    case 1: f(std::integral_constant<unsigned, 1>{}); break;
    case 2: f(std::integral_constant<unsigned, 2>{}); break;
    case 4: f(std::integral_constant<unsigned, 4>{}); break;
    default: f(std::integral_constant<unsigned, 5>{}); break;
  }
}

size_t plane_bytes(uint16_t n) { return (size_t{n} + 3) / 4; }

// Calls f(first cell, cell count) for each run of cells in c[0..n) whose
// bits under `keep` are equal, each run short enough for its u8 count.
template <class F>
void for_each_high_run(const uint64_t* c, uint16_t n, uint64_t keep, F&& f) {
  for (uint16_t x = 0; x < n;) {
    const uint64_t high = c[x] & keep;
    uint16_t end = static_cast<uint16_t>(x + 1);
    while (end < n && end - x < kMaxRun && (c[end] & keep) == high) ++end;
    f(x, static_cast<uint16_t>(end - x));
    x = end;
  }
}

// How a row keeps its high parts: the class of their byte width, whether as
// runs, and the bytes that takes.
struct HighForm {
  uint8_t cls = 0;
  bool runs = false;
  size_t bytes = 0;
};
// `high` is the OR of the row's high parts, `changes` the cells where they
// differ from the cell before.
HighForm high_form(const uint64_t* c, uint16_t n, uint64_t keep, uint64_t high, size_t changes) {
  HighForm f;
  f.cls = high == 0 ? 0 : high < 0x100 ? 1 : high < 0x10000 ? 2 : 3;
  const unsigned hw = kHighBytes[f.cls];
  if (hw == 0) return f;
  // On a row no longer than a run's count the runs are the changes and one.
  size_t runs = 1 + changes;
  if (n > kMaxRun) {
    runs = 0;
    for_each_high_run(c, n, keep, [&](uint16_t, uint16_t) { ++runs; });
  }
  f.runs = runs * (1 + hw) < size_t{n} * hw;
  f.bytes = f.runs ? runs * (1 + hw) : size_t{n} * hw;
  return f;
}

struct PackedRow {
  uint8_t flags;
  uint16_t count;
  uint8_t low_class;
  uint8_t high_class;
  bool runs;
  bool widths;
  const uint8_t* low;    // the low parts
  const uint8_t* plane;  // the widths, when `widths`
  const uint8_t* high;   // the high parts or their runs

  explicit PackedRow(const uint8_t* in)
      : flags(in[0]),
        count(static_cast<uint16_t>(load_le(in + 1, 2))),
        low_class(in[3] & 3),
        high_class((in[3] >> 2) & 3),
        runs((in[3] & kHighRuns) != 0),
        widths((in[3] & kWidthPlane) != 0),
        low(in + kRowHeaderBytes),
        plane(low + size_t{count} * kLowBytes[low_class]),
        high(plane + (widths ? plane_bytes(count) : 0)) {}
  unsigned low_bytes() const { return kLowBytes[low_class]; }
  unsigned high_bytes() const { return kHighBytes[high_class]; }
  // Whether some cell holds a style, a hyperlink or graphemes.
  bool holds() const { return low_class == 2 || high_class != 0; }
  // Where the next row starts.
  const uint8_t* end() const {
    const unsigned hw = high_bytes();
    if (!runs) return high + size_t{count} * hw;
    const uint8_t* in = high;
    for (unsigned x = 0; x < count; in += 1 + hw) x += in[0];
    return in;
  }
  // Decodes the cells into c[0..count) and returns where the next row
  // starts.
  const uint8_t* unpack(uint64_t* c) const {
    const unsigned lw = low_bytes(), hw = high_bytes();
    const uint8_t* in = low;
    const unsigned shift = low_class == 2 ? 0 : 2;
    with_bytes(lw, [&](auto w) {
      for (uint16_t x = 0; x < count; ++x, in += w) c[x] = load_le(in, w) << shift;
    });
    if (widths) {
      for (uint16_t x = 0; x < count; ++x)
        c[x] |= static_cast<uint64_t>((plane[x / 4] >> (2 * (x % 4))) & 3) << cell::kWidthShift;
      in = high;
    }
    if (hw == 0) return in;
    if (!runs) {
      with_bytes(hw, [&](auto w) {
        for (uint16_t x = 0; x < count; ++x, in += w) c[x] |= load_le(in, w) << kLowShift;
      });
      return in;
    }
    for (uint16_t x = 0; x < count; in += 1 + hw) {
      const uint64_t high = load_le(in + 1, hw) << kLowShift;
      for (const uint16_t stop = static_cast<uint16_t>(x + in[0]); x < stop; ++x) c[x] |= high;
    }
    return in;
  }
  // Calls f(high part, cell count) for each cell's high part, or each run
  // of them, and returns where the next row starts. Without the low parts
  // this is all a row's release needs when the page holds no hyperlinks or
  // graphemes.
  template <class F>
  const uint8_t* for_each_high(F&& f) const {
    const unsigned hw = high_bytes();
    const uint8_t* in = high;
    if (hw == 0) return in;
    if (!runs) {
      with_bytes(hw, [&](auto w) {
        for (uint16_t x = 0; x < count; ++x, in += w) f(load_le(in, w), uint16_t{1});
      });
      return in;
    }
    for (unsigned x = 0; x < count; in += 1 + hw) {
      f(load_le(in + 1, hw), uint16_t{in[0]});
      x += in[0];
    }
    return in;
  }
};
}  // namespace

namespace {
// One past the last cell of c[0..n) that is not blank; four cells a step
// while they are all blank.
uint16_t used_cells(const uint64_t* c, uint16_t n) {
  while (n >= 4 && (c[n - 1] | c[n - 2] | c[n - 3] | c[n - 4]) == 0) n = static_cast<uint16_t>(n - 4);
  while (n > 0 && c[n - 1] == 0) --n;
  return n;
}

// The OR of c[0..n), in four lanes so that the loop does not wait on itself.
uint64_t or_cells(const uint64_t* c, uint16_t n) {
  uint64_t a = 0, b = 0, d = 0, e = 0;
  uint16_t x = 0;
  for (; x + 4 <= n; x += 4) {
    a |= c[x];
    b |= c[x + 1];
    d |= c[x + 2];
    e |= c[x + 3];
  }
  for (; x < n; ++x) a |= c[x];
  return a | b | d | e;
}

// Writes the low parts of c[0..n) whose code points are below 256 (tag 0,
// bits 2-9) as one byte each.
void put_low_bytes(const uint64_t* c, uint16_t n, uint8_t* o) {
  uint16_t x = 0;
#if defined(__SSE2__)
  // Eight cells a step: each cell's byte is the low byte of its 64-bit lane
  // shifted down by two; packing twice gathers them.
  const __m128i mask = _mm_set1_epi64x(static_cast<long long>(kLowMask));
  auto lanes = [&](const uint64_t* p) {
    return _mm_srli_epi64(_mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), mask), 2);
  };
  for (; x + 8 <= n; x += 8) {
    const __m128i ab = _mm_packs_epi32(lanes(c + x), lanes(c + x + 2));
    const __m128i cd = _mm_packs_epi32(lanes(c + x + 4), lanes(c + x + 6));
    const __m128i words = _mm_packus_epi16(ab, cd);  // each byte followed by a zero byte
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o + x), _mm_packus_epi16(words, words));
  }
#endif
  for (; x < n; ++x) o[x] = static_cast<uint8_t>((c[x] & kLowMask) >> 2);
}
}  // namespace

void Page::make_compact(std::vector<uint8_t>& out, PageStorage* keep) {
  if (compact_) return;
  size_t at = 0;
  for (uint16_t y = 0; y < rows_; ++y) {
    uint64_t* c = cells(y);
    const uint16_t n = used_cells(c, cap_.cols);
    const uint64_t all = or_cells(c, n);
    const uint64_t low = all & kLowMask, high = all;
    // Where the high parts change, with and without their widths: only a
    // row that has high parts needs them.
    size_t changes = 0, other_changes = 0;
    if (high & kHighAll) {
      for (uint16_t x = 1; x < n; ++x) {
        const uint64_t d = c[x] ^ c[x - 1];
        changes += (d & kHighAll) != 0;
        other_changes += (d & kHighOthers) != 0;
      }
    }
    // Low parts of tag-0 code points below 256 or 65536 keep only the code
    // point; others keep all 26 bits.
    const uint8_t lc = (low & ~0x3FCull) == 0 ? 0 : (low & ~0x3FFFCull) == 0 ? 1 : 2;
    const unsigned lw = kLowBytes[lc];
    // Widths go to the plane when that and the rest take fewer bytes than
    // the high parts with their widths.
    HighForm form = high_form(c, n, kHighAll, (high & kHighAll) >> kLowShift, changes);
    bool plane = false;
    if (high & cell::kWidthMask) {
      const HighForm others = high_form(c, n, kHighOthers, (high & kHighOthers) >> kLowShift, other_changes);
      if (plane_bytes(n) + others.bytes <= form.bytes) {
        form = others;
        plane = true;
      }
    }
    const uint64_t keep_bits = plane ? kHighOthers : kHighAll;
    const unsigned hw = kHighBytes[form.cls];
    const size_t need = kRowHeaderBytes + size_t{n} * lw + (plane ? plane_bytes(n) : 0) + form.bytes;
    // The scratch grows by doubling and is never cleared: its bytes are all
    // written before they are read.
    if (out.size() < at + need) out.resize(std::max(at + need, out.size() * 2));
    uint8_t* o = out.data() + at;
    at += need;
    o[0] = static_cast<uint8_t>(row(y).flags);
    store_le(o + 1, n, 2);
    o[3] = static_cast<uint8_t>(lc | form.cls << 2 | (form.runs ? kHighRuns : 0) | (plane ? kWidthPlane : 0));
    o += kRowHeaderBytes;
    if (lw == 1) {
      put_low_bytes(c, n, o);
      o += n;
    } else {
      const unsigned shift = lc == 2 ? 0 : 2;
      with_bytes(lw, [&](auto w) {
        for (uint16_t x = 0; x < n; ++x, o += w) store_le(o, (c[x] & kLowMask) >> shift, w);
      });
    }
    if (plane) {
      auto widths = [c](uint16_t x, unsigned k) { return static_cast<unsigned>(cell::width(c[x + k])) << (2 * k); };
      uint16_t x = 0;
      for (; x + 4 <= n; x += 4) *o++ = static_cast<uint8_t>(widths(x, 0) | widths(x, 1) | widths(x, 2) | widths(x, 3));
      if (x < n) {
        unsigned b = 0;
        for (unsigned k = 0; x + k < n; ++k) b |= widths(x, k);
        *o++ = static_cast<uint8_t>(b);
      }
    }
    if (form.runs) {
      for_each_high_run(c, n, keep_bits, [&](uint16_t x, uint16_t len) {
        o[0] = static_cast<uint8_t>(len);
        store_le(o + 1, (c[x] & keep_bits) >> kLowShift, hw);
        o += 1 + hw;
      });
    } else if (hw) {
      with_bytes(hw, [&](auto w) {
        for (uint16_t x = 0; x < n; ++x, o += w) store_le(o, (c[x] & keep_bits) >> kLowShift, w);
      });
    }
    // Storage handed on is blank, so the page that takes it need not blank
    // it again: the row is in the cache now, and past its used cells it is
    // blank already.
    if (keep) std::memset(c, 0, sizeof(uint64_t) * n);
  }
  // Exactly as much memory as the packed rows need.
  packed_.assign(out.data(), out.data() + at);
  packed_front_ = 0;
  styles_.shrink(keep ? &keep->styles : nullptr);
  hyperlinks_.shrink();
  if (keep) {
    keep->cells = std::exchange(cells_, {});
    keep->rows = std::exchange(row_meta_, {});
  } else {
    cells_ = CellBuffer();
    std::vector<Row>().swap(row_meta_);
  }
  head_ = 0;
  compact_ = true;
}

void Page::unpack_into(uint64_t* cells, Row* meta) const {
  const uint8_t* in = packed_.data() + packed_front_;
  for (uint16_t y = 0; y < rows_; ++y) {
    const PackedRow row(in);
    in = row.unpack(cells + static_cast<size_t>(y) * cap_.cols);
    meta[y].flags = row.flags;
  }
}

void Page::expand() {
  if (!compact_) return;
  drop_encoded();
  cells_ = CellBuffer(static_cast<size_t>(cap_.cols) * cap_.rows);
  row_meta_.assign(cap_.rows, Row{});
  unpack_into(cells_.data(), row_meta_.data());
  std::vector<uint8_t>().swap(packed_);
  packed_front_ = 0;
  compact_ = false;
}

std::unique_ptr<Page> Page::restored() const {
  // A copy to read, written whole now and dropped soon: a mapping of its
  // own would cost more than it saves.
  auto p = std::make_unique<Page>(cap_, nullptr, CellBuffer::kBacked);
  p->rows_ = rows_;
  p->styles_ = styles_;
  p->hyperlinks_ = hyperlinks_;
  p->strings_used_ = strings_used_;
  p->link_map_ = link_map_;
  p->graphemes_ = graphemes_;
  p->graphemes_used_ = graphemes_used_;
  if (compact_) {
    unpack_into(p->cells_.data(), p->row_meta_.data());
  } else {
    for (uint16_t y = 0; y < rows_; ++y) {
      std::copy(cells(y), cells(y) + cap_.cols, p->cells(y));
      p->row(y) = row(y);
    }
  }
  return p;
}

void Page::set_rows(uint16_t n) {
  expand();
  n = std::min(n, cap_.rows);
  for (uint16_t y = n; y < rows_; ++y) clear_row(y);
  for (uint16_t y = rows_; y < n; ++y) row(y) = Row{};
  rows_ = n;
}

void Page::erase_front_rows(uint16_t n) {
  n = std::min(n, rows_);
  if (n == 0) return;
  drop_encoded();
  if (compact_) {
    // The oldest rows of a compact page go without expanding it: their
    // cells release what they hold and the packed rows start further on
    // (the bytes are freed with the page).
    std::vector<uint64_t> cells;
    const uint8_t* in = packed_.data() + packed_front_;
    // With no style, hyperlink or grapheme live in the page no cell holds
    // one (wide characters alone make a row's high parts non-zero).
    const bool styles_only = hyperlinks_.live() == 0 && graphemes_.empty();
    const bool none_held = styles_only && styles_.live() == 0;
    for (uint16_t y = 0; y < n; ++y) {
      const PackedRow packed(in);
      if (none_held || !packed.holds()) {
        in = packed.end();
        continue;
      }
      if (styles_only) {
        // The style is the high part's low 16 bits, with or without a
        // width plane.
        in = packed.for_each_high([this](uint64_t high, uint16_t cells) {
          if (const auto s = static_cast<uint16_t>(high)) styles_.unref(s, cells);
        });
        continue;
      }
      cells.resize(cap_.cols);
      in = packed.unpack(cells.data());
      for (uint16_t x = 0; x < packed.count; ++x)
        if (cells[x] & cell::kHeldBits) release_word(y, x, cells[x]);
    }
    packed_front_ = static_cast<size_t>(in - packed_.data());
    // A full history drops its oldest row for every new one, and that row
    // was written long ago: its header is fetched now, not when the next
    // line waits for it.
    if (packed_front_ < packed_.size()) __builtin_prefetch(in);
  } else {
    for (uint16_t y = 0; y < n; ++y) clear_row(y);
  }
  // The cleared rows become the ring's free end; only the per-cell maps,
  // keyed by row, need their keys moved.
  const uint32_t by = static_cast<uint32_t>(n) * cap_.cols;
  auto rekey = [by](auto& map) {
    if (map.empty()) return;
    std::decay_t<decltype(map)> moved;
    moved.reserve(map.size());
    for (auto& [k, v] : map) moved.emplace(k - by, std::move(v));
    map.swap(moved);
  };
  rekey(link_map_);
  rekey(graphemes_);
  if (!compact_) head_ = static_cast<uint16_t>(slot(n));
  rows_ = static_cast<uint16_t>(rows_ - n);
}

void Page::recycle(PageStorage* reuse) {
  drop_encoded();
  if (compact_) {
    std::vector<uint8_t>().swap(packed_);
    packed_front_ = 0;
    take_storage(cap_, reuse, cells_, row_meta_);
    compact_ = false;
    rows_ = 0;
  }
  // Rows at or beyond rows() are blank already: only the used rows need
  // blanking (the tables and maps are emptied whole below).
  for (uint16_t y = 0; y < rows_; ++y) std::fill(cells(y), cells(y) + cap_.cols, uint64_t{0});
  std::fill(row_meta_.begin(), row_meta_.end(), Row{});
  cap_.styles = made_styles_;
  styles_.clear(made_styles_, reuse ? &reuse->styles : nullptr);
  hyperlinks_.clear();
  strings_used_ = 0;
  link_map_.clear();
  graphemes_.clear();
  graphemes_used_ = 0;
  rows_ = 0;
  head_ = 0;
}

int32_t Page::intern_style_grown(const Style& s) {
  if (cap_.styles >= kMaxPageStyles) return -1;
  // The table's storage grows with its ids: a larger capacity is all a
  // fuller page needs.
  cap_.styles = static_cast<uint16_t>(std::min<uint32_t>(kMaxPageStyles, std::max<uint32_t>(16, cap_.styles * 2u)));
  styles_.grow(cap_.styles);
  const uint16_t id = styles_.add(s);
  return id == 0 ? -1 : id;
}

uint16_t Page::intern_hyperlink(const Hyperlink& h) {
  if (uint16_t id = hyperlinks_.find(h)) {
    hyperlinks_.ref(id);
    return id;
  }
  if (strings_used_ + h.string_bytes() > cap_.string_bytes) return 0;
  uint16_t id = hyperlinks_.add(h);
  if (id) strings_used_ += static_cast<uint32_t>(h.string_bytes());
  return id;
}

uint16_t Page::intern_style_at(uint16_t id, const Style& s) {
  return s.is_default() ? 0 : styles_.add_at(id, s);
}

uint16_t Page::intern_hyperlink_at(uint16_t id, const Hyperlink& h) {
  if (uint16_t have = hyperlinks_.find(h)) {
    hyperlinks_.ref(have);
    return have;
  }
  if (strings_used_ + h.string_bytes() > cap_.string_bytes) return 0;
  uint16_t got = hyperlinks_.add_at(id, h);
  if (got) strings_used_ += static_cast<uint32_t>(h.string_bytes());
  return got;
}

void Page::release_hyperlink(uint16_t id) {
  const Hyperlink* h = hyperlinks_.get(id);
  if (!h) return;
  uint32_t bytes = static_cast<uint32_t>(h->string_bytes());
  if (hyperlinks_.unref(id)) strings_used_ -= bytes;
}

uint16_t Page::cell_hyperlink(uint16_t y, uint16_t x) const {
  auto it = link_map_.find(key(y, x));
  return it == link_map_.end() ? 0 : it->second;
}

void Page::map_cell_hyperlink(uint16_t y, uint16_t x, uint16_t id) {
  if (id == 0) {
    link_map_.erase(key(y, x));
  } else {
    link_map_[key(y, x)] = id;
  }
}

std::u32string_view Page::graphemes(uint16_t y, uint16_t x) const {
  auto it = graphemes_.find(key(y, x));
  return it == graphemes_.end() ? std::u32string_view{} : std::u32string_view(it->second);
}

bool Page::append_grapheme(uint16_t y, uint16_t x, char32_t cp) {
  uint64_t& w = cells(y)[x];
  if (!cell::has_text(w)) return false;
  if (graphemes_used_ + kGraphemeCodepointBytes > cap_.grapheme_bytes) return false;
  std::u32string& further = graphemes_[key(y, x)];
  if (further.size() >= kMaxCellGraphemes) return false;
  further.push_back(cp);
  graphemes_used_ += kGraphemeCodepointBytes;
  w = (w & ~cell::kTagMask) | cell::kGrapheme;
  row(y).set_mark(Row::kHasGraphemes, true);
  return true;
}

void Page::for_each_grapheme(
    const std::function<void(uint16_t, uint16_t, std::u32string_view)>& f) const {
  std::map<uint32_t, const std::u32string*> ordered;
  for (const auto& [k, v] : graphemes_) ordered.emplace(k, &v);
  for (const auto& [k, v] : ordered)
    f(static_cast<uint16_t>(k / cap_.cols), static_cast<uint16_t>(k % cap_.cols), *v);
}

void Page::release_word(uint16_t y, uint16_t x, uint64_t w) {
  if (uint16_t s = cell::style_id(w)) styles_.unref(s);
  if (cell::has_hyperlink(w)) {
    auto it = link_map_.find(key(y, x));
    if (it != link_map_.end()) {
      release_hyperlink(it->second);
      link_map_.erase(it);
    }
  }
  if (cell::tag(w) == cell::kGrapheme) {
    auto it = graphemes_.find(key(y, x));
    if (it != graphemes_.end()) {
      graphemes_used_ -= static_cast<uint32_t>(it->second.size()) * kGraphemeCodepointBytes;
      graphemes_.erase(it);
    }
  }
}

void Page::set_cell_slow(uint16_t y, uint16_t x, uint64_t word, uint16_t link) {
  uint64_t& w = cells(y)[x];
  word &= ~cell::kHyperlink;
  if (cell::tag(word) == cell::kGrapheme) word &= ~cell::kTagMask;  // graphemes come by append
  // References of the new word are taken before the old word's are dropped:
  // both may name the same style or hyperlink.
  if (uint16_t s = cell::style_id(word)) {
    styles_.ref(s);
    row(y).set_mark(Row::kHasStyles, true);
  }
  const bool linked = link != 0 && hyperlinks_.get(link);
  if (linked) hyperlinks_.ref(link);
  release_word(y, x, w);
  if (linked) {
    link_map_[key(y, x)] = link;
    word |= cell::kHyperlink;
    row(y).set_mark(Row::kHasHyperlinks, true);
  }
  if (cell::codepoint(word) == kKittyPlaceholder) row(y).set_mark(Row::kHasKittyPlaceholder, true);
  w = word;
  row(y).dirty = true;
}

namespace {
// Bit 2i is set when row[from + i] (from <= from + i < to <= from + 32, to
// at most `cols`) holds something to release: a style, a hyperlink or
// graphemes (tag 1; tag 3 shares its low bit).
uint64_t held_cells(const uint64_t* row, uint32_t from, uint32_t to, uint32_t cols) {
  const uint32_t n = to - from;
  uint64_t empty = 0;  // two bits a cell, one per half word that holds none of it
#if defined(__SSE2__)
  if (cols >= 8) {
    const __m128i held = _mm_set1_epi64x(static_cast<long long>(cell::kReleaseBits));
    const __m128i zero = _mm_setzero_si128();
    auto halves = [&](const uint64_t* p) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      return _mm_cmpeq_epi32(_mm_and_si128(v, held), zero);
    };
    // Eight cells a step. A step that would run past the range's end is
    // moved back to end with it (or to start the row), so that no cell
    // costs a step of its own and no load leaves the row: the cells it
    // looks at twice give the same bits, those before the range are shifted
    // out and those after it masked off below.
    for (uint32_t i = 0; i < n; i += 8) {
      uint32_t at = from + i;
      if (at + 8 > to) at = to >= 8 ? to - 8 : 0;
      const __m128i a = _mm_packs_epi32(halves(row + at), halves(row + at + 2));
      const __m128i b = _mm_packs_epi32(halves(row + at + 4), halves(row + at + 6));
      const uint64_t bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(a, b)));
      empty |= at >= from ? bits << (2 * (at - from)) : bits >> (2 * (from - at));
    }
  } else
#endif
  {
    for (uint32_t i = 0; i < n; ++i)
      empty |= static_cast<uint64_t>((row[from + i] & cell::kReleaseBits) == 0 ? 3 : 0) << (2 * i);
  }
  const uint64_t cells = n == 32 ? ~0ull : (1ull << (2 * n)) - 1;
  return ~(empty & (empty >> 1)) & cells & 0x5555555555555555ull;
}

// Releases what the cells of row c that `held` names hold (bit 2i for
// cell base + i): mostly a style alone, else all that `word` releases.
template <class Word>
inline void release_held(uint64_t held, uint32_t base, const uint64_t* c, StyleTable& styles, Word&& word) {
  for (; held; held &= held - 1) {
    const uint16_t x = static_cast<uint16_t>(base + std::countr_zero(held) / 2);
    const uint64_t w = c[x];
    if ((w & cell::kHyperlink) == 0 && cell::tag(w) != cell::kGrapheme) {
      styles.unref(cell::style_id(w));
    } else {
      word(x, w);
    }
  }
}

#if defined(__SSE2__)
// Whether any of p[0..15] holds something to release.
inline bool any_held16(const uint64_t* p) {
  auto part = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
  const __m128i a = _mm_or_si128(_mm_or_si128(part(0), part(2)), _mm_or_si128(part(4), part(6)));
  const __m128i b = _mm_or_si128(_mm_or_si128(part(8), part(10)), _mm_or_si128(part(12), part(14)));
  const __m128i any = _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi64x(static_cast<long long>(cell::kReleaseBits)));
  return _mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) != 0xFFFF;
}

// Bit 2i is set when p[i] (i < 8) holds something to release.
inline uint32_t held8(const uint64_t* p) {
  const __m128i held = _mm_set1_epi64x(static_cast<long long>(cell::kReleaseBits));
  const __m128i zero = _mm_setzero_si128();
  auto part = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)); };
  const __m128i a = part(0), b = part(2), c = part(4), d = part(6);
  // Mostly eight cells hold nothing at all: one test tells.
  const __m128i any = _mm_and_si128(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)), held);
  if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, zero)) == 0xFFFF) return 0;
  // Two bits a cell, one per half word that holds none of it.
  auto empty = [&](__m128i v) { return _mm_cmpeq_epi32(_mm_and_si128(v, held), zero); };
  const __m128i ab = _mm_packs_epi32(empty(a), empty(b));
  const __m128i cd = _mm_packs_epi32(empty(c), empty(d));
  const uint32_t bits = static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(ab, cd)));
  return ~(bits & (bits >> 1)) & 0x5555u;
}
#endif
}  // namespace

void Page::release_cells(uint16_t y, uint16_t x0, uint16_t x1) {
  const uint64_t* c = cells(y);
  if (x1 - x0 <= 2) {
    // A character or two (text printed in a new style each time) is looked
    // at directly.
    for (uint16_t x = x0; x < x1; ++x)
      if (c[x] & cell::kReleaseBits) release_word(y, x, c[x]);
    return;
  }
  // The cells that hold something are found 32 at a time as a mask (mostly
  // there are none, or styled text here and there), so that no cell costs a
  // branch; only they are released.
  for (uint32_t from = x0; from < x1; from += 32) {
    const uint32_t to = std::min<uint32_t>(x1, from + 32);
    release_held(held_cells(c, from, to, cap_.cols), from, c, styles_,
                 [&](uint16_t x, uint64_t w) { release_word(y, x, w); });
  }
}

namespace {
// Whether words [0, n) are all zero; stops at the first stretch that is not.
bool all_blank(const uint64_t* c, size_t n) {
  size_t at = 0;
  for (; at + 8 <= n; at += 8) {
    uint64_t any = 0;
    for (size_t k = 0; k < 8; ++k) any |= c[at + k];
    if (any) return false;
  }
  for (; at < n; ++at)
    if (c[at]) return false;
  return true;
}
}  // namespace

void Page::clear_cells(uint16_t y, uint16_t x0, uint16_t x1, uint64_t blank) {
  x1 = std::min(x1, cap_.cols);
  // Blanking what is blank already writes nothing: rows erased before
  // anything was written to them (a shell's `clear`) stay unbacked.
  if (blank == 0 && x1 > x0 && all_blank(cells(y) + x0, x1 - x0)) {
    row(y).dirty = true;
    return;
  }
  // The blank's references are taken before the old cells' are dropped:
  // both may name the same style.
  if (const uint16_t s = cell::style_id(blank)) {
    if (x1 > x0) styles_.ref(s, x1 - x0);
    row(y).set_mark(Row::kHasStyles, true);
  }
  uint64_t* c = cells(y);
#if defined(__SSE2__)
  if (x1 >= x0 + 8) {
    // An erase of a line or more: each step releases what its cells hold
    // and blanks them, in one pass. Sixteen cells a step while they last
    // (mostly none of them holds anything, and one test tells), then
    // eight. The last step is moved back to end with the range; the cells
    // it meets again are blank already and masked off.
    const __m128i fill = _mm_set1_epi64x(static_cast<long long>(blank));
    auto release = [&](uint32_t held, uint32_t base) {
      release_held(held, base, c, styles_, [&](uint16_t x, uint64_t w) { release_word(y, x, w); });
    };
    auto blank8 = [&](uint64_t* p) {
      for (int i = 0; i < 8; i += 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i), fill);
    };
    uint32_t at = x0;
    for (; at + 16 <= x1; at += 16) {
      uint64_t* p = c + at;
      if (any_held16(p)) {
        if (const uint32_t held = held8(p)) release(held, at);
        if (const uint32_t held = held8(p + 8)) release(held, at + 8);
      }
      blank8(p);
      blank8(p + 8);
    }
    for (; at < x1; at += 8) {
      const uint32_t base = std::min<uint32_t>(at, x1 - 8);
      uint64_t* p = c + base;
      if (const uint32_t held = held8(p)) release(held & ~((1u << (2 * (at - base))) - 1), base);
      blank8(p);
    }
    row(y).dirty = true;
    return;
  }
#endif
  if (x1 > x0) {
    release_cells(y, x0, x1);
    if (blank == 0) std::memset(c + x0, 0, sizeof(uint64_t) * (x1 - x0));
    else std::fill(c + x0, c + x1, blank);
  }
  row(y).dirty = true;
}

void Page::clear_row(uint16_t y) {
  clear_cells(y, 0, cap_.cols, 0);
  row(y) = Row{};
}

void Page::shift_cells(uint16_t y, uint16_t x0, uint16_t x1, int delta) {
  x1 = std::min(x1, cap_.cols);
  if (x0 >= x1 || delta == 0) return;
  const int span = x1 - x0;
  if (delta >= span || -delta >= span) {
    clear_cells(y, x0, x1);
    return;
  }
  uint64_t* c = cells(y);
  // Release what falls off, then move words and their map entries.
  auto move_meta = [&](uint16_t from, uint16_t to) {
    auto l = link_map_.find(key(y, from));
    if (l != link_map_.end()) {
      uint16_t id = l->second;
      link_map_.erase(l);
      link_map_[key(y, to)] = id;
    }
    auto g = graphemes_.find(key(y, from));
    if (g != graphemes_.end()) {
      auto v = std::move(g->second);
      graphemes_.erase(g);
      graphemes_[key(y, to)] = std::move(v);
    }
  };
  if (delta > 0) {
    for (int x = x1 - delta; x < x1; ++x) release_word(y, static_cast<uint16_t>(x), c[x]);
    for (int x = x1 - 1 - delta; x >= x0; --x) {
      c[x + delta] = c[x];
      move_meta(static_cast<uint16_t>(x), static_cast<uint16_t>(x + delta));
    }
    for (int x = x0; x < x0 + delta; ++x) c[x] = 0;
  } else {
    const int d = -delta;
    for (int x = x0; x < x0 + d; ++x) release_word(y, static_cast<uint16_t>(x), c[x]);
    for (int x = x0 + d; x < x1; ++x) {
      c[x - d] = c[x];
      move_meta(static_cast<uint16_t>(x), static_cast<uint16_t>(x - d));
    }
    for (int x = x1 - d; x < x1; ++x) c[x] = 0;
  }
  row(y).dirty = true;
}

void Page::swap_rows(uint16_t a, uint16_t b) {
  if (a == b) return;
  std::swap_ranges(cells(a), cells(a) + cap_.cols, cells(b));
  std::swap(row(a), row(b));
  auto swap_map = [&](auto& map) {
    using V = typename std::decay_t<decltype(map)>::mapped_type;
    std::vector<std::pair<uint32_t, V>> from_a, from_b;
    for (uint16_t x = 0; x < cap_.cols; ++x) {
      if (auto it = map.find(key(a, x)); it != map.end()) {
        from_a.emplace_back(x, std::move(it->second));
        map.erase(it);
      }
      if (auto it = map.find(key(b, x)); it != map.end()) {
        from_b.emplace_back(x, std::move(it->second));
        map.erase(it);
      }
    }
    for (auto& [x, v] : from_a) map[key(b, static_cast<uint16_t>(x))] = std::move(v);
    for (auto& [x, v] : from_b) map[key(a, static_cast<uint16_t>(x))] = std::move(v);
  };
  if (!link_map_.empty()) swap_map(link_map_);
  if (!graphemes_.empty()) swap_map(graphemes_);
  row(a).dirty = true;
  row(b).dirty = true;
}

bool Page::copy_cell_from(uint16_t y, uint16_t x, const Page& src, uint16_t sy, uint16_t sx) {
  const uint64_t w = src.cell(sy, sx);
  bool ok = true;
  // Hold one reference of the style and link while set_cell releases the old
  // word, which may name the same ids.
  uint16_t style = 0;
  if (uint16_t sid = cell::style_id(w)) {
    if (&src == this) {
      style = sid;
      styles_.ref(style);
    } else if (const Style* s = src.styles().get(sid)) {
      int32_t id = intern_style(*s);
      if (id < 0) ok = false;
      else style = static_cast<uint16_t>(id);
    }
  }
  uint16_t link = 0;
  if (cell::has_hyperlink(w)) {
    uint16_t sl = src.cell_hyperlink(sy, sx);
    if (&src == this) {
      link = sl;
      hyperlinks_.ref(link);
    } else if (const Hyperlink* h = src.hyperlinks().get(sl)) {
      link = intern_hyperlink(*h);
      if (!link) ok = false;
    }
  }
  std::u32string extra(src.graphemes(sy, sx));
  set_cell(y, x, cell::with_style(w, style), link);
  if (style) styles_.unref(style);
  if (link) release_hyperlink(link);
  for (char32_t cp : extra)
    if (!append_grapheme(y, x, cp)) ok = false;
  return ok;
}

void Page::refresh_marks(uint16_t y) {
  Row& r = row(y);
  r.flags &= ~(Row::kHasGraphemes | Row::kHasStyles | Row::kHasHyperlinks | Row::kHasKittyPlaceholder);
  const uint64_t* c = cells(y);
  for (uint16_t x = 0; x < cap_.cols; ++x) {
    if (cell::tag(c[x]) == cell::kGrapheme) r.flags |= Row::kHasGraphemes;
    if (cell::style_id(c[x])) r.flags |= Row::kHasStyles;
    if (cell::has_hyperlink(c[x])) r.flags |= Row::kHasHyperlinks;
    if (cell::codepoint(c[x]) == kKittyPlaceholder) r.flags |= Row::kHasKittyPlaceholder;
  }
}

std::string Page::check() const {
  if (compact_) return restored()->check();
  std::unordered_map<uint16_t, uint32_t> style_refs, link_refs;
  for (uint16_t y = rows_; y < cap_.rows; ++y) {
    const uint64_t* c = cells(y);
    for (uint16_t x = 0; x < cap_.cols; ++x)
      if (c[x] != 0) return fmt::format("cell {},{} beyond the used rows", y, x);
  }
  const uint32_t used = static_cast<uint32_t>(rows_) * cap_.cols;
  for (const auto& [k, id] : link_map_)
    if (k >= used) return fmt::format("hyperlink {} mapped beyond the used rows", id);
  for (const auto& [k, cps] : graphemes_)
    if (k >= used) return fmt::format("graphemes mapped beyond the used rows at {}", k);
  for (uint16_t y = 0; y < rows_; ++y) {
    const uint64_t* c = cells(y);
    for (uint16_t x = 0; x < cap_.cols; ++x) {
      uint64_t w = c[x];
      if (w >> 48) return fmt::format("cell {},{} has bits 48-63 set", y, x);
      if (cell::semantic(w) == 3) return fmt::format("cell {},{} has semantic content 3", y, x);
      if (uint16_t s = cell::style_id(w)) {
        if (!styles_.get(s)) return fmt::format("cell {},{} names dead style {}", y, x, s);
        ++style_refs[s];
      }
      // The maps are mostly empty: no lookup per cell then.
      uint16_t l = link_map_.empty() ? 0 : cell_hyperlink(y, x);
      if (cell::has_hyperlink(w) != (l != 0))
        return fmt::format("cell {},{} hyperlink bit and map disagree", y, x);
      if (l) {
        if (!hyperlinks_.get(l)) return fmt::format("cell {},{} names dead hyperlink {}", y, x, l);
        ++link_refs[l];
      }
      bool g = !graphemes_.empty() && !graphemes(y, x).empty();
      if ((cell::tag(w) == cell::kGrapheme) != g)
        return fmt::format("cell {},{} grapheme tag and storage disagree", y, x);
      switch (cell::width(w)) {
        case cell::kWide:
          if (x + 1 >= cap_.cols) return fmt::format("wide cell in the last column of row {}", y);
          if (cell::width(c[x + 1]) != cell::kSpacerTail)
            return fmt::format("wide cell {},{} without a spacer tail", y, x);
          break;
        case cell::kSpacerTail:
          if (x == 0 || cell::width(c[x - 1]) != cell::kWide)
            return fmt::format("spacer tail {},{} not after a wide cell", y, x);
          break;
        case cell::kSpacerHead:
          if (x + 1 != cap_.cols || !row(y).wrap())
            return fmt::format("spacer head {},{} not at the end of a wrapped row", y, x);
          break;
        default:
          break;
      }
    }
  }
  std::string err;
  styles_.for_each([&](uint16_t id, const Style&, uint32_t refs) {
    if (err.empty() && refs < style_refs[id])
      err = fmt::format("style {} has {} references for {} cells", id, refs, style_refs[id]);
  });
  hyperlinks_.for_each([&](uint16_t id, const Hyperlink&, uint32_t refs) {
    if (err.empty() && refs < link_refs[id])
      err = fmt::format("hyperlink {} has {} references for {} cells", id, refs, link_refs[id]);
  });
  return err;
}

}  // namespace mq::vt

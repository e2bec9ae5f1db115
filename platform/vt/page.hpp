#pragma once
// The emulator's storage: pages of rows of 64-bit cell words, each page with
// its own style table, hyperlink table, string storage (hyperlink ids and
// URIs), cell-to-hyperlink map and grapheme storage.
//
// Cell word (64 bits):
//   bits 0-1   content tag: 0 code point, 1 code point with further code
//              points in the page's grapheme storage, 2 background from the
//              palette (no text), 3 background RGB (no text)
//   bits 2-25  content: tags 0/1 the code point (21 bits); tag 2 palette
//              index in bits 2-9; tag 3 red 2-9, green 10-17, blue 18-25
//   bits 26-41 style id (0 the default style)
//   bits 42-43 width: 0 narrow, 1 wide, 2 spacer tail, 3 spacer head
//   bit 44     protected
//   bit 45     hyperlink (the cell-to-hyperlink map holds its id)
//   bits 46-47 semantic content: 0 output, 1 input, 2 prompt
//   bits 48-63 zero
// A word of zero is a blank default cell.
//
// Reference counting: every cell whose style id is not 0 holds one reference
// of that style, every cell with the hyperlink bit one reference of its
// hyperlink. The page's cell operations (`set_cell`, `clear_cells`, ...) keep
// the counts; code that writes words directly (the snapshot decoder) takes
// the references itself with `styles().ref()` / `hyperlinks().ref()`.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mq::vt {

namespace cell {
inline constexpr uint64_t kTagMask = 0x3;
inline constexpr uint64_t kContentShift = 2;
inline constexpr uint64_t kContentMask = 0xFFFFFFull << kContentShift;
inline constexpr uint64_t kStyleShift = 26;
inline constexpr uint64_t kStyleMask = 0xFFFFull << kStyleShift;
inline constexpr uint64_t kWidthShift = 42;
inline constexpr uint64_t kWidthMask = 0x3ull << kWidthShift;
inline constexpr uint64_t kProtected = 1ull << 44;
inline constexpr uint64_t kHyperlink = 1ull << 45;
inline constexpr uint64_t kSemanticShift = 46;
inline constexpr uint64_t kSemanticMask = 0x3ull << kSemanticShift;
// The bits of a word whose page holds something for it: a style reference,
// a hyperlink, graphemes (tag 1). Tags 2 and 3 hold nothing more but share
// the tag bits; `kReleaseBits` tests the tag's low bit alone (tag 3 still
// passes, harmlessly), which scans comparing half words can do.
inline constexpr uint64_t kHeldBits = kStyleMask | kHyperlink | kTagMask;
inline constexpr uint64_t kReleaseBits = kStyleMask | kHyperlink | 1;

enum Tag : uint8_t { kCodepoint = 0, kGrapheme = 1, kBgPalette = 2, kBgRgb = 3 };
enum Width : uint8_t { kNarrow = 0, kWide = 1, kSpacerTail = 2, kSpacerHead = 3 };
enum Semantic : uint8_t { kOutput = 0, kInput = 1, kPrompt = 2 };

constexpr uint8_t tag(uint64_t w) { return static_cast<uint8_t>(w & kTagMask); }
constexpr char32_t codepoint(uint64_t w) {
  return tag(w) <= kGrapheme ? static_cast<char32_t>((w >> kContentShift) & 0x1FFFFF) : 0;
}
constexpr uint16_t style_id(uint64_t w) { return static_cast<uint16_t>(w >> kStyleShift); }
constexpr uint8_t width(uint64_t w) { return static_cast<uint8_t>((w >> kWidthShift) & 3); }
constexpr bool is_protected(uint64_t w) { return (w & kProtected) != 0; }
constexpr bool has_hyperlink(uint64_t w) { return (w & kHyperlink) != 0; }
constexpr uint8_t semantic(uint64_t w) { return static_cast<uint8_t>((w >> kSemanticShift) & 3); }
constexpr bool has_text(uint64_t w) { return tag(w) <= kGrapheme && codepoint(w) != 0; }

constexpr uint64_t make(char32_t cp, uint16_t style = 0, uint8_t wd = kNarrow) {
  return (static_cast<uint64_t>(cp & 0x1FFFFF) << kContentShift) |
         (static_cast<uint64_t>(style) << kStyleShift) | (static_cast<uint64_t>(wd) << kWidthShift);
}
constexpr uint64_t make_bg_palette(uint8_t index, uint16_t style = 0) {
  return kBgPalette | (static_cast<uint64_t>(index) << kContentShift) |
         (static_cast<uint64_t>(style) << kStyleShift);
}
constexpr uint64_t make_bg_rgb(uint8_t r, uint8_t g, uint8_t b, uint16_t style = 0) {
  return kBgRgb | (static_cast<uint64_t>(r) << 2) | (static_cast<uint64_t>(g) << 10) |
         (static_cast<uint64_t>(b) << 18) | (static_cast<uint64_t>(style) << kStyleShift);
}
constexpr uint64_t with_style(uint64_t w, uint16_t s) {
  return (w & ~kStyleMask) | (static_cast<uint64_t>(s) << kStyleShift);
}
constexpr uint64_t with_width(uint64_t w, uint8_t wd) {
  return (w & ~kWidthMask) | (static_cast<uint64_t>(wd & 3) << kWidthShift);
}
constexpr uint64_t with_semantic(uint64_t w, uint8_t s) {
  return (w & ~kSemanticMask) | (static_cast<uint64_t>(s & 3) << kSemanticShift);
}
}  // namespace cell

// A colour of a style: none, a palette index or RGB.
struct Color {
  enum Kind : uint8_t { kNone = 0, kPalette = 1, kRgb = 2 };
  uint8_t kind = kNone;
  uint8_t r = 0;  // the palette index for kPalette
  uint8_t g = 0;
  uint8_t b = 0;

  static Color palette(uint8_t i) { return {kPalette, i, 0, 0}; }
  static Color rgb(uint8_t r, uint8_t g, uint8_t b) { return {kRgb, r, g, b}; }
  uint8_t index() const { return r; }
  bool operator==(const Color&) const = default;
};

struct Style {
  enum Flag : uint16_t {
    kBold = 1 << 0,
    kItalic = 1 << 1,
    kFaint = 1 << 2,
    kBlink = 1 << 3,
    kInverse = 1 << 4,
    kInvisible = 1 << 5,
    kStrikethrough = 1 << 6,
    kOverline = 1 << 7,
  };
  static constexpr uint16_t kUnderlineShift = 8;
  static constexpr uint16_t kUnderlineMask = 0x7 << kUnderlineShift;
  static constexpr uint16_t kFlagMask = 0x7FF;
  enum Underline : uint8_t { kNoUnderline, kSingle, kDouble, kCurly, kDotted, kDashed };

  Color fg;
  Color bg;
  Color underline_color;
  uint16_t flags = 0;  // bits 0-7 Flag, bits 8-10 underline style

  bool has(Flag f) const { return (flags & f) != 0; }
  void set(Flag f, bool on) { flags = on ? (flags | f) : (flags & ~f); }
  uint8_t underline() const { return static_cast<uint8_t>((flags & kUnderlineMask) >> kUnderlineShift); }
  void set_underline(uint8_t u) {
    flags = static_cast<uint16_t>((flags & ~kUnderlineMask) | ((u & 7) << kUnderlineShift));
  }
  // The default style is all zero bytes.
  bool is_default() const {
    uint64_t a;
    uint32_t b;
    uint16_t c;
    std::memcpy(&a, this, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(this) + 8, 4);
    std::memcpy(&c, reinterpret_cast<const char*>(this) + 12, 2);
    return (a | b | c) == 0;
  }
  // Its bytes are its value (no padding): one compare of them.
  bool operator==(const Style& o) const { return std::memcmp(this, &o, sizeof(Style)) == 0; }
};

struct StyleHash {
  // Every pen change looks its style up, so the hash is two multiplies of
  // the style's bytes.
  size_t operator()(const Style& s) const {
    static_assert(sizeof(Style) == 14 && std::has_unique_object_representations_v<Style>);
    // Loads of the sizes the bytes have: gathering the last six through
    // memory would stall on the stores.
    uint64_t a;
    uint32_t b;
    uint16_t c;
    std::memcpy(&a, &s, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 4);
    std::memcpy(&c, reinterpret_cast<const char*>(&s) + 12, 2);
    const uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b | uint64_t{c} << 32) * 0xC2B2AE3D27D4EB4Full;
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// A hyperlink of OSC 8: an implicit number (opened without an id) or an
// explicit id, and a non-empty URI.
struct Hyperlink {
  bool explicit_id = false;
  uint32_t number = 0;  // implicit links
  std::string id;       // explicit links
  std::string uri;
  size_t string_bytes() const { return id.size() + uri.size(); }
  bool operator==(const Hyperlink&) const = default;
};

struct HyperlinkHash {
  size_t operator()(const Hyperlink& h) const;
};

// How the values of a table pack into bytes while the table is frozen (see
// `RefTable::shrink`). A type without a packing keeps its values as they are.
// `kMaxSize` is the most bytes a value packs into, `pack` writes one and
// returns the end, `unpack` reads one and moves `in` past it.
template <class T>
struct Packing;

// A packed style: a byte of the three colour kinds (two bits each) and
// whether flags follow, then r, g, b of each colour that has a kind, then
// the flags. A style that would not come back byte for byte this way (a
// kind beyond two bits, colour bytes without a kind) goes whole after a
// byte of 0x80. Truecolor text and background take 7 bytes, not 14.
template <>
struct Packing<Style> {
  static constexpr uint8_t kRaw = 0x80;
  static constexpr uint8_t kFlags = 0x40;
  static constexpr size_t kMaxSize = 1 + sizeof(Style);
  // Writes one packed style at `out` and returns its end. It may store up
  // to `kMaxSize` bytes from `out` whatever the packed size (whole words
  // with no branch per colour); the bytes after the end are not part of it.
  static uint8_t* pack(const Style& s, uint8_t* out) {
    uint32_t fg, bg, ul;
    uint16_t flags;
    std::memcpy(&fg, &s.fg, 4);
    std::memcpy(&bg, &s.bg, 4);
    std::memcpy(&ul, &s.underline_color, 4);
    std::memcpy(&flags, &s.flags, 2);
    const uint32_t fk = fg & 0xFF, bk = bg & 0xFF, uk = ul & 0xFF;
    // A colour with no kind must have no bytes, and a kind must fit its
    // bits. Bitwise, not short-circuit: this runs for every style of a page.
    const bool long_form = ((fk | bk | uk) > 3) | ((fk == 0) & (fg != 0)) | ((bk == 0) & (bg != 0)) |
                           ((uk == 0) & (ul != 0));
    if (long_form) {
      *out++ = kRaw;
      std::memcpy(out, &s, sizeof(Style));
      return out + sizeof(Style);
    }
    out[0] = static_cast<uint8_t>(fk | bk << 2 | uk << 4 | (flags ? kFlags : 0));
    const uint32_t fg_rgb = fg >> 8, bg_rgb = bg >> 8, ul_rgb = ul >> 8;
    // Each part's place from the kinds alone, not from the part before:
    // packing a table then waits on one addition a style, not five.
    const size_t at_bg = 1 + (fk ? 3 : 0), at_ul = at_bg + (bk ? 3 : 0), at_flags = at_ul + (uk ? 3 : 0);
    std::memcpy(out + 1, &fg_rgb, 4);
    std::memcpy(out + at_bg, &bg_rgb, 4);
    std::memcpy(out + at_ul, &ul_rgb, 4);
    std::memcpy(out + at_flags, &flags, 2);
    return out + at_flags + (flags ? 2 : 0);
  }
  static Style unpack(const uint8_t*& in) {
    Style s;
    const uint8_t head = *in++;
    if (head == kRaw) {
      std::memcpy(&s, in, sizeof(Style));
      in += sizeof(Style);
      return s;
    }
    auto color = [&](Color& c, uint8_t kind) {
      if (kind == Color::kNone) return;
      c = {kind, in[0], in[1], in[2]};
      in += 3;
    };
    color(s.fg, head & 3);
    color(s.bg, (head >> 2) & 3);
    color(s.underline_color, (head >> 4) & 3);
    if (head & kFlags) {
      s.flags = static_cast<uint16_t>(in[0] | in[1] << 8);
      in += 2;
    }
    return s;
  }
};

// A deduplicating table of reference-counted values with ids 1..capacity.
// Ids are handed out from 1 upwards; an id whose count drops to zero is freed
// and handed out again later. `next_id()` is one past the highest id ever
// handed out.
template <class T, class Hash>
class RefTable {
  static constexpr bool kPacks = requires(const T& v, uint8_t* out, const uint8_t*& in) {
    Packing<T>::kMaxSize;
    Packing<T>::pack(v, out);
    Packing<T>::unpack(in);
  };

 public:
  explicit RefTable(uint32_t capacity = 0) : capacity_(capacity) {
    values_.emplace_back();
    refs_.push_back(0);
  }

  uint32_t capacity() const { return capacity_; }
  // Raises the capacity; the storage grows with the ids handed out.
  void grow(uint32_t capacity) { capacity_ = std::max(capacity_, capacity); }
  uint32_t live() const { return live_; }
  uint32_t next_id() const { return static_cast<uint32_t>(refs_.size()); }
  // The value of a live id, or nullptr.
  const T* get(uint16_t id) const {
    if (id == 0 || id >= refs_.size() || refs_[id] == 0) return nullptr;
    thaw();
    return &values_[id];
  }
  uint32_t refs(uint16_t id) const { return id < refs_.size() ? refs_[id] : 0; }
  // The id of an equal live value, or 0.
  uint16_t find(const T& v) const { return find_hashed(v, Hash{}(v)); }
  // Storage a table can hand to another: its index and its values' storage.
  struct Storage {
    std::vector<T> values;
    std::vector<uint32_t> refs;
    std::vector<uint64_t> buckets;
  };
  // Drops the index from values to ids and spare capacity: a table that is
  // only released from (a compact page's) needs neither. Values that pack
  // are kept packed (the table is frozen) until one is read or added: a
  // page of cells in colours of their own then costs about half as much.
  // With `keep` the dropped storage goes there (replacing what it held)
  // rather than back to the allocator.
  void shrink(Storage* keep = nullptr) {
    if (frozen_) return;
    if constexpr (kPacks) {
      // Packed into room for the largest form and then copied at its size:
      // one pass over the values rather than one to size and one to pack.
      // Freed ids hold the empty value already.
      const std::unique_ptr<uint8_t[]> room(new uint8_t[values_.size() * Packing<T>::kMaxSize]);
      uint8_t* out = room.get();
      for (const T& v : values_) out = Packing<T>::pack(v, out);
      packed_.assign(room.get(), out);
      if (keep) {
        keep->values = std::exchange(values_, {});
      } else {
        std::vector<T>().swap(values_);
      }
      frozen_ = true;
    } else {
      values_.shrink_to_fit();
    }
    if (keep && refs_.capacity() > refs_.size()) {
      std::vector<uint32_t> exact(refs_.begin(), refs_.end());
      keep->refs = std::exchange(refs_, std::move(exact));
    } else {
      refs_.shrink_to_fit();
    }
    if (keep) {
      keep->buckets = std::exchange(buckets_, {});
    } else {
      std::vector<uint64_t>().swap(buckets_);
    }
    indexed_ = false;
    free_.shrink_to_fit();
  }
  bool frozen() const { return frozen_; }
  // Adds one reference of `v`: an equal live value is shared, else a new id
  // is taken. 0 when the table is full.
  uint16_t add(const T& v) {
    reindex();
    const size_t h = Hash{}(v);
    // One probe both looks for an equal value and finds the free bucket a
    // new entry goes into.
    const uint64_t tag = entry(0, h);
    size_t at = 0;
    if (!buckets_.empty()) {
      const size_t mask = buckets_.size() - 1;
      for (at = home(tag);; at = (at + 1) & mask) {
        const uint64_t e = buckets_[at];
        const uint16_t id = entry_id(e);
        if (id == 0) break;
        if ((e & ~uint64_t{0xFFFF}) == tag && values_[id] == v) {
          ++refs_[id];
          return id;
        }
      }
    }
    uint16_t id;
    if (!free_.empty()) {
      id = free_.back();
      free_.pop_back();
    } else {
      if (refs_.size() > capacity_ || refs_.size() > 0xFFFF) return 0;
      id = static_cast<uint16_t>(refs_.size());
      values_.push_back(v);
      refs_.push_back(1);
      taken(id, h, at);
      return id;
    }
    take(id, v, h, at);
    return id;
  }
  // Adds one reference of `v` at the given id (rebuilding a table whose ids
  // are known): an equal live value is shared wherever it is; else `id` is
  // taken when it is free and within the capacity. 0 when it cannot be.
  uint16_t add_at(uint16_t id, const T& v) {
    reindex();
    const size_t h = Hash{}(v);
    if (uint16_t have = find_hashed(v, h)) {
      ++refs_[have];
      return have;
    }
    if (id == 0 || id > capacity_) return 0;
    if (id < refs_.size()) {
      if (refs_[id]) return 0;
      free_.erase(std::find(free_.begin(), free_.end(), id));
    } else {
      for (size_t gap = refs_.size(); gap < id; ++gap) free_.push_back(static_cast<uint16_t>(gap));
      values_.resize(size_t{id} + 1);
      refs_.resize(size_t{id} + 1);
    }
    take(id, v, h);
    return id;
  }
  void ref(uint16_t id, uint32_t n = 1) {
    if (id != 0 && id < refs_.size() && refs_[id]) refs_[id] += n;
  }
  // Drops one reference; returns true when the value was freed.
  // Inlined where it is called: a scrolled-off page releases every cell,
  // and a call per cell cost more than the release.
  [[gnu::always_inline]] bool unref(uint16_t id) {
    if (id == 0 || id >= refs_.size() || refs_[id] == 0) return false;
    if (--refs_[id] != 0) return false;
    if (indexed_) unindex(id);
    // A frozen table's freed values become the empty value when it thaws.
    if (!frozen_) values_[id] = T{};
    free_.push_back(id);
    --live_;
    return true;
  }
  // Drops n references at once (a run of cells that named the value).
  [[gnu::always_inline]] void unref(uint16_t id, uint32_t n) {
    if (id == 0 || id >= refs_.size() || refs_[id] == 0) return;
    if (refs_[id] > n) {
      refs_[id] -= n;
      return;
    }
    refs_[id] = 1;
    unref(id);
  }
  // Calls f(id, value, refs) for every live id in ascending order.
  template <class F>
  void for_each(F&& f) const {
    if (live_ == 0) return;
    thaw();
    for (size_t id = 1; id < refs_.size(); ++id)
      if (refs_[id]) f(static_cast<uint16_t>(id), values_[id], refs_[id]);
  }
  // Back to the state of a new table, keeping the storage. With `reuse`,
  // storage another table gave up is taken where it is larger than this
  // table's own.
  void clear(uint32_t capacity, Storage* reuse = nullptr) {
    capacity_ = capacity;
    if (reuse) {
      if (reuse->values.capacity() > values_.capacity()) values_ = std::exchange(reuse->values, {});
      if (reuse->refs.capacity() > refs_.capacity()) refs_ = std::exchange(reuse->refs, {});
      if (reuse->buckets.capacity() > buckets_.capacity()) buckets_ = std::exchange(reuse->buckets, {});
    }
    clear();
  }
  void clear() {
    // A table used again (a reused page's) likely fills as far as it did
    // before: its index starts at the size that took, which costs less
    // than growing it through every size again.
    size_t n = std::max<size_t>(16, buckets_.capacity());
    while (n < refs_.size() * 2) n *= 2;
    resize_index(n);
    std::vector<uint8_t>().swap(packed_);
    frozen_ = false;
    values_.clear();
    values_.emplace_back();
    refs_.assign(1, 0);
    free_.clear();
    indexed_ = true;
    live_ = 0;
  }

 private:
  // Unpacks a frozen table's values; reading a value is rare for a frozen
  // table (restoring its page, rebuilding a screen's hold), so it stays
  // thawed after.
  void thaw() const {
    if constexpr (kPacks) {
      if (frozen_) unpack_values();
    }
  }
  [[gnu::noinline]] void unpack_values() const {
    if constexpr (kPacks) {
      values_.resize(refs_.size());
      const uint8_t* in = packed_.data();
      for (size_t id = 0; id < refs_.size(); ++id) {
        T v = Packing<T>::unpack(in);
        values_[id] = refs_[id] ? v : T{};
      }
      std::vector<uint8_t>().swap(packed_);
      frozen_ = false;
    }
  }
  // The index from values to live ids is an open-addressing table with
  // linear probing, at most half full. A bucket holds an id in its low 16
  // bits (0 when free) and the top 48 bits of the value's mixed hash above,
  // which give its home bucket too: probing and removal never have to look
  // at the slots of other values.
  static uint64_t mixed(size_t h) { return static_cast<uint64_t>(h) * 0x9E3779B97F4A7C15ull; }
  static uint64_t entry(uint16_t id, size_t h) { return (mixed(h) & ~uint64_t{0xFFFF}) | id; }
  static uint16_t entry_id(uint64_t e) { return static_cast<uint16_t>(e); }
  size_t home(uint64_t e) const { return static_cast<size_t>(e >> shift_); }
  uint16_t find_hashed(const T& v, size_t h) const {
    if (live_ == 0) return 0;
    if (!indexed_) {
      thaw();
      for (size_t id = 1; id < refs_.size(); ++id)
        if (refs_[id] && values_[id] == v) return static_cast<uint16_t>(id);
      return 0;
    }
    const size_t mask = buckets_.size() - 1;
    const uint64_t tag = entry(0, h);
    for (size_t i = home(tag);; i = (i + 1) & mask) {
      const uint64_t e = buckets_[i];
      const uint16_t id = entry_id(e);
      if (id == 0) return 0;
      if ((e & ~uint64_t{0xFFFF}) == tag && values_[id] == v) return id;
    }
  }
  void reindex() {
    thaw();
    if (!indexed_) index_all();
  }
  [[gnu::noinline]] void index_all() {
    size_t n = 16;
    while (n < size_t{live_} * 2 + 2) n *= 2;
    rehash(n);
    indexed_ = true;
  }
  static constexpr size_t kProbe = ~size_t{0};
  // Gives `id` to `v`; `at` is the free bucket where a probe for `v` ended,
  // or kProbe to probe for one.
  [[gnu::always_inline]] void take(uint16_t id, const T& v, size_t h, size_t at = kProbe) {
    values_[id] = v;
    refs_[id] = 1;
    taken(id, h, at);
  }
  // Indexes an id whose value and count are in place.
  [[gnu::always_inline]] void taken(uint16_t id, size_t h, size_t at) {
    ++live_;
    if (size_t{live_} * 2 > buckets_.size()) {
      grow_index();
      place(id, h);
    } else if (at == kProbe) {
      place(id, h);
    } else {
      buckets_[at] = entry(id, h);
    }
  }
  void place(uint16_t id, size_t h) { place_entry(entry(id, h)); }
  void place_entry(uint64_t e) {
    const size_t mask = buckets_.size() - 1;
    size_t i = home(e);
    while (buckets_[i] != 0) i = (i + 1) & mask;
    buckets_[i] = e;
  }
  void resize_index(size_t n) {
    buckets_.assign(n, 0);
    shift_ = 64;
    for (size_t k = n; k > 1; k >>= 1) --shift_;
  }
  void rehash(size_t n) {
    resize_index(n);
    for (size_t id = 1; id < refs_.size(); ++id)
      if (refs_[id]) place(static_cast<uint16_t>(id), Hash{}(values_[id]));
  }
  // Doubles the index. Its entries keep the hash bits that give their home
  // bucket, so they move without reading or hashing a value again: a table
  // that fills up with thousands of styles grows through every size.
  void grow_index() {
    std::vector<uint64_t> old;
    old.swap(buckets_);
    resize_index(std::max<size_t>(16, old.size() * 2));
    for (uint64_t e : old)
      if (e != 0) place_entry(e);
  }
  // Removes an id from the index, moving later entries of its probe run
  // back so that no lookup stops early at the hole.
  [[gnu::noinline]] void unindex(uint16_t id) {
    const size_t mask = buckets_.size() - 1;
    size_t i = home(entry(id, Hash{}(values_[id])));
    while (entry_id(buckets_[i]) != id) i = (i + 1) & mask;
    for (size_t j = (i + 1) & mask; buckets_[j] != 0; j = (j + 1) & mask) {
      const size_t h = home(buckets_[j]);
      // The entry at j may fill the hole at i unless its home lies in (i, j].
      const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      buckets_[i] = buckets_[j];
      i = j;
    }
    buckets_[i] = 0;
  }

  uint32_t capacity_;
  uint32_t live_ = 0;
  // Values and counts by id. A frozen table keeps no values but their
  // packed bytes, all ids in order; thawing is reading, so both are mutable.
  mutable std::vector<T> values_;
  std::vector<uint32_t> refs_;
  mutable std::vector<uint8_t> packed_;
  mutable bool frozen_ = false;
  std::vector<uint16_t> free_;
  std::vector<uint64_t> buckets_;
  unsigned shift_ = 64;
  bool indexed_ = true;
};

using StyleTable = RefTable<Style, StyleHash>;
using HyperlinkTable = RefTable<Hyperlink, HyperlinkHash>;

// Row flags. Wrap, wrap continuation and the semantic prompt are the row's
// own state; the marks are derived from its cells and kept up to date by the
// page's cell operations.
struct Row {
  enum : uint16_t {
    kWrap = 1 << 0,
    kWrapContinuation = 1 << 1,
    kPromptShift = 2,  // bits 2-3: 0 none, 1 prompt, 2 prompt continuation
    kPromptMask = 3 << 2,
    kHasGraphemes = 1 << 4,
    kHasStyles = 1 << 5,
    kHasHyperlinks = 1 << 6,
    kHasKittyPlaceholder = 1 << 7,
  };
  uint16_t flags = 0;
  bool dirty = true;

  bool wrap() const { return flags & kWrap; }
  bool wrap_continuation() const { return flags & kWrapContinuation; }
  uint8_t semantic_prompt() const { return static_cast<uint8_t>((flags & kPromptMask) >> kPromptShift); }
  void set_wrap(bool on) { flags = on ? (flags | kWrap) : (flags & ~kWrap); }
  void set_wrap_continuation(bool on) {
    flags = on ? (flags | kWrapContinuation) : (flags & ~kWrapContinuation);
  }
  void set_semantic_prompt(uint8_t p) {
    flags = static_cast<uint16_t>((flags & ~kPromptMask) | ((p & 3) << kPromptShift));
  }
  void set_mark(uint16_t m, bool on) { flags = on ? (flags | m) : (flags & ~m); }
  bool mark(uint16_t m) const { return (flags & m) != 0; }
};

inline constexpr char32_t kKittyPlaceholder = 0x10EEEE;

// Storage capacities of a page.
struct PageCapacity {
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint16_t styles = 0;
  uint16_t hyperlink_bytes = 0;
  uint32_t grapheme_bytes = 0;
  uint32_t string_bytes = 0;
  bool operator==(const PageCapacity&) const = default;

  // What the terminal uses for a page of `cols` columns: `rows` rows, or
  // fewer where that would pass `kMaxPageCells`.
  static PageCapacity standard(uint16_t cols, uint16_t rows);
};

// The most cells a page the terminal makes itself holds. A snapshot carries
// a page in one section of at most 4 GiB; at about ten bytes a cell at the
// most (a cell word, its share of the grapheme storage) a page of this many
// cells always fits, however large the terminal.
inline constexpr uint32_t kMaxPageCells = 1u << 26;

// The most styles a page can have: a cell word names its style in 16 bits.
inline constexpr uint16_t kMaxPageStyles = 0xFFFF;

// Each hyperlink slot of a page costs this many of its `hyperlink_bytes`.
inline constexpr uint32_t kHyperlinkSlotBytes = 16;
// Each further code point of a grapheme costs this many `grapheme_bytes`.
inline constexpr uint32_t kGraphemeCodepointBytes = 4;
// The further code points one cell keeps; those beyond are dropped. Stream-
// safe Unicode text has at most 30 combining marks in a row and the longest
// emoji sequences ten code points, while a cell that took whatever came
// could grow past what a snapshot can carry (tmux keeps 21 bytes a cell).
inline constexpr uint32_t kMaxCellGraphemes = 31;

// The cell words of a page in full form, blank (zero) when made. A buffer of
// `kUnbackedCellBytes` or more comes straight from the kernel as pages it
// backs only when they are first written: the rows of a screen nothing has
// written yet (an idle shell's, the unused end of a history page) then cost
// no memory. Smaller ones, and those asked for `kBacked` (short-lived
// copies, which are written whole at once), come from the allocator.
class CellBuffer {
 public:
  enum Backing : uint8_t { kUnbackedUntilWritten, kBacked };
  // Below two memory pages a buffer is one row or a few: the kernel would
  // back a page of it at once and the rest would be a mapping of its own.
  static constexpr size_t kUnbackedCellBytes = 8192;

  CellBuffer() = default;
  explicit CellBuffer(size_t words, Backing backing = kUnbackedUntilWritten);
  CellBuffer(CellBuffer&& o) noexcept
      : words_(std::exchange(o.words_, nullptr)), size_(std::exchange(o.size_, 0)),
        mapped_(std::exchange(o.mapped_, false)) {}
  CellBuffer& operator=(CellBuffer&& o) noexcept {
    if (this != &o) {
      release();
      words_ = std::exchange(o.words_, nullptr);
      size_ = std::exchange(o.size_, 0);
      mapped_ = std::exchange(o.mapped_, false);
    }
    return *this;
  }
  ~CellBuffer() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t* data() { return words_; }
  const uint64_t* data() const { return words_; }
  uint64_t& operator[](size_t i) { return words_[i]; }
  const uint64_t& operator[](size_t i) const { return words_[i]; }
  // Whether it came from the kernel (its blank pages unbacked).
  bool mapped() const { return mapped_; }

 private:
  void release() noexcept;

  uint64_t* words_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// Full-form storage of a page that went compact, kept for the next page a
// screen makes: history that grows would otherwise take fresh memory from
// the system for every page, and faulting that in costs more than the
// output written into it.
struct PageStorage {
  CellBuffer cells;  // blank
  std::vector<Row> rows;
  StyleTable::Storage styles;
};

// One page. Its size is `cols()` x `rows()`, rows() at most the capacity's
// rows; the cells of rows at or beyond rows() are blank.
class Page {
 public:
  // With `reuse`, storage of the right size is taken from it; `backing` is
  // how cells of its own are allocated.
  explicit Page(const PageCapacity& cap, PageStorage* reuse = nullptr,
                CellBuffer::Backing backing = CellBuffer::kUnbackedUntilWritten);
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  const PageCapacity& capacity() const { return cap_; }
  uint16_t cols() const { return cap_.cols; }
  uint16_t rows() const { return rows_; }
  // Grows or shrinks the used rows (at most the capacity); rows that go are
  // cleared, rows that come are blank.
  void set_rows(uint16_t n);
  // Removes the first `n` rows, moving the rest up.
  void erase_front_rows(uint16_t n);
  // Back to the state of a new page of the capacity it was made with (a
  // style table that grew goes back too), keeping the storage: a page
  // dropped from history is reused for new rows. A compact page takes its
  // full-form storage from `reuse` when that has it.
  void recycle(PageStorage* reuse = nullptr);
  PageCapacity made_capacity() const {
    PageCapacity c = cap_;
    c.styles = made_styles_;
    return c;
  }
  // Approximate memory of the page in bytes, for the scrollback byte limit:
  // what the full form takes, compact or not, so that the limit keeps the
  // same rows however the terminal stores them.
  size_t memory_bytes() const { return memory_bytes(cap_); }
  // From the capacity alone: a compact page has no cell storage, and the
  // screen's count must drop by what it added for the page.
  static size_t memory_bytes(const PageCapacity& cap) {
    return static_cast<size_t>(cap.cols) * cap.rows * sizeof(uint64_t) + size_t{cap.rows} * sizeof(Row) +
           static_cast<size_t>(cap.styles) * 16 + cap.hyperlink_bytes + cap.grapheme_bytes + cap.string_bytes;
  }

  // Compact form. A page whose rows have all gone to history keeps them
  // packed (trailing blanks dropped, each part of a cell word in as few
  // bytes as its row needs, a stretch of one style kept once), so that a
  // row costs about its text and its style changes; its tables and maps
  // stay as they are. The cells of a compact page must not
  // be touched: read it through `restored()` (or a `PageReader`), or bring
  // it back with `expand()`. `scratch` is reused working memory; the
  // full-form storage goes to `keep` when given, else back to the allocator.
  bool compact() const { return compact_; }
  void make_compact(std::vector<uint8_t>& scratch, PageStorage* keep = nullptr);
  void expand();
  // A full copy of the page, whichever form it is in.
  std::unique_ptr<Page> restored() const;
  // Bytes of the packed rows (0 for a page in full form).
  size_t packed_bytes() const { return packed_.size() - packed_front_; }

  // The page's section in a snapshot, kept while the page stays compact and
  // unchanged: a history page is then encoded once however often the
  // terminal is snapshotted. Every change of a compact page goes through
  // `expand`, `erase_front_rows` or `recycle`, which drop it, as does
  // `drop_encoded` for a table hold released from outside. Its bytes count
  // in `*account` (the screen's) while it is kept.
  using Encoded = std::shared_ptr<const std::vector<uint8_t>>;
  const Encoded& encoded() const { return encoded_; }
  void keep_encoded(Encoded section, size_t* account) const {
    drop_encoded();
    if (!compact_ || !section) return;
    encoded_ = std::move(section);
    encoded_account_ = account;
    if (account) *account += encoded_->size();
  }
  void drop_encoded() const {
    if (!encoded_) return;
    if (encoded_account_) *encoded_account_ -= encoded_->size();
    encoded_.reset();
    encoded_account_ = nullptr;
  }

  Row& row(uint16_t y) { return row_meta_[slot(y)]; }
  const Row& row(uint16_t y) const { return row_meta_[slot(y)]; }
  uint64_t* cells(uint16_t y) { return &cells_[slot(y) * cap_.cols]; }
  const uint64_t* cells(uint16_t y) const { return &cells_[slot(y) * cap_.cols]; }
  uint64_t cell(uint16_t y, uint16_t x) const { return cells(y)[x]; }

  StyleTable& styles() { return styles_; }
  const StyleTable& styles() const { return styles_; }
  HyperlinkTable& hyperlinks() { return hyperlinks_; }
  const HyperlinkTable& hyperlinks() const { return hyperlinks_; }

  // Style ids for this page: the id of `s` with one reference taken (0 for
  // the default style), or -1 when the table is full. A full table grows
  // (its page's `styles` capacity doubles, up to kMaxPageStyles), so that
  // a page of cells in styles of their own keeps every one of them.
  int32_t intern_style(const Style& s) {
    if (s.is_default()) return 0;
    const uint16_t id = styles_.add(s);
    return id != 0 ? id : intern_style_grown(s);
  }
  // Hyperlink ids: one reference taken; 0 when the table or the string
  // storage is full.
  uint16_t intern_hyperlink(const Hyperlink& h);
  // The same, placing a new entry at `id` (`RefTable::add_at`); 0 when it
  // cannot be placed there or the table or the string storage is full.
  uint16_t intern_style_at(uint16_t id, const Style& s);
  uint16_t intern_hyperlink_at(uint16_t id, const Hyperlink& h);
  void release_hyperlink(uint16_t id);
  uint32_t string_bytes_used() const { return strings_used_; }

  // The hyperlink id of a cell (0 when none).
  uint16_t cell_hyperlink(uint16_t y, uint16_t x) const;
  // Records a cell's hyperlink in the cell-to-hyperlink map without touching
  // reference counts (the decoder's direct building); 0 removes the entry.
  void map_cell_hyperlink(uint16_t y, uint16_t x, uint16_t id);
  size_t cell_hyperlink_count() const { return link_map_.size(); }

  // Further code points of a cell (empty when none).
  std::u32string_view graphemes(uint16_t y, uint16_t x) const;
  // Appends further code points to a cell holding text, setting its tag to
  // 1 and the row's mark; false when the grapheme storage is full or the
  // cell holds `kMaxCellGraphemes` already.
  bool append_grapheme(uint16_t y, uint16_t x, char32_t cp);
  uint32_t grapheme_bytes_used() const { return graphemes_used_; }
  size_t grapheme_cell_count() const { return graphemes_.size(); }
  // Calls f(y, x, code points) for every cell with graphemes in row order.
  void for_each_grapheme(const std::function<void(uint16_t, uint16_t, std::u32string_view)>& f) const;

  // Replaces a cell: releases what the old word held (style, hyperlink,
  // graphemes) and takes one reference of what the new word names. The new
  // word's hyperlink bit is honoured only with `link` != 0.
  void set_cell(uint16_t y, uint16_t x, uint64_t word, uint16_t link = 0) {
    // Plain text over plain text takes and releases nothing.
    uint64_t& w = cells(y)[x];
    if (link == 0 && ((word | w) & cell::kHeldBits) == 0 && cell::codepoint(word) != kKittyPlaceholder) {
      w = word;
      row(y).dirty = true;
      return;
    }
    set_cell_slow(y, x, word, link);
  }
  // Blanks cells [x0, x1) of row y to `blank` (a word with no text: 0 or a
  // background cell with the page's style id already referenced per cell by
  // this call).
  void clear_cells(uint16_t y, uint16_t x0, uint16_t x1, uint64_t blank = 0);
  // Writes a run of ASCII text into cells [x, x + n) of row y (within the
  // row): each cell is `base` (no content, no hyperlink bit, a style that is
  // live in this page or none) with a byte of `text`, taking one reference
  // of the style per cell. What the old cells held is released. Inline:
  // coloured output calls it for every cell or two.
  void put_text(uint16_t y, uint16_t x, uint64_t base, const char* text, uint16_t n) {
    if (const uint16_t s = cell::style_id(base)) {
      styles_.ref(s, n);
      row(y).set_mark(Row::kHasStyles, true);
    }
    uint64_t* c = cells(y) + x;
    // Text mostly lands on blank or plain cells: nothing to release.
    uint64_t held = 0;
    for (uint16_t k = 0; k < n; ++k) held |= c[k];
    if (held & cell::kReleaseBits) release_cells(y, x, static_cast<uint16_t>(x + n));
    const unsigned char* in = reinterpret_cast<const unsigned char*>(text);
    for (uint16_t k = 0; k < n; ++k) c[k] = base | (static_cast<uint64_t>(in[k]) << cell::kContentShift);
    row(y).dirty = true;
  }
  // Releases everything row y holds and blanks it, flags included.
  void clear_row(uint16_t y);
  // Moves cells [x0, x1) of row y by `delta` columns within the row
  // (positive right); cells pushed out are released, cells opened are blank.
  void shift_cells(uint16_t y, uint16_t x0, uint16_t x1, int delta);
  // Swaps two rows of this page whole (cells, graphemes, links, flags).
  void swap_rows(uint16_t a, uint16_t b);
  // Copies a cell of another (or this) page into this one, re-entering its
  // style, hyperlink and graphemes here. Returns false when a table is full
  // (the cell then keeps its text with the default style and no link).
  bool copy_cell_from(uint16_t y, uint16_t x, const Page& src, uint16_t sy, uint16_t sx);

  // Recomputes a row's derived marks from its cells.
  void refresh_marks(uint16_t y);

  // Checks the page's invariants (reference counts match the cells, wide
  // cells followed by spacer tails, spacer heads only at the end of wrapped
  // rows, the maps only name cells that carry the matching bits). Returns an
  // empty string when all hold, else a description of the first breach.
  std::string check() const;

 private:
  // A full table: grows the capacity when it may and adds again.
  int32_t intern_style_grown(const Style& s);
  uint32_t key(uint16_t y, uint16_t x) const { return static_cast<uint32_t>(y) * cap_.cols + x; }
  // Storage slot of row y. The rows are a ring starting at `head_`, so that
  // dropping the oldest rows of a history page moves no cells.
  size_t slot(uint16_t y) const {
    size_t i = static_cast<size_t>(head_) + y;
    return i >= cap_.rows ? i - cap_.rows : i;
  }
  void release_word(uint16_t y, uint16_t x, uint64_t w);
  // Releases what cells [x0, x1) of row y hold, leaving the words as they are.
  void release_cells(uint16_t y, uint16_t x0, uint16_t x1);
  void set_cell_slow(uint16_t y, uint16_t x, uint64_t word, uint16_t link);
  // Writes the packed rows into `cells` and `meta` (full-form storage of
  // this page's capacity, blank).
  void unpack_into(uint64_t* cells, Row* meta) const;

  PageCapacity cap_;
  uint16_t made_styles_;
  uint16_t rows_ = 0;
  uint16_t head_ = 0;
  CellBuffer cells_;
  std::vector<Row> row_meta_;
  StyleTable styles_;
  HyperlinkTable hyperlinks_;
  uint32_t strings_used_ = 0;
  std::unordered_map<uint32_t, uint16_t> link_map_;
  std::unordered_map<uint32_t, std::u32string> graphemes_;
  uint32_t graphemes_used_ = 0;
  bool compact_ = false;
  std::vector<uint8_t> packed_;
  size_t packed_front_ = 0;  // where the first row's bytes start
  mutable Encoded encoded_;
  mutable size_t* encoded_account_ = nullptr;
};

// Reads pages that may be compact: a page in full form as it is, a compact
// one through a restored copy, kept until another page is read.
class PageReader {
 public:
  const Page& operator()(const Page& p) {
    if (!p.compact()) return p;
    if (of_ != &p) {
      copy_ = p.restored();
      of_ = &p;
    }
    return *copy_;
  }

 private:
  const Page* of_ = nullptr;
  std::unique_ptr<Page> copy_;
};

}  // namespace mq::vt

#pragma once
// The VT input parser: UTF-8 decoding followed by the DEC/ANSI state machine
// of the VT500-series model. Bytes 0x80-0xFF are only ever UTF-8, never 8-bit
// C1 introducers, so a stray byte in the output of a program can not start a
// sequence.
//
// The parser is a class template over its handler so that every action is a
// direct (inlinable) call. A handler provides:
//
//   void print(char32_t cp);                       // one decoded code point
//   void print_ascii(const char* s, size_t n);     // a run of 0x20-0x7E
//   void print_text(const char32_t* cps, size_t n);  // decoded code points,
//                                                  // 0x20-0x7E among them,
//                                                  // each as print takes it
//   void execute(uint8_t c0);                      // a C0 control (and DEL never)
//   void csi_dispatch(const Params&, Intermediates, uint8_t final);
//   void esc_dispatch(Intermediates, uint8_t final);
//   void osc_dispatch(std::string_view payload, uint8_t terminator);
//   void dcs_hook(const Params&, Intermediates, uint8_t final);
//   void dcs_put(std::string_view bytes);
//   void dcs_unhook();
//
// `Intermediates` holds, in arrival order, the private marker of a CSI or DCS
// sequence ('<', '=', '>', '?') and the intermediate bytes 0x20-0x2F; for
// "CSI ? 25 h" it is "?", for "CSI SP q" it is " ". A sequence with more than
// four such bytes is not dispatched.
//
// `osc_dispatch`'s terminator is 0x07 for BEL and 0x5C for ST. Following the
// state machine model a string ends at the ESC that begins ST, so the ESC
// "\\" that follows reaches `esc_dispatch` as final '\\' (handlers ignore it).
// SOS, PM and APC strings are consumed without any call.
//
// Pending input: when the parser is inside a sequence or string, or in the
// middle of a UTF-8 character, the canonical pending bytes are the byte string
// that brings a fresh parser to the same state without making it act: the
// bytes since the ESC that began the sequence, without the C0 controls that
// were executed on the way, or the bytes of the UTF-8 character so far.
// Feeding them to a fresh parser rebuilds the state (that is how a snapshot
// restores it) and yields the same pending bytes again. The parser records
// them only while a capture limit is set (`set_capture_limit`); a sequence
// longer than the limit marks the capture overflowed until it ends.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mq::vt {

// Result codes shared by the library's entry points.
inline constexpr int kOk = 0;
inline constexpr int kOutOfMemory = -1;
inline constexpr int kInvalidValue = -2;
inline constexpr int kOutOfSpace = -3;
inline constexpr int kNoValue = -4;
inline constexpr int kIoError = -5;
inline constexpr int kLimitExceeded = -6;

// CSI/DCS parameters: up to 32 values in order. A value is a sub-parameter
// when a colon, not a semicolon, separates it from the value before it
// ("38:2::10:20:30" is one group of six values, five of them sub-parameters).
// A value given as an empty field is missing; `value` returns 0 for it and
// `get` the caller's default.
class Params {
 public:
  // The values one sequence keeps. Real sequences carry a handful (SGR with
  // a few colours, 38:2::r:g:b); 32 is the width of the masks that mark
  // missing values and sub-parameters. Values past it are dropped and the
  // sequence is dispatched with the first 32, so a hostile run of ";"
  // costs no memory.
  static constexpr size_t kMax = 32;
  // A value is kept in 16 bits; a longer run of digits stays at this (so
  // "CSI 99999999 C" moves as far as it can, it does not wrap).
  static constexpr uint16_t kMaxValue = 0xFFFF;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint16_t value(size_t i) const { return i < count_ ? values_[i] : 0; }
  uint16_t operator[](size_t i) const { return value(i); }
  bool missing(size_t i) const { return i >= count_ || (missing_ >> i) & 1U; }
  // `value(i)`, or `def` when it is missing or 0 (the usual CSI default rule).
  uint16_t get(size_t i, uint16_t def) const {
    uint16_t v = value(i);
    return v == 0 ? def : v;
  }
  // `value(i)`, or `def` only when it is missing (0 stays 0).
  uint16_t get_or(size_t i, uint16_t def) const { return missing(i) ? def : value(i); }
  bool is_sub(size_t i) const { return i < count_ && (sub_ >> i) & 1U; }
  // One past the last value of the group that begins at `i`.
  size_t group_end(size_t i) const {
    size_t j = i + 1;
    while (j < count_ && is_sub(j)) ++j;
    return j;
  }
  bool has_subs() const { return sub_ != 0; }
  // All values in order, missing ones as 0.
  std::span<const uint16_t> values() const { return {values_, count_}; }

  template <class Handler>
  friend class Parser;

  // Building (used by the parser and by tests).
  void clear() {
    count_ = 0;
    missing_ = 0;
    sub_ = 0;
  }
  // Appends a value; `sub` marks it a colon sub-parameter. Beyond kMax the
  // value is dropped and false is returned.
  bool push(uint16_t v, bool missing, bool sub) {
    if (count_ >= kMax) return false;
    values_[count_] = v;
    if (missing) missing_ |= 1U << count_;
    if (sub) sub_ |= 1U << count_;
    ++count_;
    return true;
  }

 private:
  uint16_t values_[kMax] = {};
  uint32_t missing_ = 0;
  uint32_t sub_ = 0;
  uint8_t count_ = 0;
};

class Intermediates {
 public:
  // The intermediate bytes (and the private marker) one sequence keeps. A
  // known sequence has at most two; one with more marks the set overflowed
  // and is not dispatched at all, since what was kept would be only the
  // start of what was sent.
  static constexpr size_t kMax = 4;
  constexpr Intermediates() = default;
  constexpr Intermediates(std::string_view s) {  // NOLINT: tests and matching
    for (char c : s) push(static_cast<uint8_t>(c));
  }
  std::string_view view() const { return {bytes_, len_}; }
  size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The private marker ('<', '=', '>', '?') when the sequence began with one.
  char marker() const {
    return len_ > 0 && bytes_[0] >= 0x3C && bytes_[0] <= 0x3F ? bytes_[0] : 0;
  }
  bool operator==(std::string_view s) const { return view() == s; }
  constexpr bool push(uint8_t c) {
    if (len_ >= kMax) {
      overflow_ = true;
      return false;
    }
    bytes_[len_++] = static_cast<char>(c);
    return true;
  }
  bool overflow() const { return overflow_; }
  constexpr void clear() {
    len_ = 0;
    overflow_ = false;
  }

 private:
  char bytes_[kMax] = {};
  uint8_t len_ = 0;
  bool overflow_ = false;
};

enum class State : uint8_t {
  Ground,
  Escape,
  EscapeIntermediate,
  CsiEntry,
  CsiParam,
  CsiIntermediate,
  CsiIgnore,
  DcsEntry,
  DcsParam,
  DcsIntermediate,
  DcsPassthrough,
  DcsIgnore,
  OscString,
  SosPmApcString,
};

// Why a byte string is not valid pending input, checked in this order.
enum class PendingCheck : uint8_t {
  Valid,
  NoPendingState,            // the bytes leave a fresh parser at rest
  NonCanonicalContinuation,  // not the canonical form of the state they reach
  ReplayWouldCommit,         // feeding them makes the parser act
};

// Checks a byte string as pending input for a snapshot: empty is valid;
// otherwise fed to a fresh parser nothing may act, the parser must end inside
// a sequence or string (then the bytes hold exactly one ESC, the first) or
// in the middle of a UTF-8 character (then they are exactly its bytes so far).
PendingCheck validate_pending_input(std::span<const uint8_t> bytes);
inline PendingCheck validate_pending_input(std::string_view bytes) {
  return validate_pending_input(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Longest OSC payload kept; a longer string is consumed and not dispatched.
inline constexpr size_t kMaxOscPayload = 1 << 20;

// A UTF-8 character decoded without branches: in mixed text the length of
// each character is as good as random, and a branch on it would mostly be
// guessed wrong. `w` holds the next four input bytes, the first in the low
// byte, bytes past the input as zeros. The length is 0 when they do not
// begin a whole, valid character (a stray or impossible byte, a broken,
// cut-off or overlong sequence, a surrogate, a value beyond U+10FFFF).
struct Utf8Char {
  char32_t cp;
  uint32_t len;
};
inline Utf8Char decode_utf8(uint32_t w) {
  // By the lead byte's top five bits: ASCII, continuation bytes (0), leads
  // of two, three and four bytes, and F8-FF (0).
  static constexpr uint8_t kLength[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                          0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 2, 2, 3, 3, 4, 0};
  static constexpr uint8_t kLeadBits[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  static constexpr uint32_t kMin[5] = {0x400000, 0, 0x80, 0x800, 0x10000};  // none for length 0
  static constexpr uint8_t kShift[5] = {0, 18, 12, 6, 0};
  static constexpr uint8_t kUnchecked[5] = {0, 6, 4, 2, 0};  // error bits of bytes past the length
  const uint32_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF, b3 = w >> 24;
  const uint32_t len = kLength[b0 >> 3];
  const char32_t cp = ((b0 & kLeadBits[len]) << 18 | (b1 & 0x3F) << 12 | (b2 & 0x3F) << 6 | (b3 & 0x3F)) >> kShift[len];
  // Bits 0-5: the top two bits of the continuation bytes, each pair 10
  // when right; bits 6-8: the value's range.
  uint32_t bad = static_cast<uint32_t>(cp < kMin[len]) << 6 | static_cast<uint32_t>((cp >> 11) == 0x1B) << 7 |
                 static_cast<uint32_t>(cp > 0x10FFFF) << 8;
  bad |= ((b1 & 0xC0) >> 2 | (b2 & 0xC0) >> 4 | b3 >> 6) ^ 0x2A;
  bad >>= kUnchecked[len];
  return {cp, bad == 0 ? len : 0};
}

// The value of the first n (1-8) digits of the little-endian word w,
// saturated at the largest parameter value. The digits are moved to the top
// bytes (zeros in front are leading zeros), then combined pairwise: 2, 4, 8
// digits at a time.
inline uint32_t swar_digits(uint64_t w, unsigned n) {
  uint64_t v;
  if (n <= 4) {
    // Nearly every parameter: four digits need two steps.
    uint32_t v4 = (static_cast<uint32_t>(w) & 0x0F0F0F0Fu) << (8 * (4 - n));
    v4 = (v4 * 2561) >> 8;
    v = ((v4 & 0x00FF00FFu) * 6553601u) >> 16;
  } else {
    v = (w & 0x0F0F0F0F0F0F0F0Full) << (8 * (8 - n));
    v = (v * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
  }
  return v > Params::kMaxValue ? Params::kMaxValue : static_cast<uint32_t>(v);
}

// The digits that begin the little-endian word w: how many there are (8
// when all are).
inline unsigned leading_digits(uint64_t w) {
  const uint64_t x = w ^ 0x3030303030303030ull;  // digits become 0-9
  // A byte is no digit when its high nibble is set or its low one is above
  // 9 (adding 6 carries into bit 4). A carry out of a non-digit byte only
  // reaches the bytes after it, which are not looked at.
  const uint64_t non = (x & 0xF0F0F0F0F0F0F0F0ull) | ((x + 0x0606060606060606ull) & 0x1010101010101010ull);
  return non ? static_cast<unsigned>(std::countr_zero(non)) / 8 : 8;
}

// Bit i of `digits` is set when byte i of the 16 at p is a digit, of `seps`
// when it is ';' or ':', of `colons` when it is ':'.
inline void classify16(const uint8_t* p, uint32_t& digits, uint32_t& seps, uint32_t& colons) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i t = _mm_sub_epi8(v, _mm_set1_epi8('0'));
  const __m128i d = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
  // ':' and ';' differ in the low bit only.
  const __m128i s = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(1)), _mm_set1_epi8(';'));
  digits = static_cast<uint32_t>(_mm_movemask_epi8(d));
  seps = static_cast<uint32_t>(_mm_movemask_epi8(s));
  colons = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(':'))));
#else
  digits = 0;
  seps = 0;
  colons = 0;
  for (unsigned i = 0; i < 16; ++i) {
    digits |= static_cast<uint32_t>(static_cast<uint8_t>(p[i] - '0') <= 9) << i;
    seps |= static_cast<uint32_t>((p[i] | 1) == ';') << i;
    colons |= static_cast<uint32_t>(p[i] == ':') << i;
  }
#endif
}

// out[i] is the value of the digits that end at byte i of the 16 at p, up
// to three of them (a longer run gives the value of its last three); 0 when
// byte i is no digit. Reads p[-2] and p[-1] as well.
inline void digit_runs16(const uint8_t* p, uint16_t* out) {
#if defined(__SSE2__)
  const __m128i c0 = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9), zero = _mm_setzero_si128();
  auto digits = [&](const uint8_t* at, __m128i& is_digit) {
    const __m128i t = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), c0);
    is_digit = _mm_cmpeq_epi8(_mm_min_epu8(t, nine), t);
    return _mm_and_si128(t, is_digit);
  };
  __m128i m0, m1, m2;
  const __m128i ones = digits(p, m0), before = digits(p - 1, m1), before2 = digits(p - 2, m2);
  const __m128i tens = _mm_and_si128(before, m0);
  const __m128i hundreds = _mm_and_si128(before2, _mm_and_si128(m0, m1));
  // ones + 10 * tens is at most 99 and fits the byte; the 16-bit shifts
  // move no bits across bytes as no byte is above 9.
  const __m128i low = _mm_add_epi8(ones, _mm_add_epi8(_mm_slli_epi16(tens, 3), _mm_slli_epi16(tens, 1)));
  const __m128i hundred = _mm_set1_epi16(100);
  const __m128i a = _mm_add_epi16(_mm_unpacklo_epi8(low, zero), _mm_mullo_epi16(_mm_unpacklo_epi8(hundreds, zero), hundred));
  const __m128i b = _mm_add_epi16(_mm_unpackhi_epi8(low, zero), _mm_mullo_epi16(_mm_unpackhi_epi8(hundreds, zero), hundred));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), b);
#else
  auto digit = [](uint8_t c) { return static_cast<uint32_t>(c - '0') <= 9 ? static_cast<uint16_t>(c - '0') : -1; };
  for (int i = 0; i < 16; ++i) {
    const int d0 = digit(p[i]), d1 = digit(p[i - 1]), d2 = digit(p[i - 2]);
    out[i] = static_cast<uint16_t>(d0 < 0 ? 0 : d0 + (d1 < 0 ? 0 : 10 * d1 + (d2 < 0 ? 0 : 100 * d2)));
  }
#endif
}

template <class Handler>
class Parser {
 public:
  explicit Parser(Handler& handler) : h_(handler) {}
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  void feed(const uint8_t* data, size_t len);
  void feed(std::string_view s) { feed(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  void feed(std::span<const uint8_t> s) { feed(s.data(), s.size()); }

  // Back to the initial state; the capture limit stays.
  void reset() {
    state_ = State::Ground;
    utf8_len_ = 0;
    utf8_need_ = 0;
    clear_sequence();
    capture_.clear();
    overflowed_ = false;
  }

  State state() const { return state_; }
  // Ground state with no UTF-8 character begun.
  bool at_rest() const { return state_ == State::Ground && utf8_len_ == 0; }

  // 0 disables the capture of pending input.
  void set_capture_limit(size_t limit) {
    limit_ = limit;
    if (limit_ == 0) {
      capture_.clear();
      capture_.shrink_to_fit();
      overflowed_ = false;
    } else if (capture_.size() > limit_) {
      overflowed_ = true;
    }
  }
  size_t capture_limit() const { return limit_; }
  bool keeps_capture() const { return limit_ != 0; }
  bool capture_overflowed() const { return overflowed_; }
  // True while `dcs_unhook` runs for a string that CAN or SUB cut off.
  bool string_cancelled() const { return string_cancelled_; }

  // The canonical pending bytes into `out`: kOk when something is pending,
  // kNoValue when the parser is at rest, kLimitExceeded when the capture
  // overflowed, kInvalidValue when no capture is kept and the parser is not
  // at rest. A capture kept since after the sequence began (the limit was set
  // mid-sequence) counts as overflowed.
  int pending_input(std::string& out) const {
    out.clear();
    if (at_rest()) return kNoValue;
    if (!keeps_capture()) return kInvalidValue;
    if (state_ == State::Ground) {
      out.assign(reinterpret_cast<const char*>(utf8_), utf8_len_);
      return kOk;
    }
    if (overflowed_ || capture_.empty()) return kLimitExceeded;
    out = capture_;
    return kOk;
  }

 private:
  void clear_sequence() {
    params_.clear();
    inter_.clear();
    param_acc_ = 0;
    param_digits_ = false;
    param_any_ = false;
    next_sub_ = false;
    osc_.clear();
    osc_overflow_ = false;
  }
  void begin_escape() {
    clear_sequence();
    state_ = State::Escape;
    if (limit_) {
      capture_.clear();
      overflowed_ = false;
      record(0x1B);
    }
  }
  void to_ground() {
    state_ = State::Ground;
    if (limit_) {
      capture_.clear();
      overflowed_ = false;
    }
  }
  void record(uint8_t b) {
    if (!limit_ || overflowed_) return;
    if (capture_.size() >= limit_) {
      overflowed_ = true;
      return;
    }
    capture_.push_back(static_cast<char>(b));
  }
  void record_run(const uint8_t* b, size_t n) {
    if (!limit_ || overflowed_) return;
    if (capture_.size() + n > limit_) {
      capture_.append(reinterpret_cast<const char*>(b), limit_ - capture_.size());
      overflowed_ = true;
      return;
    }
    capture_.append(reinterpret_cast<const char*>(b), n);
  }
  void param_digit(uint8_t b) {
    uint32_t v = param_acc_ * 10 + (b - '0');
    param_acc_ = v > Params::kMaxValue ? Params::kMaxValue : v;
    param_digits_ = true;
    param_any_ = true;
  }
  void param_end(bool colon) {
    params_.push(static_cast<uint16_t>(param_acc_), !param_digits_, next_sub_);
    next_sub_ = colon;
    param_acc_ = 0;
    param_digits_ = false;
    param_any_ = true;
  }
  void param_finish() {
    if (param_any_) param_end(false);
  }
  void utf8_flush_invalid() {
    utf8_len_ = 0;
    utf8_need_ = 0;
    h_.print(U'\uFFFD');
  }
  void ground_byte(uint8_t b);
  size_t ground_run(const uint8_t* p, const uint8_t* end);
  size_t ground_utf8_run(const uint8_t* p, const uint8_t* end);
  const uint8_t* csi_run(const uint8_t* p, const uint8_t* end);
  // The parameter accumulator while a run of parameter bytes is taken.
  struct ParamRun {
    uint32_t acc = 0;
    bool digits = false;
    bool any = false;
    bool next_sub = false;
  };
  const uint8_t* param_run(const uint8_t* q, const uint8_t* end, ParamRun& r);
  [[gnu::always_inline]] inline const uint8_t* param_block(const uint8_t* q, const uint8_t* end);
  [[gnu::always_inline]] inline const uint8_t* short_params(const uint8_t* q, const uint8_t* end);
  [[gnu::always_inline]] inline size_t csi_whole(const uint8_t* p, const uint8_t* end);
  void step(uint8_t b);
  // Anywhere-transitions shared by every state but ground; true when taken.
  bool anywhere(uint8_t b) {
    if (b == 0x1B) {
      string_end();
      begin_escape();
      return true;
    }
    if (b == 0x18 || b == 0x1A) {
      if (state_ == State::DcsPassthrough) {
        // The handler hears of the end and that the string was cut off:
        // what it asked for is not done, as a cut-off OSC is not.
        string_cancelled_ = true;
        h_.dcs_unhook();
        string_cancelled_ = false;
      }
      to_ground();
      h_.execute(b);
      return true;
    }
    return false;
  }
  // A string ends at an ESC: the OSC is dispatched with ST as terminator,
  // the DCS unhooked.
  void string_end() {
    if (state_ == State::OscString) {
      if (!osc_overflow_) h_.osc_dispatch(osc_, 0x5C);
    } else if (state_ == State::DcsPassthrough) {
      h_.dcs_unhook();
    }
  }

  Handler& h_;
  State state_ = State::Ground;
  bool string_cancelled_ = false;
  uint8_t utf8_[4] = {};
  uint8_t utf8_len_ = 0;
  uint8_t utf8_need_ = 0;
  char32_t utf8_cp_ = 0;
  char32_t utf8_min_ = 0;
  Params params_;
  Intermediates inter_;
  uint32_t param_acc_ = 0;
  bool param_digits_ = false;
  bool param_any_ = false;
  bool next_sub_ = false;
  std::string osc_;
  bool osc_overflow_ = false;
  size_t limit_ = 0;
  std::string capture_;
  bool overflowed_ = false;
};

template <class Handler>
size_t Parser<Handler>::ground_run(const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p;
  while (q < end && *q >= 0x20 && *q < 0x7F) ++q;
  if (q != p) h_.print_ascii(reinterpret_cast<const char*>(p), static_cast<size_t>(q - p));
  return static_cast<size_t>(q - p);
}

template <class Handler>
size_t Parser<Handler>::ground_utf8_run(const uint8_t* p, const uint8_t* end) {
  // Whole, valid characters are decoded in place and handed over in runs,
  // together with the short stretches of ASCII between them (the spaces and
  // punctuation of CJK text), so that the handler takes a line of text in
  // one call. A long stretch of ASCII goes back to the ASCII path, anything
  // else (a control, a broken or cut-off character) to the byte-at-a-time
  // decoder.
  constexpr size_t kRun = 256;
  constexpr size_t kLongAscii = 16;
  char32_t text[kRun];
  size_t n = 0;
  size_t ascii = 0;  // the ASCII characters at the end of `text`
  const uint8_t* q = p;
  while (q < end) {
    uint32_t w = 0;
    if (end - q >= 4) {
      std::memcpy(&w, q, 4);
    } else {
      for (ptrdiff_t i = 0; i < end - q; ++i) w |= static_cast<uint32_t>(q[i]) << (8 * i);
    }
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
    const Utf8Char c = decode_utf8(w);
    if (c.len == 0 || c.cp < 0x20 || c.cp == 0x7F) break;
    if (n == kRun) {
      // The ASCII at the end may begin a long stretch: it stays.
      h_.print_text(text, n - ascii);
      std::copy(text + n - ascii, text + n, text);
      n = ascii;
    }
    q += c.len;
    ascii = c.len == 1 ? ascii + 1 : 0;
    if (ascii == kLongAscii) {
      n -= kLongAscii - 1;
      q -= kLongAscii;
      break;
    }
    // C1 code points (U+0080-U+009F) are neither printed nor controls.
    text[n] = c.cp;
    n += c.cp - 0x80 >= 0x20;
  }
  if (n != 0) h_.print_text(text, n);
  return static_cast<size_t>(q - p);
}

template <class Handler>
void Parser<Handler>::ground_byte(uint8_t b) {
  if (utf8_need_ != 0) {
    if (b >= 0x80 && b <= 0xBF) {
      utf8_[utf8_len_++] = b;
      utf8_cp_ = (utf8_cp_ << 6) | (b & 0x3F);
      if (--utf8_need_ == 0) {
        char32_t cp = utf8_cp_;
        bool bad = cp < utf8_min_ || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF;
        utf8_len_ = 0;
        if (bad) {
          h_.print(U'\uFFFD');
        } else if (cp >= 0xA0) {
          h_.print(cp);
        }
        // U+0080-U+009F: C1 code points are neither printed nor controls.
      }
      return;
    }
    // The character broke off: it stands as one replacement character and
    // the byte starts afresh.
    utf8_flush_invalid();
  }
  if (b < 0x20) {
    if (b == 0x1B) {
      begin_escape();
    } else {
      h_.execute(b);
    }
    return;
  }
  if (b < 0x7F) {
    char c = static_cast<char>(b);
    h_.print_ascii(&c, 1);
    return;
  }
  if (b == 0x7F) return;
  if (b >= 0xC2 && b <= 0xDF) {
    utf8_need_ = 1;
    utf8_cp_ = b & 0x1F;
    utf8_min_ = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    utf8_need_ = 2;
    utf8_cp_ = b & 0x0F;
    utf8_min_ = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    utf8_need_ = 3;
    utf8_cp_ = b & 0x07;
    utf8_min_ = 0x10000;
  } else {
    h_.print(U'\uFFFD');  // a lone continuation byte or an impossible lead
    return;
  }
  utf8_[0] = b;
  utf8_len_ = 1;
}

template <class Handler>
void Parser<Handler>::feed(const uint8_t* data, size_t len) {
  const uint8_t* p = data;
  const uint8_t* end = data + len;
  while (p < end) {
    if (state_ == State::Ground) {
      if (utf8_need_ == 0) {
        p += ground_run(p, end);
        if (p == end) break;
        if (*p < 0x20) {
          // Controls and the ESC that begins a sequence, as ground_byte
          // would take them.
          const uint8_t b = *p;
          if (b == 0x1B && end - p >= 3 && p[1] == '[') {
            if (size_t n = csi_whole(p, end)) {
              p += n;
              // Sequences come in runs (a move, an erase, a colour): the
              // next one is taken here, as the parser is still at rest.
              while (end - p >= 3 && p[0] == 0x1B && p[1] == '[') {
                n = csi_whole(p, end);
                if (n == 0) break;
                p += n;
              }
              continue;
            }
          }
          ++p;
          if (b == 0x1B) {
            begin_escape();
          } else {
            h_.execute(b);
          }
          continue;
        }
        p += ground_utf8_run(p, end);
        if (p == end) break;
        if (*p >= 0x20 && *p < 0x7F) continue;
      }
      ground_byte(*p++);
      continue;
    }
    if (state_ == State::OscString || state_ == State::DcsPassthrough) {
      // String bodies: everything up to a byte that may end or break the
      // string goes in one piece.
      const bool osc = state_ == State::OscString;
      const uint8_t* q = p;
      while (q < end && *q >= 0x20 && *q != 0x7F) ++q;
      if (q != p) {
        const size_t n = static_cast<size_t>(q - p);
        record_run(p, n);
        if (osc) {
          if (osc_overflow_ || osc_.size() + n > kMaxOscPayload) {
            osc_overflow_ = true;
          } else {
            osc_.append(reinterpret_cast<const char*>(p), n);
          }
        } else {
          h_.dcs_put(std::string_view(reinterpret_cast<const char*>(p), n));
        }
        p = q;
        continue;
      }
    }
    if (state_ == State::CsiParam || state_ == State::CsiEntry) {
      p = csi_run(p, end);
      continue;
    }
    if (state_ == State::Escape && *p == '[') {
      // The common case of the escape state, taken without the full switch.
      record(*p++);
      state_ = State::CsiEntry;
      continue;
    }
    step(*p++);
  }
}

template <class Handler>
const uint8_t* Parser<Handler>::param_run(const uint8_t* q, const uint8_t* end, ParamRun& run) {
  // A copy the compiler can keep in registers: the stores into params_
  // could otherwise alias the caller's accumulator.
  ParamRun r = run;
  while (q < end) {
    if (r.acc == 0 && !r.digits && end - q >= 8) {
      // A parameter's digits from one 8-byte load, without a branch per
      // digit: parameter lengths vary too much for the branch predictor.
      uint64_t w;
      std::memcpy(&w, q, 8);
      const unsigned n = leading_digits(w);
      if (n > 0 && n < 8) {
        r.acc = swar_digits(w, n);
        r.digits = true;
        r.any = true;
        q += n;
        continue;
      }
    }
    const uint8_t b = *q;
    const uint32_t d = static_cast<uint32_t>(b) - '0';
    if (d <= 9) {
      r.acc = r.acc * 10 + d;
      if (r.acc > Params::kMaxValue) r.acc = Params::kMaxValue;
      r.digits = true;
      r.any = true;
    } else if (b == ';' || b == ':') {
      params_.push(static_cast<uint16_t>(r.acc), !r.digits, r.next_sub);
      r.next_sub = b == ':';
      r.acc = 0;
      r.digits = false;
      r.any = true;
    } else {
      break;
    }
    ++q;
  }
  run = r;
  return q;
}

// The parameters of a sequence whose parameter bytes end within the next 64
// bytes, from masks of where the digits and separators are: every field is
// found from the separator mask alone, so the fields' values do not wait on
// one another as a byte-by-byte scan makes them. Fills params_ and returns
// the first byte after the parameters; nullptr when the input is too short
// to look at or the parameters run on (the caller scans them instead).
template <class Handler>
const uint8_t* Parser<Handler>::param_block(const uint8_t* q, const uint8_t* end) {
  if (end - q < 16) return nullptr;
  uint32_t d, s, c;
  classify16(q, d, s, c);
  uint64_t digits = d, seps = s, colons = c;
  uint64_t stop = ~(d | s) & 0xFFFF;
  // Nearly every sequence but colours ends within the first 16 bytes.
  for (unsigned at = 16; stop == 0; at += 16) {
    if (at == 64 || end - q < static_cast<ptrdiff_t>(at + 16)) return nullptr;
    classify16(q + at, d, s, c);
    digits |= static_cast<uint64_t>(d) << at;
    seps |= static_cast<uint64_t>(s) << at;
    colons |= static_cast<uint64_t>(c) << at;
    stop = static_cast<uint64_t>(~(d | s) & 0xFFFF) << at;
  }
  const unsigned len = static_cast<unsigned>(std::countr_zero(stop));
  if (len == 0) return q;  // no parameters at all
  const uint64_t within = (uint64_t{1} << len) - 1;
  seps &= within;
  digits &= within;
  Params& out = params_;
  if (len > 16 && (colons & within) == 0 && (digits & digits >> 1 & digits >> 2 & digits >> 3) == 0 &&
      (seps & 1) == 0 && (seps >> (len - 1)) == 0 && (seps & seps >> 1) == 0) {
    // A long sequence of short fields, none missing and no sub-parameters
    // (colours): each field's value is read where its digits end, from a
    // vector pass over the bytes. q[-2] and q[-1] are the sequence's own
    // ("ESC [" or "[" and a marker). Its fields fit Params without a
    // count: separators neither first, last nor side by side in at most 63
    // bytes are at most 31.
    static_assert(Params::kMax >= 32);
    uint16_t runs[1 + 64];
    runs[0] = 0;
    for (unsigned at = 0; at < len; at += 16) digit_runs16(q + at, runs + 1 + at);
    uint32_t count = 0;
    for (uint64_t ends = seps | (uint64_t{1} << len); ends; ends &= ends - 1)
      out.values_[count++] = runs[std::countr_zero(ends)];
    out.count_ = static_cast<uint8_t>(count);
    out.missing_ = 0;
    out.sub_ = 0;
    return q + len;
  }
  uint32_t count = 0, missing = 0, sub = 0;
  bool next_sub = false;
  for (unsigned from = 0;;) {
    const unsigned to = seps ? static_cast<unsigned>(std::countr_zero(seps)) : len;
    if (count < Params::kMax) {
      const unsigned n = to - from;
      uint32_t v = 0;
      if (n > 0 && n <= 8 && end - (q + from) >= 8) {
        uint64_t w;
        std::memcpy(&w, q + from, 8);
        v = swar_digits(w, n);
      } else {
        for (unsigned i = from; i < to; ++i) {
          v = v * 10 + (q[i] - '0');
          if (v > Params::kMaxValue) v = Params::kMaxValue;
        }
      }
      out.values_[count] = static_cast<uint16_t>(v);
      missing |= static_cast<uint32_t>(n == 0) << count;
      sub |= static_cast<uint32_t>(next_sub) << count;
      ++count;
    }
    if (seps == 0) break;
    next_sub = q[to] == ':';
    seps &= seps - 1;
    from = to + 1;
  }
  out.count_ = static_cast<uint8_t>(count);
  out.missing_ = missing;
  out.sub_ = sub;
  return q + len;
}

// The parameters of most sequences that are not colours: none, one or two
// fields of up to seven digits separated by ';' (an erase, a cursor
// position, a motion, a mode, a short SGR). Each field is the digits that
// begin a word loaded where it starts, which takes fewer steps than the
// masks of the general scan. Fills params_ and returns the byte after the
// parameters; nullptr for any other shape (the general scan takes it from
// the start).
template <class Handler>
const uint8_t* Parser<Handler>::short_params(const uint8_t* q, const uint8_t* end) {
  if (end - q < 16) return nullptr;
  uint64_t w;
  std::memcpy(&w, q, 8);
  // Parameter, intermediate and control bytes are all below 0x40: without
  // a byte from 0x40 up the sequence does not end within the word, and is
  // most likely a colour, which the general scan takes faster.
  if ((w & 0xC0C0C0C0C0C0C0C0ull) == 0) return nullptr;
  const unsigned n0 = leading_digits(w);
  if (q[n0] != ';') {
    if (q[n0] == ':') return nullptr;
    if (n0 != 0) params_.push(static_cast<uint16_t>(swar_digits(w, n0)), false, false);
    return q + n0;
  }
  uint64_t w1;
  std::memcpy(&w1, q + n0 + 1, 8);
  const unsigned n1 = leading_digits(w1);
  if (n1 == 8) return nullptr;
  const uint8_t after = q[n0 + 1 + n1];
  if (after == ';' || after == ':') return nullptr;
  params_.push(n0 ? static_cast<uint16_t>(swar_digits(w, n0)) : 0, n0 == 0, false);
  params_.push(n1 ? static_cast<uint16_t>(swar_digits(w1, n1)) : 0, n1 == 0, false);
  return q + n0 + 1 + n1;
}

// A whole CSI sequence of the usual shape (an optional private marker,
// parameters, a final byte) straight from ground, without a state change
// per byte. p is at the ESC; 0 when the sequence is anything else or does
// not end within the input, and the state machine takes it from the ESC.
template <class Handler>
size_t Parser<Handler>::csi_whole(const uint8_t* p, const uint8_t* end) {
  const uint8_t* q = p + 2;
  params_.clear();
  inter_.clear();
  if (*q >= 0x3C && *q <= 0x3F) inter_.push(*q++);
  if (const uint8_t* f = short_params(q, end)) {
    q = f;
  } else if (const uint8_t* f = param_block(q, end)) {
    q = f;
  } else {
    ParamRun run;
    q = param_run(q, end, run);
    if (q == end) return 0;
    if (run.any) params_.push(static_cast<uint16_t>(run.acc), !run.digits, run.next_sub);
  }
  if (*q < 0x40 || *q > 0x7E) return 0;
  if (limit_) {
    // As after any sequence that ended: nothing pending.
    capture_.clear();
    overflowed_ = false;
  }
  h_.csi_dispatch(params_, inter_, *q);
  return static_cast<size_t>(q + 1 - p);
}

// Most of a CSI-heavy stream is the parameters and final byte of sequences
// in the entry or parameter state: they are taken here in one pass with the
// accumulator in registers. Any other byte goes to the full state machine.
template <class Handler>
const uint8_t* Parser<Handler>::csi_run(const uint8_t* p, const uint8_t* end) {
  if (state_ == State::CsiEntry && *p >= 0x3C && *p <= 0x3F) {
    record(*p);
    inter_.push(*p++);
    state_ = State::CsiParam;
  }
  ParamRun run{param_acc_, param_digits_, param_any_, next_sub_};
  const uint8_t* q = param_run(p, end, run);
  param_acc_ = run.acc;
  param_digits_ = run.digits;
  param_any_ = run.any;
  next_sub_ = run.next_sub;
  if (q != p) {
    record_run(p, static_cast<size_t>(q - p));
    state_ = State::CsiParam;
  }
  if (q == end) return q;
  const uint8_t b = *q;
  if (b >= 0x40 && b <= 0x7E) {
    // The final byte: recording it is moot, the capture ends with it.
    param_finish();
    to_ground();
    if (!inter_.overflow()) h_.csi_dispatch(params_, inter_, b);
    return q + 1;
  }
  step(b);
  return q + 1;
}

template <class Handler>
void Parser<Handler>::step(uint8_t b) {
  switch (state_) {
    case State::Ground:
      ground_byte(b);
      return;

    case State::Escape:
      if (anywhere(b)) return;
      if (b < 0x20) {
        h_.execute(b);
        return;
      }
      if (b == 0x7F || b >= 0x80) {
        record(b);
        return;
      }
      record(b);
      if (b <= 0x2F) {
        inter_.push(b);
        state_ = State::EscapeIntermediate;
      } else if (b == '[') {
        state_ = State::CsiEntry;
      } else if (b == ']') {
        state_ = State::OscString;
      } else if (b == 'P') {
        state_ = State::DcsEntry;
      } else if (b == 'X' || b == '^' || b == '_') {
        state_ = State::SosPmApcString;
      } else {
        to_ground();
        h_.esc_dispatch(inter_, b);
      }
      return;

    case State::EscapeIntermediate:
      if (anywhere(b)) return;
      if (b < 0x20) {
        h_.execute(b);
        return;
      }
      record(b);
      if (b >= 0x7F) return;
      if (b <= 0x2F) {
        inter_.push(b);
        return;
      }
      to_ground();
      if (!inter_.overflow()) h_.esc_dispatch(inter_, b);
      return;

    case State::CsiEntry:
    case State::CsiParam:
    case State::CsiIntermediate:
    case State::CsiIgnore:
    case State::DcsEntry:
    case State::DcsParam:
    case State::DcsIntermediate:
    case State::DcsIgnore: {
      if (anywhere(b)) return;
      const bool dcs = state_ >= State::DcsEntry;
      if (b < 0x20) {
        if (!dcs) h_.execute(b);  // C0 inside a DCS header is ignored
        return;
      }
      record(b);
      if (b >= 0x7F) return;
      if (state_ == State::CsiIgnore || state_ == State::DcsIgnore) {
        if (b >= 0x40) to_ground();
        return;
      }
      const State ignore = dcs ? State::DcsIgnore : State::CsiIgnore;
      const State param = dcs ? State::DcsParam : State::CsiParam;
      const State inter = dcs ? State::DcsIntermediate : State::CsiIntermediate;
      const bool entry = state_ == State::CsiEntry || state_ == State::DcsEntry;
      const bool in_inter = state_ == inter;
      if (b <= 0x2F) {
        inter_.push(b);
        state_ = inter;
      } else if (b <= 0x3B) {
        if (in_inter) {
          state_ = ignore;
        } else if (b <= '9') {
          param_digit(b);
          state_ = param;
        } else {
          param_end(b == ':');
          state_ = param;
        }
      } else if (b <= 0x3F) {
        if (entry) {
          inter_.push(b);
          state_ = param;
        } else {
          state_ = ignore;
        }
      } else {
        param_finish();
        if (dcs) {
          state_ = State::DcsPassthrough;
          if (inter_.overflow()) {
            state_ = State::DcsIgnore;
            return;
          }
          h_.dcs_hook(params_, inter_, b);
        } else {
          to_ground();
          if (!inter_.overflow()) h_.csi_dispatch(params_, inter_, b);
        }
      }
      return;
    }

    case State::DcsPassthrough:
      if (anywhere(b)) return;
      record(b);
      if (b == 0x7F) return;
      {
        char c = static_cast<char>(b);
        h_.dcs_put(std::string_view(&c, 1));
      }
      return;

    case State::OscString:
      if (anywhere(b)) return;
      if (b == 0x07) {
        to_ground();
        if (!osc_overflow_) h_.osc_dispatch(osc_, 0x07);
        return;
      }
      record(b);
      if (b < 0x20) return;
      if (osc_.size() >= kMaxOscPayload) {
        osc_overflow_ = true;
      } else if (!osc_overflow_) {
        osc_.push_back(static_cast<char>(b));
      }
      return;

    case State::SosPmApcString:
      if (anywhere(b)) return;
      if (b == 0x07) {
        to_ground();
        return;
      }
      record(b);
      return;
  }
}

}  // namespace mq::vt

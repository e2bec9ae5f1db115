#include "platform/base/utf8.hpp"

namespace mq::utf8 {

namespace {

bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }
bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// What a lead byte asks of the bytes after it: how many continuation bytes
// (0 for ASCII and for a byte that cannot lead) and the range of the first
// of them, which is where overlong forms, surrogates and values above
// U+10FFFF show.
struct Shape {
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
};

Shape shape_of(unsigned char lead) {
  Shape shape;
  if (in(lead, 0xC2, 0xDF)) {
    shape.need = 1;
  } else if (in(lead, 0xE0, 0xEF)) {
    shape.need = 2;
    if (lead == 0xE0) shape.lo = 0xA0;  // overlong
    if (lead == 0xED) shape.hi = 0x9F;  // surrogates
  } else if (in(lead, 0xF0, 0xF4)) {
    shape.need = 3;
    if (lead == 0xF0) shape.lo = 0x90;  // overlong
    if (lead == 0xF4) shape.hi = 0x8F;  // above U+10FFFF
  }
  return shape;
}

// How many bytes from `i` follow the shape of the sequence their lead
// starts: 1 + `need` for a whole one, fewer for a maximal subpart.
std::size_t matched(std::string_view s, std::size_t i, const Shape& shape) {
  std::size_t end = i + 1;
  for (std::size_t k = 0; k < shape.need && end < s.size(); ++k, ++end) {
    const auto c = static_cast<unsigned char>(s[end]);
    if (k == 0 ? !in(c, shape.lo, shape.hi) : !continuation(c)) break;
  }
  return end - i;
}

// Moves past the bytes at `i` that are not well-formed and that one U+FFFD
// stands for.
void skip_invalid(std::string_view s, std::size_t& i, Replace policy) {
  i += policy == Replace::EachByte ? 1 : matched(s, i, shape_of(static_cast<unsigned char>(s[i])));
}

}  // namespace

std::optional<char32_t> decode(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80) return char32_t(s[i++]);
  const Shape shape = shape_of(lead);
  if (shape.need == 0 || matched(s, i, shape) != 1 + shape.need) return std::nullopt;
  char32_t cp = lead & (0x3F >> shape.need);
  for (std::size_t k = 1; k <= shape.need; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + shape.need;
  return cp;
}

std::size_t valid_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && decode(s, i)) {
  }
  return i;
}

void append(std::string& out, char32_t cp) {
  if (!is_scalar(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

char32_t decode_lossy(std::string_view s, std::size_t& i, Replace policy) {
  if (auto cp = decode(s, i)) return *cp;
  skip_invalid(s, i, policy);
  return kReplacement;
}

void append_lossy(std::string& out, std::string_view s, std::size_t& i, Replace policy) {
  const std::size_t start = i;
  if (decode(s, i)) {
    out.append(s, start, i - start);
  } else {
    out.append(kReplacementText);
    skip_invalid(s, i, policy);
  }
}

std::string lossy(std::string_view s, Replace policy) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) append_lossy(out, s, i, policy);
  return out;
}

std::size_t incomplete_tail(std::string_view s) {
  const std::size_t n = s.size();
  // Back over at most three continuation bytes to the byte that leads them.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto lead = static_cast<unsigned char>(s[n - back]);
    if (continuation(lead)) continue;
    const Shape shape = shape_of(lead);
    if (shape.need < back) return 0;  // ASCII, a byte that cannot lead, or complete
    return matched(s, n - back, shape) == back ? back : 0;
  }
  return 0;
}

std::size_t floor_boundary(std::string_view s, std::size_t n) {
  while (n > 0 && n < s.size() && continuation(static_cast<unsigned char>(s[n]))) --n;
  return n;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (!is_white_space(decode_lossy(s, i, Replace::MaximalSubpart))) return false;
  return true;
}

}  // namespace mq::utf8

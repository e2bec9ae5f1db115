#pragma once
// UTF-8 as every part of the system reads and writes it. Well-formed means
// what Unicode means: no overlong form, no surrogate, nothing above
// U+10FFFF and no sequence cut short.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mq::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// A Unicode scalar value: at most U+10FFFF and no surrogate.
constexpr bool is_scalar(char32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// Decodes the sequence at `i` and moves past it; nullopt, with `i`
// unchanged, when it is not well-formed or `i` is at the end.
std::optional<char32_t> decode(std::string_view s, std::size_t& i);

// How many bytes from the start of `s` are well-formed (its size when all).
std::size_t valid_prefix(std::string_view s);
inline bool valid(std::string_view s) { return valid_prefix(s) == s.size(); }

// Appends the encoding of `cp`; U+FFFD for a value that is not a scalar.
void append(std::string& out, char32_t cp);
inline std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

// What stands for bytes that are not well-formed.
enum class Replace {
  // Each byte that starts no well-formed sequence becomes one U+FFFD and
  // decoding goes on at the next byte.
  EachByte,
  // Each maximal subpart (the longest start of a sequence that could still
  // have become well-formed, at least one byte) becomes one U+FFFD and
  // decoding goes on after it: a byte that breaks a sequence starts the
  // next one.
  MaximalSubpart,
};

// The code point at `i` (which must be before the end), moving past it;
// U+FFFD for bytes that are not well-formed, moving past as `policy` says.
char32_t decode_lossy(std::string_view s, std::size_t& i, Replace policy);

// Appends the character at `i` (which must be before the end), or U+FFFD
// for bytes that are not well-formed, and moves past what it stands for.
void append_lossy(std::string& out, std::string_view s, std::size_t& i, Replace policy);

// `s` with the bytes that are not well-formed replaced as `policy` says.
std::string lossy(std::string_view s, Replace policy);

// The bytes at the end of `s` that begin a sequence the next bytes could
// still complete: at most three, none when the end is complete or already
// not well-formed.
std::size_t incomplete_tail(std::string_view s);

// Unicode's white space (its White_Space property): the C0 spaces, NEL,
// NBSP and the other space separators, LS and PS.
bool is_white_space(char32_t cp);
// True when `s` holds only white space (or nothing); bytes that are not
// well-formed count as text.
bool is_blank(std::string_view s);

// `n`, moved back to the start of the sequence it falls inside, so that
// `s` cut at the result keeps only whole characters.
std::size_t floor_boundary(std::string_view s, std::size_t n);

}  // namespace mq::utf8

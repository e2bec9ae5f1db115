#include "platform/sshkey/wire.hpp"

#include <array>

namespace mq::sshkey {

void WireWriter::u32(uint32_t v) {
  for (int i = 3; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void WireWriter::u64(uint64_t v) {
  for (int i = 7; i >= 0; --i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void WireWriter::string(const Bytes& s) {
  u32(static_cast<uint32_t>(s.size()));
  raw(s);
}

void WireWriter::string(std::string_view s) {
  u32(static_cast<uint32_t>(s.size()));
  raw(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

Result<uint32_t> WireReader::u32() {
  if (size_ - off_ < 4) return err("truncated data");
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | data_[off_ + i];
  off_ += 4;
  return v;
}

Result<uint64_t> WireReader::u64() {
  if (size_ - off_ < 8) return err("truncated data");
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | data_[off_ + i];
  off_ += 8;
  return v;
}

Result<Bytes> WireReader::string() {
  uint32_t n = MQ_TRY(u32());
  if (size_ - off_ < n) return err("truncated data");
  Bytes v(data_ + off_, data_ + off_ + n);
  off_ += n;
  return v;
}

Status WireReader::finish(std::string_view what) const {
  if (!done()) return err("trailing bytes after the {}", what);
  return ok();
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

std::string base64_encode(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve((n + 2) / 3 * 4);
  for (size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (i + 1 < n) v |= uint32_t(p[i + 1]) << 8;
    if (i + 2 < n) v |= p[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < n ? kAlphabet[v & 63] : '=');
  }
  return out;
}

Result<Bytes> base64_decode(std::string_view text, bool skip_space) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (skip_space && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    s.push_back(c);
  }
  if (s.empty() || s.size() % 4 != 0) return err("invalid base64 data");
  size_t pad = 0;
  if (s.back() == '=') pad = (s[s.size() - 2] == '=') ? 2 : 1;
  Bytes out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = s[i + j];
      int8_t d;
      if (c == '=' && last && j >= 4 - pad) {
        d = 0;
      } else {
        d = kDecode[static_cast<uint8_t>(c)];
        if (d < 0) return err("invalid base64 data");
      }
      v = (v << 6) | static_cast<uint32_t>(d);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (!(last && pad == 2)) out.push_back(static_cast<uint8_t>(v >> 8));
    if (!(last && pad >= 1)) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

std::string hex_lower(const uint8_t* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kDigits[p[i] >> 4]);
    s.push_back(kDigits[p[i] & 15]);
  }
  return s;
}

}  // namespace mq::sshkey

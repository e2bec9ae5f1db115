/*
 * Appends and reads SSH wire values on byte buffers, and converts bytes to and from strict base64
 * through OpenSSL's EVP block functions. A writer only grows its buffer, while a reader moves an
 * offset past what it has read, so values must be read in the order they were written. finish(),
 * called last, refuses leftover bytes. Base64 text is checked against a table built at compile
 * time before EVP sees it.
 */
#include "platform/sshkey/wire.hpp"

#include <openssl/evp.h>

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
  // off_ never passes size_, so the subtraction cannot wrap; a failed read leaves off_ where it
  // was.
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
  // Comparing n with what is left, rather than adding it to off_, rules out overflow from a huge
  // length. On failure the four length bytes stay consumed.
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

// Bytes outside the alphabet, '=' included, map to -1.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kDecode = make_decode_table();
}  // namespace

std::string base64_encode(const uint8_t* p, size_t n) {
  // One block, no line breaks; the terminating NUL EVP writes is dropped.
  std::string out((n + 2) / 3 * 4 + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<size_t>(written));
  return out;
}

Result<Bytes> base64_decode(std::string_view text, bool skip_space) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (skip_space && (c == ' ' || c == '\t' || c == '\r' || c == '\n')) continue;
    s.push_back(c);
  }
  // Empty text is an error too. Past this check s[s.size() - 2] exists.
  if (s.empty() || s.size() % 4 != 0) return err("invalid base64 data");
  size_t pad = 0;
  if (s.back() == '=') pad = (s[s.size() - 2] == '=') ? 2 : 1;
  // EVP skips blanks at either end and takes "=" anywhere: only the
  // alphabet passes, with padding only at the end.
  for (size_t i = 0; i < s.size() - pad; ++i)
    if (kDecode[static_cast<uint8_t>(s[i])] < 0) return err("invalid base64 data");
  // EVP decodes the padding as zero bytes, which are no part of the data.
  Bytes out(s.size() / 4 * 3);
  int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (written < 0) return err("invalid base64 data");
  // For "TQ==" EVP writes 3 bytes and pad is 2, so 1 byte is left.
  out.resize(static_cast<size_t>(written) - pad);
  return out;
}

}  // namespace mq::sshkey

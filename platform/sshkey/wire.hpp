#pragma once
// The SSH wire encoding (big-endian integers, length-prefixed strings) and
// the strict base64 that OpenSSH key and certificate lines carry.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/base/hex.hpp"

namespace mq::sshkey {

using Bytes = std::vector<uint8_t>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string to_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

class WireWriter {
 public:
  void u32(uint32_t v);
  void u64(uint64_t v);
  void string(const Bytes& s);
  void string(std::string_view s);
  void raw(const Bytes& s) { buf_.insert(buf_.end(), s.begin(), s.end()); }
  void raw(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  const Bytes& bytes() const& { return buf_; }
  Bytes&& bytes() && { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Reads from a buffer that outlives the reader. Every read fails, rather
// than reading past the end, on a truncated buffer.
class WireReader {
 public:
  explicit WireReader(const Bytes& b) : data_(b.data()), size_(b.size()) {}
  WireReader(const uint8_t* p, size_t n) : data_(p), size_(n) {}

  Result<uint32_t> u32();
  Result<uint64_t> u64();
  Result<Bytes> string();
  Result<std::string> text() {
    auto s = MQ_TRY(string());
    return to_text(s);
  }
  // Succeeds when nothing is left; `what` names the structure in the error.
  Status finish(std::string_view what) const;

  bool done() const { return off_ == size_; }
  size_t offset() const { return off_; }
  const uint8_t* data() const { return data_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t off_ = 0;
};

std::string base64_encode(const uint8_t* p, size_t n);
inline std::string base64_encode(const Bytes& b) { return base64_encode(b.data(), b.size()); }
// Strict decoding: only the standard alphabet, padding only at the end.
// Blanks and line ends are refused unless `skip_space` is set (for the
// wrapped body of a private key file).
Result<Bytes> base64_decode(std::string_view text, bool skip_space = false);

inline std::string hex_lower(const uint8_t* p, size_t n) { return hex_encode({p, n}); }

}  // namespace mq::sshkey

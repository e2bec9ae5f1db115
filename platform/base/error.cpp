/*
 * Builds errors from errno values and renders the message chain, outermost first, as one line or a
 * report.
 */
#include "platform/base/error.hpp"

#include <cstring>

namespace mq {

Error Error::system(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may not be buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  // The kind is Failed whatever `err` is.
  return Error(fmt::format("{} (os error {})", msg, err));
}

Error Error::from_errno(std::string context, int err) {
  return system(err).context(std::move(context));
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  if (shown_) return {};
  // `front()` needs a non-empty chain; the constructor puts in one message, but a moved-from error
  // may have none.
  std::string out = "Error: " + chain_.front() + "\n";
  if (chain_.size() > 1) {
    out += "\nCaused by:\n";
    for (size_t i = 1; i < chain_.size(); ++i) out += "    " + chain_[i] + "\n";
  }
  return out;
}

}  // namespace mq

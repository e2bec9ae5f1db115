// Ticket text and bytes from anywhere must parse or fail cleanly, and what
// parses must write back to a ticket that parses to the same value.
#include <cstdlib>
#include <string_view>

#include "proto/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  auto t = mq::ticket_from_bytes(in);
  if (t.ok()) {
    auto again = mq::ticket_from_string(mq::ticket_to_string(*t));
    if (!again.ok() || !(*again == *t)) std::abort();
  }
  (void)mq::ticket_from_string(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

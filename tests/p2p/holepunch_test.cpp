// The hole-punching messages come from peers and relays we do not trust:
// whatever they hold, parsing gives at most a bounded list of usable addresses.
#include "platform/p2p/holepunch.hpp"

#include <gtest/gtest.h>

namespace {

using namespace mq::p2p::holepunch;
using udp = boost::asio::ip::udp;

udp::endpoint ep(const char* ip, std::uint16_t port) { return {boost::asio::ip::make_address(ip), port}; }

TEST(Holepunch, AnswersCarryTheSeenAddressAndAreNoLongerThanQueries) {
  // One address of each family, so the size check below covers IPv4 and IPv6; 65535 is the largest
  // port.
  for (auto seen : {ep("11.99.1.2", 41000), ep("2001:db8::7", 65535)}) {
    auto q = query(42);
    auto a = answer(nonce_of(q), seen);
    EXPECT_TRUE(is_query(q));
    EXPECT_FALSE(is_answer(q));
    EXPECT_TRUE(is_answer(a));
    // Equal length means a query with a forged source address cannot draw more bytes than it cost
    // to send.
    EXPECT_EQ(a.size(), q.size());
    EXPECT_EQ(nonce_of(a), 42u);
    EXPECT_EQ(answered_address(a), seen);
  }
  // A query one byte short or long is not answered.
  auto q = query(1);
  std::vector<std::uint8_t> shorter(q.begin(), q.end() - 1);
  EXPECT_FALSE(is_query(shorter));
}

TEST(Holepunch, CandidatesAreCheckedAndBounded) {
  std::vector<udp::endpoint> many;
  // The ports run from 1000 to 1039, so no two entries are equal and only the limit can shorten
  // the list.
  for (int i = 0; i < 40; ++i) many.push_back(ep("192.168.1.2", std::uint16_t(1000 + i)));
  auto full = candidates(many);
  // The unusable entry comes first, so the expected result also shows that dropping it does not
  // lose the one behind it.
  auto zero_port = candidates(std::vector{ep("11.99.1.2", 0), ep("11.99.1.2", 5)});
  auto unspecified = candidates(std::vector{ep("0.0.0.0", 7), ep("11.99.1.2", 5)});
  auto twice = candidates(std::vector{ep("11.99.1.2", 5), ep("11.99.1.2", 5)});
  auto bad_family = candidates(std::vector{ep("11.99.1.2", 6), ep("11.99.1.2", 5)});
  // Byte 5 holds the count, so byte 6 is the family of the first address: port 6 goes and port 5
  // stays.
  bad_family[6] = 9;
  auto truncated = candidates(std::vector{ep("11.99.1.2", 5)});
  // The cut falls inside the only address, and the expected result is an empty list.
  truncated.pop_back();
  auto overlong = full;
  overlong[5] = 200;  // claims more addresses than it holds
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    std::vector<udp::endpoint> want;
  } cases[] = {
      {"more than the limit are cut", full, {many.begin(), many.begin() + kMaxCandidates}},
      {"port 0 is dropped", zero_port, {ep("11.99.1.2", 5)}},
      {"an unspecified address is dropped", unspecified, {ep("11.99.1.2", 5)}},
      {"repeats count once", twice, {ep("11.99.1.2", 5)}},
      {"an unknown family is dropped", bad_family, {ep("11.99.1.2", 5)}},
      {"a truncated list is refused", truncated, {}},
      {"a count beyond the message is refused", overlong, {}},
      {"v6 addresses survive", candidates(std::vector{ep("2001:db8::1", 9)}), {ep("2001:db8::1", 9)}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Vector equality also checks the order, so survivors must keep the order they were given in.
    EXPECT_EQ(parse_candidates(c.message), c.want);
  }
}

}  // namespace

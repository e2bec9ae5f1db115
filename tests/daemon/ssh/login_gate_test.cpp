// The logins in progress the SSH server holds for strangers: shares per
// source rather than per key, newcomers never turned away, and logins that
// presented one of our certificates kept when room is needed.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "daemon/ssh/sshsrv.hpp"

namespace mq::ssh {
namespace {

using Place = LoginGate::Place;

class LoginGateTest : public ::testing::Test {
 protected:
  // Shares of 2 from one source, 4 in all, twice that for logins not yet
  // started, 1 kept per certificate.
  std::shared_ptr<LoginGate> gate_ = std::make_shared<LoginGate>(
      LoginLimits{.per_source = 2, .total = 4, .overflow_factor = 2, .per_certificate = 1}, [this] { ++woken_; });
  int woken_ = 0;

  // A login the server has not started yet; none when refused.
  std::optional<Place> queue(const std::string& source, std::optional<std::string>* crowded = nullptr) {
    auto admission = gate_->admit(source);
    if (crowded) *crowded = admission.crowded;
    return std::move(admission.place);
  }
  // A login admitted and started.
  Place admit(const std::string& source, std::optional<std::string>* crowded = nullptr) {
    auto place = queue(source, crowded);
    EXPECT_TRUE(place.has_value()) << "refused";
    if (!place) return Place();
    place->started();
    return std::move(*place);
  }
};

TEST_F(LoginGateTest, ANewcomerClosesTheLeastAdvancedLoginOfItsOwnSourceOnly) {
  auto far = admit("198.51.100.9");
  auto first = admit("203.0.113.7"), second = admit("203.0.113.7");
  first.keys_exchanged();
  // The share is full: the newcomer gets in, and the login that has not
  // even finished its key exchange makes room, though it is the younger.
  std::optional<std::string> crowded;
  auto third = admit("203.0.113.7", &crowded);
  EXPECT_TRUE(second.evicted());
  EXPECT_FALSE(first.evicted());
  EXPECT_FALSE(far.evicted()) << "another source's login";
  EXPECT_EQ(crowded, "203.0.113.7");
  EXPECT_EQ(woken_, 1);

  // Among logins as far along, the oldest goes; the crowd is told once.
  third.keys_exchanged();
  auto fourth = admit("203.0.113.7", &crowded);
  EXPECT_TRUE(first.evicted());
  EXPECT_FALSE(third.evicted());
  EXPECT_EQ(crowded, std::nullopt);

  // A login that ends gives its place back without closing anyone; the
  // source is told of again once it has had room.
  fourth.release();
  auto fifth = admit("203.0.113.7", &crowded);
  EXPECT_FALSE(third.evicted() || fifth.evicted());
  auto sixth = admit("203.0.113.7", &crowded);
  EXPECT_EQ(crowded, "203.0.113.7");
  EXPECT_TRUE(fifth.evicted());
  EXPECT_FALSE(third.evicted());
}

TEST_F(LoginGateTest, OnlyAStartedLoginGivesWayAndPastTwiceTheShareNewcomersWait) {
  // Queued behind a flood, a login has had no chance to get anywhere: the
  // share may be exceeded for it, up to twice over.
  auto q1 = queue("203.0.113.7"), q2 = queue("203.0.113.7"), q3 = queue("203.0.113.7"),
       q4 = queue("203.0.113.7");
  ASSERT_TRUE(q1 && q2 && q3 && q4);
  EXPECT_FALSE(q1->evicted() || q2->evicted() || q3->evicted());
  EXPECT_FALSE(queue("203.0.113.7")) << "past twice the share with none started";
  EXPECT_TRUE(queue("198.51.100.9")) << "another source";

  // Once started, the oldest gives way; the newcomer, still queued, is
  // passed over for it.
  q2->started();
  auto q5 = queue("203.0.113.7");
  ASSERT_TRUE(q5);
  EXPECT_TRUE(q2->evicted());
  EXPECT_FALSE(q1->evicted() || q3->evicted() || q4->evicted());
  EXPECT_EQ(woken_, 1);
}

TEST_F(LoginGateTest, WhenAllAreTakenTheFullestSourceMakesRoom) {
  auto lone = admit("198.51.100.9");
  auto a1 = admit("203.0.113.7"), a2 = admit("203.0.113.7");
  auto b1 = admit("192.0.2.1");
  // Four in all: a fifth from a new source closes one of the two of the
  // fullest source, never the lone login of another.
  auto c1 = admit("192.0.2.200");
  EXPECT_TRUE(a1.evicted());
  EXPECT_FALSE(lone.evicted() || a2.evicted() || b1.evicted() || c1.evicted());
}

TEST_F(LoginGateTest, ALoginThatPresentedOurCertificateIsKeptOutsideItsShare) {
  auto holder = admit("relay https://relay.example/");
  ASSERT_TRUE(holder.presented_certificate("laptop 17"));
  // Its share is free again for two more, and no newcomer closes it.
  auto s1 = admit("relay https://relay.example/"), s2 = admit("relay https://relay.example/");
  auto s3 = admit("relay https://relay.example/");
  EXPECT_FALSE(holder.evicted());
  EXPECT_TRUE(s1.evicted());

  // A certificate is public: a second login with the same one stays in
  // the share, and is closed like any other.
  ASSERT_FALSE(s2.presented_certificate("laptop 17"));
  EXPECT_TRUE(s3.presented_certificate("desktop 18"));
  auto s4 = admit("relay https://relay.example/"), s5 = admit("relay https://relay.example/");
  EXPECT_TRUE(s2.evicted());
  EXPECT_FALSE(s3.evicted());

  // Its end gives the certificate's room back.
  holder.release();
  EXPECT_TRUE(s4.presented_certificate("laptop 17"));
  // A login already closed to make room is not kept for its certificate.
  EXPECT_FALSE(s1.presented_certificate("spare 19"));
}

TEST(LoginSource, AnAddressIsCountedByWhatItCostsAndARelayAsOneSource) {
  using boost::asio::ip::make_address;
  struct {
    p2p::PathOrigin origin;
    std::string source;
  } cases[] = {
      {{make_address("203.0.113.7"), ""}, "203.0.113.7"},
      {{make_address("::ffff:203.0.113.7"), ""}, "203.0.113.7"},
      // A /64 is what one subscriber is given: its addresses are one source.
      {{make_address("2001:db8:1:2:aaaa:bbbb:cccc:dddd"), ""}, "2001:db8:1:2::/64"},
      {{make_address("2001:db8:1:2::1"), ""}, "2001:db8:1:2::/64"},
      {{make_address("2001:db8:1:3::1"), ""}, "2001:db8:1:3::/64"},
      {{std::nullopt, "https://relay.example/"}, "relay https://relay.example/"},
  };
  for (const auto& c : cases) EXPECT_EQ(login_source(c.origin), c.source);
}

}  // namespace
}  // namespace mq::ssh

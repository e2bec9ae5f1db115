// Hole punching between two endpoints, each behind a NAT of its own, with
// the relay on a "public" network: five network namespaces made here.
//
//   hostA 192.168.1.2 - natA (MASQUERADE) 11.99.1.2 -+
//                                                    pub (relay 11.99.0.1)
//   hostB 192.168.2.2 - natB (MASQUERADE) 11.99.2.2 -+
//
// The "public" addresses are routable ones, as a gateway only maps ports on
// those; they never leave the namespaces.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

namespace {

using namespace std::chrono_literals;
using mq::testing::shell;

std::string built(const std::string& rel) { return std::string(std::getenv("MQ_BINARY_DIR")) + "/" + rel; }

const std::string kRelayIp = "11.99.0.1";
const std::string kRelayPort = "3340";

// A process in a namespace, spoken to in lines.
class Peer : public mq::testing::PipedChild {
 public:
  Peer(const std::string& ns, std::vector<std::string> argv) : PipedChild(in_namespace(ns, std::move(argv))) {}
  // The next line of output ("" at the end of output or after `limit`).
  std::string line(std::chrono::milliseconds limit = 40s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char b[4096];
      auto n = read(stdout_fd(), b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, std::size_t(n));
    }
  }
  std::string ask(const std::string& command) {
    auto text = command + "\n";
    EXPECT_EQ(write(stdin_fd(), text.data(), text.size()), ssize_t(text.size()));
    return line();
  }

 private:
  static std::vector<std::string> in_namespace(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }
  std::string buf_;
};

struct NatSetup {
  // natA gives every destination a port of its own.
  bool symmetric_a = false;
  // "natpmp" or "upnp": miniupnpd runs on natA and speaks only that.
  std::string gateway_a;
};

// The namespaces of one test, named after the process and a counter, and
// removed however the test ends.
class NatNet {
 public:
  explicit NatNet(const NatSetup& setup) : dir_("mq-nat") {
    bool symmetric_a = setup.symmetric_a;
    static std::atomic<int> count{0};
    remove_leftovers();
    prefix_ = "mqn" + std::to_string(getpid()) + "x" + std::to_string(count++);
    std::string script = "set -e\n";
    for (auto n : {"pub", "natA", "natB", "hostA", "hostB"})
      script += "ip netns add " + ns(n) + "\nip -n " + ns(n) + " link set lo up\n";
    script += "ip -n " + ns("pub") + " addr add " + kRelayIp + "/32 dev lo\n";
    script += "ip netns exec " + ns("pub") + " sysctl -qw net.ipv4.ip_forward=1\n";
    for (auto [side, net] : {std::pair{"A", "1"}, std::pair{"B", "2"}}) {
      std::string nat = ns(std::string("nat") + side), host = ns(std::string("host") + side);
      // miniupnpd writes its rules with the legacy iptables: the NAT it
      // serves uses the same.
      bool gateway = std::string(side) == "A" && !setup.gateway_a.empty();
      std::string ipt = gateway ? " iptables-legacy -w" : " iptables -w";
      std::string wan = "11.99." + std::string(net), lan = "192.168." + std::string(net);
      script += "ip -n " + ns("pub") + " link add to" + side + " type veth peer name wan netns " + nat + "\n";
      script += "ip -n " + ns("pub") + " addr add " + wan + ".1/24 dev to" + side + "\n";
      script += "ip -n " + ns("pub") + " link set to" + side + " up\n";
      script += "ip -n " + nat + " addr add " + wan + ".2/24 dev wan\nip -n " + nat + " link set wan up\n";
      script += "ip -n " + nat + " route add default via " + wan + ".1\n";
      script += "ip -n " + nat + " link add lan type veth peer name eth0 netns " + host + "\n";
      script += "ip -n " + nat + " addr add " + lan + ".1/24 dev lan\nip -n " + nat + " link set lan up\n";
      script += "ip -n " + host + " addr add " + lan + ".2/24 dev eth0\nip -n " + host + " link set eth0 up\n";
      script += "ip -n " + host + " route add default via " + lan + ".1\n";
      script += "ip netns exec " + nat + " sysctl -qw net.ipv4.ip_forward=1\n";
      // A symmetric NAT gives every destination a port of its own.
      if (symmetric_a && std::string(side) == "A")
        script += "ip netns exec " + nat + ipt + " -t nat -A POSTROUTING -o wan -p udp -j MASQUERADE --random-fully\n";
      script += "ip netns exec " + nat + ipt + " -t nat -A POSTROUTING -o wan -j MASQUERADE\n";
      // Like a home router, drop what nobody asked for before it is
      // tracked: conntrack would otherwise keep the peer's first ping as a
      // flow, and the NAT would then map our own ping to that peer to
      // another port.
      script += "ip netns exec " + nat + ipt + " -A INPUT -i wan -m conntrack --ctstate NEW -j DROP\n";
      if (gateway) {
        for (auto chain : {"-t nat -N MINIUPNPD", "-t nat -I PREROUTING -i wan -j MINIUPNPD",
                           "-t nat -N MINIUPNPD-POSTROUTING", "-t nat -I POSTROUTING -o wan -j MINIUPNPD-POSTROUTING",
                           "-t filter -N MINIUPNPD", "-t filter -I FORWARD -i wan ! -o wan -j MINIUPNPD"})
          script += "ip netns exec " + nat + ipt + " " + chain + "\n";
        std::ofstream conf(dir_.file("miniupnpd.conf"));
        conf << "ext_ifname=wan\nlistening_ip=lan\nhttp_port=0\nsecure_mode=yes\nsystem_uptime=yes\n"
             << "enable_natpmp=" << (setup.gateway_a == "natpmp" ? "yes" : "no") << "\n"
             << "enable_upnp=" << (setup.gateway_a == "upnp" ? "yes" : "no") << "\n"
             << "uuid=5b3c1f8e-3a44-4d7b-9a61-0c2f6e9d4a17\n"
             << "allow 1024-65535 192.168.1.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
      }
    }
    // Counts what reaches the relay's TCP port.
    script += "ip netns exec " + ns("pub") + " iptables -w -A INPUT -p tcp --dport " + kRelayPort + " -j ACCEPT\n";
    int status = -1;
    auto out = shell("( " + script + ") 2>&1", &status);
    made_ = status == 0;
    if (!made_) error_ = out;
  }
  ~NatNet() {
    for (auto n : {"hostA", "hostB", "natA", "natB", "pub"}) shell("ip netns del " + ns(n) + " 2>/dev/null");
  }
  // Namespaces of test processes that were killed before they could
  // remove theirs.
  static void remove_leftovers() {
    std::istringstream names(shell("ip netns list"));
    std::string name, rest;
    while (names >> name && std::getline(names, rest)) {
      int pid = 0;
      if (std::sscanf(name.c_str(), "mqn%dx", &pid) == 1 && pid > 0 && kill(pid, 0) != 0 && errno == ESRCH)
        shell("ip netns del " + name);
    }
  }
  bool made() const { return made_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& error() const { return error_; }
  std::string ns(const std::string& n) const { return prefix_ + n; }
  std::string in(const std::string& n, const std::string& cmd, int* status = nullptr) const {
    return shell("ip netns exec " + ns(n) + " " + cmd + " 2>&1", status);
  }
  // Bytes that arrived at the relay's port so far.
  long relay_bytes() const {
    auto out = in("pub", "iptables -w -nvxL INPUT | awk '/dpt:" + kRelayPort + "/ {print $2}'");
    return std::atol(out.c_str());
  }

 private:
  mq::testing::TempDir dir_;
  std::string prefix_;
  bool made_ = false;
  std::string error_;
};

class NatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    int status = -1;
    shell("command -v iptables && command -v conntrack && ip netns list", &status);
    if (status != 0) GTEST_SKIP() << "ip netns, iptables or conntrack is not available";
  }

  // The namespaces, the relay, a listener behind natB and a dialler behind
  // natA that has connected to it; the dialler's first answer is left in
  // `connected`.
  // With a gateway the listener sits behind natA, whose gateway maps its
  // port, and the dialler behind natB.
  void start(const NatSetup& setup) {
    auto& net = net_.emplace(setup);
    ASSERT_TRUE(net.made()) << net.error();
    bool gateway = !setup.gateway_a.empty();
    if (gateway)
      gateway_.emplace(net.ns("natA"), std::vector<std::string>{"miniupnpd", "-d", "-f", net.file("miniupnpd.conf"),
                                                                "-P", net.file("miniupnpd.pid")});
    auto url = "http://" + kRelayIp + ":" + kRelayPort + "/";
    relay_.emplace(net.ns("pub"), std::vector<std::string>{built("platform/p2p/marrowquill-relay"), "--listen",
                                                           kRelayIp + ":" + kRelayPort});
    listener_.emplace(net.ns(gateway ? "hostA" : "hostB"),
                      std::vector<std::string>{built("tests/p2p/p2p-nat-peer"), "listen", "--relay-url", url});
    auto id = listener_->line();
    ASSERT_TRUE(id.starts_with("id ")) << id;
    dialler_.emplace(net.ns(gateway ? "hostB" : "hostA"),
                     std::vector<std::string>{built("tests/p2p/p2p-nat-peer"), "dial", "--relay-url", url,
                                              id.substr(3)});
    connected = dialler_->line();
  }
  Peer& dialler() { return *dialler_; }
  void stop() {
    dialler_.reset();
    listener_.reset();
    relay_.reset();
    gateway_.reset();
    net_.reset();
  }
  NatNet& net() { return *net_; }

  std::string connected;

 private:
  // Dropped in reverse: the peers before the relay, and all of them before
  // their namespaces.
  std::optional<NatNet> net_;
  std::optional<Peer> gateway_, relay_, listener_, dialler_;
};

TEST_F(NatTest, ConnectionMovesOffTheRelayAndBackWhenTheMappingChanges) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  auto& net = this->net();
  ASSERT_EQ(connected, "connected");
  EXPECT_EQ(dialler().ask("pump on"), "pump on");
  auto moved = dialler().ask("wait direct");
  ASSERT_TRUE(moved.starts_with("path direct ")) << moved;
  std::cout << "moved off the relay " << moved.substr(12) << " ms after the dial completed" << std::endl;
  EXPECT_EQ(dialler().ask("pump off"), "pump off");
  EXPECT_TRUE(dialler().ask("echoed").starts_with("echoed ")) << net.in("natA", "conntrack -L");

  // On the direct path the relay carries none of the data any more.
  auto before = net.relay_bytes();
  EXPECT_EQ(dialler().ask("send 4000000"), "sent 4000000");
  EXPECT_TRUE(dialler().ask("echoed").starts_with("echoed "));
  auto through_relay = net.relay_bytes() - before;
  std::cout << "the relay saw " << through_relay << " bytes while 4000000 went direct" << std::endl;
  EXPECT_LT(through_relay, 100'000);

  // natA forgets its UDP mappings and maps anew to other ports: the direct
  // path goes silent, the connection falls back to the relay, learns its
  // new public address and punches through again.
  EXPECT_EQ(dialler().ask("pump on"), "pump on");
  int status = -1;
  net.in("natA", "iptables -w -t nat -I POSTROUTING 1 -o wan -p udp -j MASQUERADE --to-ports 41000-41999", &status);
  ASSERT_EQ(status, 0);
  for (auto nat : {"natA", "natB"}) net.in(nat, "conntrack -D -p udp");
  EXPECT_TRUE(dialler().ask("wait relay").starts_with("path relay "));
  EXPECT_TRUE(dialler().ask("wait direct").starts_with("path direct "));
  EXPECT_EQ(dialler().ask("pump off"), "pump off");
  auto echoed = dialler().ask("echoed");
  EXPECT_TRUE(echoed.starts_with("echoed ")) << echoed;
}

TEST_F(NatTest, SymmetricNatStaysOnTheRelay) {
  ASSERT_NO_FATAL_FAILURE(start({.symmetric_a = true, .gateway_a = {}}));
  ASSERT_EQ(connected, "connected");
  EXPECT_EQ(dialler().ask("send 1000000"), "sent 1000000");
  // Longer than one round of punching: no pong can come through.
  EXPECT_EQ(dialler().ask("hold relay 4000"), "held");
  auto echoed = dialler().ask("echoed");
  EXPECT_EQ(echoed, "echoed 1000000");
}

}  // namespace

// Behind the symmetric NAT, a port the gateway maps is reachable from
// everywhere: the connection goes direct after all, by either protocol.
TEST_F(NatTest, PortMappedBehindASymmetricNatGoesDirect) {
  int status = -1;
  shell("command -v miniupnpd && command -v iptables-legacy", &status);
  if (status != 0) GTEST_SKIP() << "miniupnpd is not installed";
  for (std::string protocol : {"natpmp", "upnp"}) {
    SCOPED_TRACE(protocol);
    ASSERT_NO_FATAL_FAILURE(start({.symmetric_a = true, .gateway_a = protocol}));
    ASSERT_EQ(connected, "connected");
    EXPECT_TRUE(dialler().ask("wait direct").starts_with("path direct "));
    EXPECT_EQ(dialler().ask("send 1000000"), "sent 1000000");
    EXPECT_EQ(dialler().ask("echoed"), "echoed 1000000");
    EXPECT_NE(net().in("natA", "iptables-legacy -w -t nat -nL MINIUPNPD").find("udp"), std::string::npos);
    stop();
  }
}

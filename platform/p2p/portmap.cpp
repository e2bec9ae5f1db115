/*
 * Asks the local gateway to forward a UDP port and keeps the forwarding alive from a background
 * thread. Each round of that thread calls map_udp, which tries NAT-PMP and then UPnP, and reports
 * a new or lost external address through the callback. The Mapping remembers which protocol made
 * it, so unmap_udp can undo it the same way when the destructor ends the thread. The mutex guards
 * the stop flag and is released during the slow gateway calls.
 */
#include "platform/p2p/portmap.hpp"

#include <arpa/inet.h>
#include <natpmp.h>
#include <pthread.h>
#include <sys/select.h>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include "platform/base/log.hpp"

namespace mq::p2p::portmap {

namespace {

using udp = boost::asio::ip::udp;

auto logger() {
  static auto l = log::get("marrowquilld::p2p");
  return l;
}

constexpr auto kLifetime = std::chrono::seconds(3600);
constexpr auto kRetry = std::chrono::minutes(2);
// libnatpmp retries for a minute by itself; a gateway that speaks NAT-PMP
// answers within milliseconds.
constexpr auto kNatPmpWait = std::chrono::milliseconds(1500);
constexpr int kUpnpDiscoverMs = 1500;
constexpr const char* kDescription = "marrowquill";

// One request and its answer; false when no answer came in time.
bool natpmp_exchange(natpmp_t& n, natpmpresp_t& resp) {
  auto deadline = std::chrono::steady_clock::now() + kNatPmpWait;
  for (;;) {
    int r = readnatpmpresponseorretry(&n, &resp);
    if (r != NATPMP_TRYAGAIN) return r >= 0;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(n.s, &fds);
    timeval tv{};
    getnatpmprequesttimeout(&n, &tv);
    timeval cap{0, 100'000};
    // The library's own wait can outlast our deadline, so select sleeps at most 100 ms before the
    // deadline is looked at again.
    if (timercmp(&cap, &tv, <)) tv = cap;
    select(n.s + 1, &fds, nullptr, nullptr, &tv);
  }
}

Result<Mapping> map_natpmp(std::uint16_t port, std::chrono::seconds lifetime) {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0) return err("nat-pmp: no default gateway");
  natpmpresp_t resp{};
  Mapping m;
  bool ok = sendpublicaddressrequest(&n) >= 0 && natpmp_exchange(n, resp);
  // Must be copied now: the next exchange overwrites resp, whose members share storage in a union.
  in_addr public_ip = resp.pnu.publicaddress.addr;
  ok = ok && sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, port, std::uint32_t(lifetime.count())) >= 0 &&
       natpmp_exchange(n, resp);
  closenatpmp(&n);
  if (!ok) return err("nat-pmp: the gateway did not answer");
  // The gateway may grant another public port than the one asked for, so the port comes from its
  // answer.
  m.external = udp::endpoint(boost::asio::ip::address_v4(ntohl(public_ip.s_addr)), resp.pnu.newportmapping.mappedpublicport);
  m.via = "NAT-PMP";
  return m;
}

void unmap_natpmp(std::uint16_t port) {
  natpmp_t n;
  if (initnatpmp(&n, 0, 0) < 0) return;
  natpmpresp_t resp{};
  // In NAT-PMP a lifetime of 0 with public port 0 deletes the mapping. The answer is not looked
  // at, since the caller could do nothing about a failure.
  if (sendnewportmappingrequest(&n, NATPMP_PROTOCOL_UDP, port, 0, 0) >= 0) natpmp_exchange(n, resp);
  closenatpmp(&n);
}

Result<Mapping> map_upnp(std::uint16_t port, std::chrono::seconds lifetime) {
  int error = 0;
  UPNPDev* devices = upnpDiscover(kUpnpDiscoverMs, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
  if (!devices) return err("upnp: no gateway found");
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {};
  int found = UPNP_GetValidIGD(devices, &urls, &data, lan, sizeof lan);
  freeUPNPDevlist(devices);
  // A result of 1 means a connected gateway. Other nonzero results can still have filled the URLs,
  // which then need freeing.
  if (found != 1) {
    if (found) FreeUPNPUrls(&urls);
    return err("upnp: no connected internet gateway");
  }
  Mapping m;
  m.via = "UPnP IGD";
  // Copied into strings because FreeUPNPUrls releases the original; unmap_udp needs both values
  // later.
  m.control_url = urls.controlURL;
  m.service_type = data.first.servicetype;
  FreeUPNPUrls(&urls);
  char external_ip[40] = {};
  auto port_text = std::to_string(port), lease = std::to_string(lifetime.count());
  if (int r = UPNP_GetExternalIPAddress(m.control_url.c_str(), m.service_type.c_str(), external_ip); r != 0)
    return err("upnp: no external address ({})", r);
  // Asks for the same port number outside as inside, forwarded to lan, this machine's address as
  // the gateway search found it.
  if (int r = UPNP_AddPortMapping(m.control_url.c_str(), m.service_type.c_str(), port_text.c_str(),
                                  port_text.c_str(), lan, kDescription, "UDP", nullptr, lease.c_str());
      r != 0)
    return err("upnp: mapping refused ({})", r);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address_v4(external_ip, ec);
  if (ec) return err("upnp: external address {:?} is not IPv4", std::string(external_ip));
  m.external = udp::endpoint(ip, port);
  return m;
}

}  // namespace

// A gateway silent on NAT-PMP costs about 1.5 seconds, as the second request is skipped once the
// first fails. If both protocols fail, the error joins their two messages.
Result<Mapping> map_udp(std::uint16_t port, std::chrono::seconds lifetime) {
  auto pmp = map_natpmp(port, lifetime);
  if (pmp) return pmp;
  auto upnp = map_upnp(port, lifetime);
  if (upnp) return upnp;
  return err("{}; {}", pmp.error().to_string(), upnp.error().to_string());
}

void unmap_udp(const Mapping& m, std::uint16_t port) {
  if (m.via == "NAT-PMP") {
    unmap_natpmp(port);
  } else {
    auto port_text = std::to_string(port);
    UPNP_DeletePortMapping(m.control_url.c_str(), m.service_type.c_str(), port_text.c_str(), "UDP", nullptr);
  }
}

// The thread starts inside the constructor, so the callback can run, on that thread, before the
// constructor returns.
PortMapper::PortMapper(std::uint16_t port, Changed changed)
    : port_(port), changed_(std::move(changed)), thread_([this] { run(); }) {}

// Setting the flag under the lock means the thread cannot miss the wake-up between its test and
// its sleep. The join waits for a gateway call under way and for the unmapping.
PortMapper::~PortMapper() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PortMapper::run() {
  pthread_setname_np(pthread_self(), "mq-portmap");
  std::optional<Mapping> held;
  std::unique_lock lock(mu_);
  while (!stop_) {
    // Released so that the destructor can set stop_ while the gateway is being asked.
    lock.unlock();
    auto m = map_udp(port_, kLifetime);
    lock.lock();
    auto wait = kRetry;
    if (m) {
      if (!held || held->external != m->external) {
        logger()->info("port {} mapped to {}:{} by {}", port_, m->external.address().to_string(),
                       m->external.port(), m->via);
        // Runs with mu_ held, so the callback must be quick and must not destroy this PortMapper,
        // which would make the thread join itself.
        changed_(m->external);
      }
      held = *m;
      // Renews after 3600 / 2 seconds, or 30 minutes, which leaves half the lifetime in hand.
      wait = std::chrono::duration_cast<std::chrono::minutes>(kLifetime / 2);
    } else {
      logger()->debug("no port mapping: {}", m.error().to_string());
      // A loss is reported once, and clearing held makes the next success count as new even at the
      // same address.
      if (held) changed_(std::nullopt);
      held.reset();
    }
    // The predicate ends the wait at once if stop_ was set during map_udp, when the notification
    // found nobody waiting.
    cv_.wait_for(lock, wait, [&] { return stop_; });
  }
  lock.unlock();
  if (held) unmap_udp(*held, port_);
}

}  // namespace mq::p2p::portmap

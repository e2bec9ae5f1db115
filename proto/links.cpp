/*
 * Cuts hosts out of URLs by plain text search and decides whether a host is local, without
 * resolving names. url_host keeps the brackets of an IPv6 literal and is_local_host strips them,
 * so the result of one can be passed straight to the other.
 */
#include "proto/links.hpp"

#include <cctype>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace mq {

std::string web_client_base() {
  std::string base = MQ_WEB_CLIENT_URL;
  while (!base.empty() && base.back() == '#') base.pop_back();
  return base;
}

std::string default_enroll_relay() {
  std::string_view url = MQ_DEFAULT_RELAY_URL;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find('/'));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  std::string_view host = url;
  // The bracket test must come first, because an IPv6 literal has colons of its own.
  if (!url.empty() && url.front() == '[') {
    host = url.substr(0, url.find(']') + 1);
  } else if (auto colon = url.find(':'); colon != std::string_view::npos) {
    host = url.substr(0, colon);
  }
  return fmt::format("{}:2222", host);
}

std::string_view url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return url.substr(0, url.find(']') + 1);
  return url.substr(0, url.find(':'));
}

bool is_local_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  std::string lower(host);
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  // An empty host counts as local, so a URL without one is too.
  if (lower.empty() || lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  // With an error code, a name that is no address literal does not throw; it yields false below.
  auto address = boost::asio::ip::make_address(lower, ec);
  return !ec && (address.is_loopback() || address.is_unspecified());
}

}  // namespace mq

// Which hosts a web link may name: URL parsing down to the host, and the
// hosts any local user could listen on.
#include "daemon/web_link.hpp"

#include <cctype>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace mq::daemon {

namespace asio = boost::asio;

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
  if (lower.empty() || lower == "localhost" || lower.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(lower, ec);
  return !ec && (address.is_loopback() || address.is_unspecified());
}

}  // namespace mq::daemon

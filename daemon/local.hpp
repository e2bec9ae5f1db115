#pragma once
// The web client's static files over plain HTTP/1.1, for browsers that load
// the client straight from the daemon: one request per connection, whole
// files, client-side routes answered with the index page.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mq::daemon {

// A request is read up to the end of its header or this many bytes, within
// the time limit, so a slow or silent client cannot hold its task.
inline constexpr std::size_t kWebRequestMaxBytes = 8192;
inline constexpr std::chrono::seconds kWebRequestLimit{10};
// After the answer, unread input is read away for at most this long and
// this much before the connection closes.
inline constexpr std::chrono::seconds kWebLingerLimit{1};
inline constexpr std::size_t kWebLingerBytes = 65'536;
inline constexpr std::string_view kWebBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";

// The `--web-dir` path, or "web/dist".
std::filesystem::path default_web_dir(const std::optional<std::filesystem::path>& web_dir);
std::string_view content_type_for(std::string_view relative_path);

// Listens on `address` (host and port) and serves `web_dir` until the
// daemon ends; a failed bind is logged and ends only this task. Files are
// read on `blocking`.
boost::asio::awaitable<void> serve_web_client(std::string address, std::filesystem::path web_dir,
                                              boost::asio::any_io_executor blocking);
boost::asio::awaitable<void> serve_web_request(boost::asio::ip::tcp::socket stream, std::filesystem::path web_dir,
                                               boost::asio::any_io_executor blocking);

}  // namespace mq::daemon

#pragma once
// The web client's static files over plain HTTP/1.1, for browsers that load
// the client straight from the daemon: one request per connection, whole
// files sent in pieces, client-side routes answered with the index page.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/base/error.hpp"

namespace mq::daemon {

// A request is read up to the end of its header or this many bytes, within
// the time limit, so a slow or silent client cannot hold its task.
inline constexpr std::size_t kWebRequestMaxBytes = 8192;
inline constexpr std::chrono::seconds kWebRequestLimit{10};
// After the answer, unread input is read away for at most this long and
// this much before the connection closes.
inline constexpr std::chrono::seconds kWebLingerLimit{1};
inline constexpr std::size_t kWebLingerBytes = 65'536;
// Files go out in pieces of this size through one buffer per connection, so
// that a client that reads slowly holds one piece, not the file.
inline constexpr std::size_t kWebPieceBytes = 65'536;
// The write deadline: a piece (or the header) the client has not taken
// within this time ends the connection.
inline constexpr std::chrono::seconds kWebWriteLimit{10};
// Connections served at once; further clients wait in the listen backlog
// until one ends.
inline constexpr std::size_t kWebMaxConnections = 128;
// After a failed accept (out of descriptors, say) the listener waits this
// long before it accepts again.
inline constexpr std::chrono::milliseconds kWebAcceptPause{200};
inline constexpr std::string_view kWebBadRequest = "HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n";

// The `--web-dir` path, or "web/dist".
std::filesystem::path default_web_dir(const std::optional<std::filesystem::path>& web_dir);
// The page served there reads the ticket of the banner's link, so it must be
// the user's own. Refuses a directory owned by anyone but this user or
// root, or writable by group or others, or reached through a directory or a
// symbolic link that someone else controls; a directory that does not
// exist yet is refused when someone else could make it. The error names
// the path at fault.
Status check_web_dir(const std::filesystem::path& dir);

// Fails unless `dir` holds a web client to serve (its index.html, which
// every page the client does not have falls back to): a link to a server
// that answers only 404 would be no use to anyone.
Status check_web_client(const std::filesystem::path& dir);
std::string_view content_type_for(std::string_view relative_path);

// Listens on `address` (host and port); a failure is logged (it never ends
// the daemon).
Result<boost::asio::ip::tcp::acceptor> bind_web_listener(boost::asio::any_io_executor ex,
                                                         const std::string& address);
// Serves `web_dir` on the listener bound to `address` until the daemon
// ends. Files are read on `blocking`.
boost::asio::awaitable<void> serve_web_client(boost::asio::ip::tcp::acceptor listener, std::string address,
                                              std::filesystem::path web_dir, boost::asio::any_io_executor blocking);
boost::asio::awaitable<void> serve_web_request(boost::asio::ip::tcp::socket stream, std::filesystem::path web_dir,
                                               boost::asio::any_io_executor blocking);

}  // namespace mq::daemon

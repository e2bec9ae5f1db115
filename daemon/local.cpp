/*
 * Answers browsers' HTTP requests with files from one directory. An accept loop starts a coroutine
 * for each accepted connection; that coroutine reads the request header against a timer, reduces
 * the first line to a path below the directory and waits for the file, which is read on a separate
 * executor so that disk reads do not hold up the network side. It then writes a single answer and
 * drains the socket before closing.
 */
#include "daemon/local.hpp"

#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/base/log.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

const std::shared_ptr<spdlog::logger>& llog() {
  static const auto logger = log::get("marrowquilld::local");
  return logger;
}

constexpr std::string_view kIndexType = "text/html; charset=utf-8";

// Host and port of an address text; the host may be a bracketed IPv6
// address.
std::pair<std::string, std::string> split_address(const std::string& address) {
  // The last colon splits, since an IPv6 host has colons of its own: "[::1]:8080" gives "::1" and
  // "8080". Without a colon the port stays empty.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, ""};
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, address.substr(colon + 1)};
}

// Tries the resolved addresses in order and returns the first that listens. A failed attempt
// closes its acceptor at the end of the iteration, and ec keeps the error of the last one, which
// the caller gets when none succeeds.
Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& address) {
  auto [host, port] = split_address(address);
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  if (ec) return Error(ec.message());
  if (found.empty()) return Error("could not resolve to any address");
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    acceptor.open(entry.endpoint().protocol(), ec);
    if (ec) continue;
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(entry.endpoint(), ec);
    if (ec) continue;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return Error(ec.message());
}

// The bytes of the request up to the end of its header, the size limit or
// the end of the stream; nothing after a read error.
awaitable<std::optional<std::string>> read_request(tcp::socket& stream) {
  std::string got;
  char buf[kWebRequestMaxBytes];
  // The whole text is searched again after each read, so a blank line split between two reads is
  // still found. Reads are capped by what is left of the limit: with 8000 bytes held, at most 192
  // more are taken.
  while (got.size() < kWebRequestMaxBytes && got.find("\r\n\r\n") == std::string::npos &&
         got.find("\n\n") == std::string::npos) {
    boost::system::error_code ec;
    std::size_t n = co_await stream.async_read_some(asio::buffer(buf, kWebRequestMaxBytes - got.size()),
                                                    asio::redirect_error(use_awaitable, ec));
    got.append(buf, n);
    if (ec == asio::error::eof) break;
    if (ec) co_return std::nullopt;
  }
  co_return got;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::error_code ec;
  // A directory can be opened as a stream on Linux, so it is turned away here; the error_code form
  // makes a missing path give false instead of throwing.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

struct Answer {
  std::string status = "404 Not Found";
  std::string content_type = "text/plain";
  std::string body = "not found";
};

// What a relative path is answered with; runs on the blocking pool.
Answer answer_for(const fs::path& web_dir, const std::string& relative) {
  auto slash = relative.rfind('/');
  std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  // A last part without a dot is taken for a client-side route: a missing "sessions/12" gets the
  // index page, while a missing "app.js" or "dl/tool" stays a 404, so that a script or download is
  // not answered with HTML.
  bool fallback = last.find('.') == std::string::npos && !relative.starts_with("dl/");
  if (auto file = read_whole_file(web_dir / relative))
    return Answer{"200 OK", std::string(content_type_for(relative)), std::move(*file)};
  if (fallback)
    if (auto index = read_whole_file(web_dir / "index.html"))
      return Answer{"200 OK", std::string(kIndexType), std::move(*index)};
  return Answer{};
}

awaitable<Answer> answer_on(asio::any_io_executor blocking, fs::path web_dir, std::string relative) {
  auto [tx, rx] = async::oneshot<Answer>();
  asio::post(blocking, [web_dir = std::move(web_dir), relative = std::move(relative), tx = std::move(tx)]() mutable {
    (void)tx.send(answer_for(web_dir, relative));
  });
  auto got = co_await rx.recv();
  // No value arrives if the job is dropped before it sends; the client then gets the default
  // answer, a 404.
  co_return got ? std::move(*got) : Answer{};
}

// The pieces are views into the caller's text, which has to outlive them. A run of blanks counts
// as one separator.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

awaitable<void> write_all(tcp::socket& stream, std::string_view bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::redirect_error(use_awaitable, ec));
}

// Ends the answer, then reads away what the client still sends for a moment:
// closing with unread input would reset the connection and could destroy
// the answer before the client has read it.
awaitable<void> close_gently(tcp::socket& stream) {
  boost::system::error_code ec;
  // Only the sending side ends, so the client sees the end of the answer while its own bytes can
  // still be read.
  stream.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  asio::steady_timer limit(co_await asio::this_coro::executor, kWebLingerLimit);
  auto drain = [](tcp::socket& s) -> awaitable<void> {
    char buf[4096];
    for (std::size_t total = 0; total < kWebLingerBytes;) {
      boost::system::error_code e;
      total += co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, e));
      if (e) co_return;
    }
  };
  (void)co_await async::select(drain(stream), limit.async_wait(use_awaitable));
}

}  // namespace

fs::path default_web_dir(const std::optional<fs::path>& web_dir) { return web_dir ? *web_dir : fs::path("web/dist"); }

std::string_view content_type_for(std::string_view relative_path) {
  auto dot = relative_path.rfind('.');
  // The last dot of the whole path counts, and case matters: "a.b/c" has the extension "b/c" and
  // "X.PNG" has "PNG", so both fall to application/octet-stream.
  std::string_view ext = dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1);
  if (ext == "html") return kIndexType;
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

awaitable<void> serve_web_request(tcp::socket stream, fs::path web_dir, asio::any_io_executor blocking) {
  // The timer covers only the reading of the request; a timeout or a read error ends the
  // connection without an answer.
  asio::steady_timer limit(co_await asio::this_coro::executor, kWebRequestLimit);
  auto won = co_await async::select(read_request(stream), limit.async_wait(use_awaitable));
  if (won.index() == 1) co_return;
  auto& request = std::get<0>(won);
  if (!request) co_return;

  // The line, its parts and the target are views into the string held by won, which lives until
  // this coroutine ends.
  std::string_view text = *request;
  std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto parts = words(line);
  bool head = !parts.empty() && parts[0] == "HEAD";
  // For "GET /assets/app.js?v=2 HTTP/1.1" the second word is the target; the query and the slash
  // are cut off and "assets/app.js" is left. A line with fewer than two words asks for "/", and a
  // method other than HEAD is answered like GET.
  std::string_view target = parts.size() >= 2 ? parts[1] : std::string_view("/");
  target = target.substr(0, std::min(target.find('?'), target.size()));
  target = target.substr(0, std::min(target.find('#'), target.size()));
  while (target.starts_with('/')) target.remove_prefix(1);
  // The leading slashes had to go: web_dir joined with an absolute path would be that absolute
  // path alone.
  std::string relative = target.empty() ? std::string("index.html") : std::string(target);

  if (relative.find("..") != std::string::npos) {
    co_await write_all(stream, kWebBadRequest);
    co_await close_gently(stream);
    co_return;
  }
  Answer a = co_await answer_on(blocking, web_dir, relative);
  // A 404 under assets/ stays no-cache, so a file added later is not hidden behind a miss kept for
  // a year.
  bool immutable = a.status == "200 OK" && relative.starts_with("assets/");
  std::string header = fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: {}\r\ncontent-length: {}\r\ncache-control: {}\r\nconnection: close\r\n\r\n",
      a.status, a.content_type, a.body.size(), immutable ? "public, max-age=31536000, immutable" : "no-cache");
  // A HEAD request gets the header alone: it describes the body it would
  // have had.
  if (!head) header += a.body;
  co_await write_all(stream, header);
  co_await close_gently(stream);
}

awaitable<void> serve_web_client(std::string address, fs::path web_dir, asio::any_io_executor blocking) {
  auto ex = co_await asio::this_coro::executor;
  auto listener = bind_listener(ex, address);
  if (!listener) {
    llog()->warn("web server bind {}: {}", address, listener.error().to_string());
    co_return;
  }
  llog()->info("serving web client from {} at http://{}/", web_dir.string(), address);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket stream = co_await listener->async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) continue;
    // Detached, so a slow client does not delay the next accept; the coroutine owns its socket and
    // its copy of web_dir.
    asio::co_spawn(ex, serve_web_request(std::move(stream), web_dir, blocking), asio::detached);
  }
}

}  // namespace mq::daemon

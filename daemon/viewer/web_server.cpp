// The web-client server: static files over HTTP/1.1 within time and size
// limits, a bounded number of connections at once, and the check that the
// served directory is the user's own.
#include "daemon/viewer/web_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/core/fdutil.hpp"
#include "daemon/core/heap.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/cloexec.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/async/watch.hpp"
#include "platform/base/log.hpp"

namespace mq::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

namespace {

// The target the web server has always logged under: users filter on it.
const std::shared_ptr<spdlog::logger>& llog() {
  static const auto logger = log::get("marrowquilld::local");
  return logger;
}

constexpr std::string_view kIndexType = "text/html; charset=utf-8";

// Host and port of an address text; the host may be a bracketed IPv6
// address. A text without a port is refused: the resolver would take it for
// port 0 and bind a random one.
Result<std::pair<std::string, std::string>> split_address(const std::string& address) {
  std::string host, port;
  if (address.starts_with('[')) {
    auto close = address.find(']');
    if (close == std::string::npos) return Error("an unclosed bracket in the address");
    host = address.substr(1, close - 1);
    if (close + 1 < address.size() && address[close + 1] == ':') port = address.substr(close + 2);
  } else if (auto colon = address.rfind(':'); colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (port.empty()) return Error("the address has no port");
  return std::pair{std::move(host), std::move(port)};
}

Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& address) {
  auto split = split_address(address);
  if (!split) return std::move(split).error();
  auto& [host, port] = *split;
  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto found = resolver.resolve(host, port, ec);
  if (ec) return Error(ec.message());
  if (found.empty()) return Error("could not resolve to any address");
  for (const auto& entry : found) {
    tcp::acceptor acceptor(ex);
    async::open_cloexec(acceptor, entry.endpoint().protocol(), ec);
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

// An open regular file and its size; nothing when the path is no readable
// regular file.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
};

std::optional<OpenFile> open_regular_file(const fs::path& path) {
  // Without waiting for a writer, should the name be a FIFO.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return OpenFile{std::move(fd), std::uint64_t(st.st_size)};
}

// What a request is answered with: a fixed body, or a file that is sent in
// pieces.
struct Answer {
  std::string status = "404 Not Found";
  std::string content_type = "text/plain";
  std::string body = "not found";
  std::optional<OpenFile> file;

  std::uint64_t length() const { return file ? file->size : body.size(); }
};

// What a relative path is answered with; runs on the blocking pool.
Answer answer_for(const fs::path& web_dir, const std::string& relative) {
  auto slash = relative.rfind('/');
  std::string last = slash == std::string::npos ? relative : relative.substr(slash + 1);
  bool fallback = last.find('.') == std::string::npos && !relative.starts_with("dl/");
  if (auto file = open_regular_file(web_dir / relative))
    return Answer{"200 OK", std::string(content_type_for(relative)), {}, std::move(*file)};
  if (fallback)
    if (auto index = open_regular_file(web_dir / "index.html"))
      return Answer{"200 OK", std::string(kIndexType), {}, std::move(*index)};
  return Answer{};
}

// Runs `job` on the blocking pool and waits for its result (a default one
// when the pool dropped the job). Callers pass named jobs: GCC 12 destroys
// some temporaries of a co_await expression twice.
template <typename T, typename Job>
awaitable<T> on_pool(asio::any_io_executor blocking, Job job) {
  auto got = co_await async::run_blocking(std::move(blocking), std::move(job));
  co_return got ? std::move(*got) : T{};
}

// The file of an answer and the one buffer its pieces pass through. Shared
// with the read on the blocking pool, which may outlive the connection.
struct FilePieces {
  OpenFile file;
  std::vector<uint8_t> buffer;
  std::uint64_t offset = 0;
};

// The next piece of the file (empty at its end or after a read error).
awaitable<std::span<const uint8_t>> next_piece(asio::any_io_executor blocking, std::shared_ptr<FilePieces> pieces) {
  if (pieces->buffer.empty()) pieces->buffer.resize(kWebPieceBytes);
  auto read = [pieces]() -> std::size_t {
    auto want = std::min<std::uint64_t>(pieces->buffer.size(), pieces->file.size - pieces->offset);
    ssize_t got = ::pread(pieces->file.fd.get(), pieces->buffer.data(), want, off_t(pieces->offset));
    return got > 0 ? std::size_t(got) : 0;
  };
  std::size_t n = co_await on_pool<std::size_t>(blocking, std::move(read));
  pieces->offset += n;
  co_return std::span<const uint8_t>(pieces->buffer.data(), n);
}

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

// Writes all of `bytes` unless the client takes longer than the write
// deadline; false when the connection is to end.
awaitable<bool> write_within_limit(tcp::socket& stream, std::span<const uint8_t> bytes) {
  auto write = [](tcp::socket& s, std::span<const uint8_t> b) -> awaitable<bool> {
    boost::system::error_code ec;
    co_await asio::async_write(s, asio::buffer(b.data(), b.size()), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  };
  constexpr size_t kWritten = 0;
  auto won = co_await async::select(write(stream, bytes), async::sleep_for(kWebWriteLimit));
  co_return won.index() == kWritten && std::get<kWritten>(won);
}

awaitable<bool> write_within_limit(tcp::socket& stream, std::string_view text) {
  co_return co_await write_within_limit(stream,
                                        std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Ends the answer, then reads away what the client still sends for a moment:
// closing with unread input would reset the connection and could destroy
// the answer before the client has read it.
awaitable<void> close_gently(tcp::socket& stream) {
  boost::system::error_code ec;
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

Status check_web_dir(const fs::path& dir) {
  const uid_t me = ::geteuid();
  auto look = [](const fs::path& at, struct stat& st) -> Status {
    if (::lstat(at.c_str(), &st) != 0) return Error::from_errno("checking " + at.string());
    return ok();
  };
  auto owned = [&](const fs::path& at, const struct stat& st) -> Status {
    if (st.st_uid == me || st.st_uid == 0) return ok();
    return err("bad owner for {}: it belongs to uid {}, not to this user (uid {}) or root", at.string(), st.st_uid,
               me);
  };
  auto others_write = [](const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; };
  auto mode = [](const struct stat& st) { return st.st_mode & 07777; };

  std::error_code ec;
  const fs::path full = dir.is_absolute() ? dir : fs::current_path(ec) / dir;
  if (ec) return Error(ec.message()).context("resolving " + dir.string());
  // The directory reached so far by its real path, whose every ancestor
  // was checked on the way, and the names still to walk: a symbolic link
  // puts its target's names in front.
  const fs::path walked = full.relative_path();
  std::deque<fs::path> names(walked.begin(), walked.end());
  fs::path at = "/";
  struct stat here {};
  MQ_TRY(look(at, here));
  MQ_TRY(owned(at, here));
  // As many symbolic links as the kernel follows for one path; past them
  // the check fails ("too many symbolic links"), which also ends a loop.
  constexpr int kMaxLinks = 40;
  for (int links = 0; !names.empty();) {
    fs::path name = std::move(names.front());
    names.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      at = at.parent_path();
      MQ_TRY(look(at, here));
      continue;
    }
    // Others may replace or plant the entries of a directory they can write
    // to, unless its sticky bit keeps them to their own.
    const bool open_to_others = others_write(here);
    const fs::path next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT) return Error::from_errno("checking " + next.string());
      if (open_to_others)
        return err("bad permissions for {}: mode {:04o} lets group or others make {}", at.string(), mode(here),
                   next.string());
      return ok();  // nobody else can make it
    }
    MQ_TRY(owned(next, st));
    if (open_to_others && !(here.st_mode & S_ISVTX))
      return err("bad permissions for {}: mode {:04o} lets group or others replace {}", at.string(), mode(here),
                 next.string());
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return err("checking {}: too many symbolic links", full.string());
      fs::path target = fs::read_symlink(next, ec);
      if (ec) return Error(ec.message()).context("reading " + next.string());
      const fs::path inner = target.relative_path();
      names.insert(names.begin(), inner.begin(), inner.end());
      if (target.is_absolute()) at = "/";
      MQ_TRY(look(at, here));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return err("{} is not a directory", next.string());
    at = next;
    here = st;
  }
  if (others_write(here))
    return err("bad permissions for {}: mode {:04o} lets group or others write to it", at.string(), mode(here));
  return ok();
}

Status check_web_client(const fs::path& dir) {
  if (open_regular_file(dir / "index.html")) return ok();
  return err("no web client in {} (it has no index.html; build the web client there or name its directory with "
             "--web-dir)",
             dir.string());
}

std::string_view content_type_for(std::string_view relative_path) {
  auto dot = relative_path.rfind('.');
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

namespace {

// True when the target holds a NUL byte, raw or percent-encoded: the file
// opened would be named by the text before it, and the content type by the
// text after it.
bool holds_nul(std::string_view target) {
  return target.find('\0') != std::string_view::npos || target.find("%00") != std::string_view::npos;
}

}  // namespace

awaitable<void> serve_web_request(tcp::socket stream, fs::path web_dir, asio::any_io_executor blocking) {
  asio::steady_timer limit(co_await asio::this_coro::executor, kWebRequestLimit);
  constexpr size_t kRequest = 0, kTimedOut = 1;
  auto won = co_await async::select(read_request(stream), limit.async_wait(use_awaitable));
  if (won.index() == kTimedOut) co_return;
  auto& request = std::get<kRequest>(won);
  if (!request) co_return;

  std::string_view text = *request;
  std::string_view line = text.substr(0, std::min(text.find('\n'), text.size()));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto parts = words(line);
  bool head = !parts.empty() && parts[0] == "HEAD";
  std::string_view target = parts.size() >= 2 ? parts[1] : std::string_view("/");
  bool bad = holds_nul(target);
  target = target.substr(0, std::min(target.find('?'), target.size()));
  target = target.substr(0, std::min(target.find('#'), target.size()));
  while (target.starts_with('/')) target.remove_prefix(1);
  std::string relative = target.empty() ? std::string("index.html") : std::string(target);
  request.reset();  // the request is not needed while the answer goes out

  if (bad || relative.find("..") != std::string::npos) {
    if (co_await write_within_limit(stream, kWebBadRequest)) co_await close_gently(stream);
    co_return;
  }
  auto answer = [web_dir = std::move(web_dir), relative]() { return answer_for(web_dir, relative); };
  Answer a = co_await on_pool<Answer>(blocking, std::move(answer));
  bool immutable = a.status == "200 OK" && relative.starts_with("assets/");
  std::string header = fmt::format(
      "HTTP/1.1 {}\r\ncontent-type: {}\r\ncontent-length: {}\r\ncache-control: {}\r\nconnection: close\r\n\r\n",
      a.status, a.content_type, a.length(), immutable ? "public, max-age=31536000, immutable" : "no-cache");
  // A HEAD request gets the header alone: it describes the body it would
  // have had.
  if (!head && !a.file) header += a.body;
  if (!co_await write_within_limit(stream, header)) co_return;
  if (!head && a.file) {
    auto pieces = std::make_shared<FilePieces>(FilePieces{std::move(*a.file), {}, 0});
    while (pieces->offset < pieces->file.size) {
      auto piece = co_await next_piece(blocking, pieces);
      // A file that shrank while it was sent: the length was promised, so
      // the connection ends short.
      if (piece.empty()) co_return;
      if (!co_await write_within_limit(stream, piece)) co_return;
    }
  }
  co_await close_gently(stream);
}

namespace {

// The listener's part of a connection's slot: given back when the
// connection's task ends, however it ends.
class WebSlot {
 public:
  explicit WebSlot(std::shared_ptr<async::WatchSender<std::size_t>> live) : live_(std::move(live)) {
    live_->modify([](std::size_t& n) { ++n; });
  }
  WebSlot(WebSlot&& other) noexcept = default;
  WebSlot& operator=(WebSlot&&) = delete;
  ~WebSlot() {
    if (live_) live_->modify([](std::size_t& n) { --n; });
  }

 private:
  std::shared_ptr<async::WatchSender<std::size_t>> live_;
};

awaitable<void> serve_in_slot(WebSlot slot, tcp::socket stream, fs::path web_dir, asio::any_io_executor blocking) {
  co_await serve_web_request(std::move(stream), std::move(web_dir), std::move(blocking));
  (void)slot;
  trim_heap_soon(co_await asio::this_coro::executor);
}

}  // namespace

Result<tcp::acceptor> bind_web_listener(asio::any_io_executor ex, const std::string& address) {
  auto listener = bind_listener(ex, address);
  if (!listener) llog()->warn("web server bind {}: {}", address, listener.error().to_string());
  return listener;
}

awaitable<void> serve_web_client(tcp::acceptor listener, std::string address, fs::path web_dir,
                                 asio::any_io_executor blocking) {
  auto ex = co_await asio::this_coro::executor;
  llog()->info("serving web client from {} at http://{}/", web_dir.string(), address);
  auto [live_tx, live] = async::watch<std::size_t>(0);
  auto slots = std::make_shared<async::WatchSender<std::size_t>>(std::move(live_tx));
  for (;;) {
    // At the bound, further clients wait in the listen backlog until a
    // connection ends.
    for (;;) {
      live.mark_seen();
      if (live.get() < kWebMaxConnections) break;
      (void)co_await live.changed();
    }
    boost::system::error_code ec;
    tcp::socket stream(ex);
    ec = co_await async::accept_cloexec(listener, stream);
    if (ec && !listener.is_open()) co_return;
    if (ec) {
      // Out of descriptors, say: accepting again at once would only spin.
      llog()->warn("web accept: {}", ec.message());
      co_await async::sleep_for(kWebAcceptPause);
      continue;
    }
    async::spawn(ex, "serve_in_slot", serve_in_slot(WebSlot(slots), std::move(stream), web_dir, blocking));
  }
}

}  // namespace mq::daemon

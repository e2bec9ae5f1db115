/*
 * Gives a blocking caller a framed connection to the daemon, over its Unix socket or as a
 * peer-to-peer endpoint. Requests become frames that go out through write_bytes; incoming bytes
 * pass from read_some through the frame decoder and come out as replies or stream frames. On the
 * peer-to-peer side one thread per connection runs the coroutines, and a pump task fills an Inbox
 * that the caller waits on under its mutex. Streams accepted from such a connection borrow its
 * context, so the connection must outlive them.
 */
#include "tools/viewer_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <capnp/any.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "proto/hex.hpp"
#include "proto/ticket.hpp"

namespace mq::viewer {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Writes the low byte first, as Cap'n Proto lays out its data: 0x1234 becomes 34 12. `at` counts
// bytes, and the caller must know that the section reaches at least to at + 1.
void put_u16(kj::ArrayPtr<kj::byte> data, size_t at, uint16_t v) {
  data[at] = kj::byte(v & 0xff);
  data[at + 1] = kj::byte(v >> 8);
}

// Both transports report a passed deadline through this one error, so its text is the same for
// either.
Error timed_out() { return Error(std::string(kTimedOut)); }

// ---------------------------------------------------------- control socket

class SocketConnection : public Connection {
 public:
  // Takes over the descriptor, which the destructor closes; the caller must not close it as well.
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { ::close(fd_); }

  // Closes the sending half only: the daemon sees the end of the input, while replies can still be
  // read.
  void finish() override { ::shutdown(fd_, SHUT_WR); }

 protected:
  // A stream socket may take only part of the bytes, so the loop goes on from `done` until all are
  // out. MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end
  // the process.
  Status write_bytes(std::span<const uint8_t> bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error::from_errno("writing to the control socket");
      done += size_t(n);
    }
    return ok();
  }

  // Returns 0 for the end of the stream and an error for a passed deadline, so a caller can tell
  // the two apart.
  Result<size_t> read_some(std::span<uint8_t> buf, Clock::time_point deadline) override {
    for (;;) {
      // Checked before polling and cut to whole milliseconds, so with less than 1 ms left the call
      // times out without looking at the socket.
      auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return timed_out();
      pollfd p{fd_, POLLIN, 0};
      // Waits in slices of at most a second, which also keeps the value within an int. With 2500
      // ms left and nothing arriving, the slices are about 1000, 1000 and 500 ms.
      int r = ::poll(&p, 1, int(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return Error::from_errno("waiting on the control socket");
      // 0 means that a slice ran out and a negative value that a signal interrupted it; both go
      // back to check the deadline.
      if (r <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      // A daemon that drops the connection with unread input resets it: for
      // the viewer that is the end of the stream all the same.
      if (n < 0 && errno == ECONNRESET) return size_t(0);
      if (n < 0) return Error::from_errno("reading the control socket");
      return size_t(n);
    }
  }

 private:
  int fd_;
};

// ------------------------------------------------------- peer-to-peer side

// What the endpoint's tasks hand to the blocking caller.
struct Inbox {
  // Guards all the fields below. `ended` and `closed` are set by two separate tasks, so neither
  // says anything about the other, and each change is followed by a notify.
  std::mutex mu;
  std::condition_variable cv;
  Bytes data;
  bool ended = false;
  std::optional<p2p::CloseInfo> closed;
};

// Runs on the context's thread for as long as the stream lasts. Holding the inbox by shared_ptr
// keeps it valid for the task even when the connection object that made it is gone. It reads on
// whether or not the caller does, so a slow caller does not hold the stream back.
p2p::Task<void> pump(p2p::RecvStream recv, std::shared_ptr<Inbox> inbox) {
  std::array<std::byte, 65536> buf;
  for (;;) {
    auto n = co_await recv.read(buf);
    // Taken only after the read has completed: held across the co_await, it would shut the caller
    // out of the inbox for as long as no data came.
    std::lock_guard lock(inbox->mu);
    if (!n || *n == 0) {
      inbox->ended = true;
      inbox->cv.notify_all();
      co_return;
    }
    auto* p = reinterpret_cast<const uint8_t*>(buf.data());
    inbox->data.insert(inbox->data.end(), p, p + *n);
    inbox->cv.notify_all();
  }
}

p2p::Task<void> watch_close(p2p::Connection conn, std::shared_ptr<Inbox> inbox) {
  auto info = co_await conn.closed();
  std::lock_guard lock(inbox->mu);
  inbox->closed = info;
  inbox->cv.notify_all();
}

class EndpointConnection;

// A further stream of an endpoint connection, read and written through its
// connection's context.
class EndpointStream : public Connection {
 public:
  EndpointStream(EndpointConnection& owner, p2p::BiStream stream);
  void finish() override;

 protected:
  Status write_bytes(std::span<const uint8_t> bytes) override;
  Result<size_t> read_some(std::span<uint8_t> buf, Clock::time_point deadline) override;

 private:
  // A plain reference: finish, write_bytes and the pump all need the owner's context, so a stream
  // must be destroyed before its connection.
  EndpointConnection& owner_;
  p2p::BiStream stream_;
  // Each stream has an inbox of its own, so its bytes never mix with those of the control stream.
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
};

// Buffered bytes are handed out before the end is reported, so nothing that arrived before the
// close is lost. With 100,000 bytes waiting and a buffer of 65,536, the first call returns 65,536,
// the second 34,464, and only a later one returns 0.
Result<size_t> read_inbox(Inbox& inbox, std::span<uint8_t> buf, Clock::time_point deadline) {
  std::unique_lock lock(inbox.mu);
  // The condition is tested before the clock, so data already here is returned even when the
  // deadline has passed. The socket side differs: it checks the deadline first.
  if (!inbox.cv.wait_until(lock, deadline, [&] { return !inbox.data.empty() || inbox.ended; })) return timed_out();
  if (!inbox.data.empty()) {
    size_t n = std::min(buf.size(), inbox.data.size());
    std::memcpy(buf.data(), inbox.data.data(), n);
    inbox.data.erase(inbox.data.begin(), inbox.data.begin() + ptrdiff_t(n));
    return n;
  }
  // A read error here is the daemon closing the connection after its last
  // reply: for the viewer that is the end of the stream.
  return size_t(0);
}

// The bytes are taken by value so that they live in the coroutine's frame while the write is
// suspended.
p2p::Task<Status> write_stream(p2p::SendStream s, Bytes b) { co_return co_await s.write(std::as_bytes(std::span(b))); }
p2p::Task<Status> finish_stream(p2p::SendStream s) { co_return co_await s.finish(); }

// Contexts of closed connections that an endpoint thread may still touch.
std::vector<std::unique_ptr<asio::io_context>>& retired_contexts() {
  // Allocated and never freed on purpose: a static vector would be destroyed at exit, and its
  // contexts with it, while an endpoint thread might still be using one.
  static auto* contexts = new std::vector<std::unique_ptr<asio::io_context>>();
  return *contexts;
}

class EndpointConnection : public Connection {
 public:
  friend class EndpointStream;
  // The work guard comes before the thread, since run() would return at once on a context with
  // nothing to do.
  EndpointConnection() : work_(asio::make_work_guard(*io_)), thread_([this] { io_->run(); }) {}

  // The order matters. Closing the endpoint goes through run, so the context's thread must still
  // be working then; the handles are dropped next, and only after that is the context stopped and
  // the thread joined. Each member is tested because a dial that failed halfway leaves the later
  // ones empty.
  ~EndpointConnection() override {
    if (conn_) conn_->close(0, "bye");
    if (endpoint_) run(endpoint_->close(Millis(0)), 5s);
    conn_.reset();
    stream_.reset();
    endpoint_.reset();
    work_.reset();
    // A pump or watch_close task may still be suspended, and its pending work would keep run()
    // from returning; stop ends it regardless, so that the join below does not hang.
    io_->stop();
    thread_.join();
    // The endpoint's own thread may still be finishing a task that holds
    // work on this context; it must not be destroyed under it. Such a
    // context is kept until the process ends.
    if (!p2p::wait_for_endpoint_threads(std::chrono::milliseconds(0))) retired_contexts().push_back(std::move(io_));
  }

  // Binds, connects and opens the control stream, storing each result as soon as it exists so that
  // the destructor can clean up after a failure at any step. `limit` applies to each of the three
  // steps on its own: with 10 s, they may take up to 30 s together.
  Status dial(const ConnectTicket& ticket, Millis limit) {
    ticket_token_ = ticket.token;
    p2p::EndpointAddr addr;
    addr.id.bytes = ticket.endpoint_id;
    addr.relay_urls.assign(ticket.relay_urls.begin(), ticket.relay_urls.end());
    for (const auto& d : ticket.direct_addresses) {
      // An IPv6 address uses the whole array, an IPv4 address only its first four bytes.
      asio::ip::address ip;
      if (d.v6)
        ip = asio::ip::address_v6(d.addr);
      else
        ip = asio::ip::address_v4({d.addr[0], d.addr[1], d.addr[2], d.addr[3]});
      addr.direct_addresses.emplace_back(ip, d.port);
    }
    p2p::BindOptions opts;
    // A new key for each dial, so the daemon sees a different endpoint id every time, and two
    // viewers in one process do not share one.
    opts.secret = p2p::SecretKey::generate();
    opts.alpns = {"marrowquill/0"};
    // The viewer binds to the ticket's relays. A ticket that names none gives a list that is set
    // but empty, not an unset one.
    opts.relay_urls = addr.relay_urls;
    opts.dial_timeout = std::chrono::duration_cast<Millis>(limit);
    auto ep = run(p2p::Endpoint::bind(std::move(opts)), limit);
    if (!ep) return std::move(ep).error().context("binding the viewer's endpoint");
    endpoint_ = std::move(*ep);
    auto conn = run(endpoint_->connect(addr, "marrowquill/0"), limit);
    if (!conn) return std::move(conn).error().context("dialling " + addr.id.to_hex());
    conn_ = std::move(*conn);
    auto stream = run(conn_->open_bi(), limit);
    if (!stream) return std::move(stream).error().context("opening the control stream");
    stream_ = std::move(*stream);
    // Both tasks start only now because they need the stream and the connection. They are
    // detached, so their results reach the caller through the inbox alone.
    asio::co_spawn(*io_, pump(stream_->recv, inbox_), asio::detached);
    asio::co_spawn(*io_, watch_close(*conn_, inbox_), asio::detached);
    return ok();
  }

  void finish() override {
    if (stream_) (void)run(finish_stream(stream_->send), 5s);
  }

  // Call this when a stream is expected: run ends the whole process, rather than returning an
  // error, when none arrives within `limit`.
  Result<std::unique_ptr<Connection>> accept_stream(Millis limit) override {
    if (!conn_) return err("not connected");
    auto stream = MQ_TRY_CTX(run(conn_->accept_bi(), limit), "accepting a stream");
    return std::unique_ptr<Connection>(new EndpointStream(*this, std::move(stream)));
  }

  // Returns nothing when the connection is still open after `limit`. It can be asked again later,
  // since the close information stays in the inbox.
  std::optional<p2p::CloseInfo> closed(Millis limit) override {
    std::unique_lock lock(inbox_->mu);
    inbox_->cv.wait_for(lock, limit, [&] { return inbox_->closed.has_value(); });
    return inbox_->closed;
  }

 protected:
  // The copy gives the coroutine its own bytes, independent of the caller's span.
  Status write_bytes(std::span<const uint8_t> bytes) override {
    if (!stream_) return err("not connected");
    return run(write_stream(stream_->send, Bytes(bytes.begin(), bytes.end())), 30s);
  }

  Result<size_t> read_some(std::span<uint8_t> buf, Clock::time_point deadline) override {
    return read_inbox(*inbox_, buf, deadline);
  }

 private:
  // Runs one operation on the endpoint's context and waits for it.
  template <typename T>
  T run(p2p::Task<T> op, Millis limit) {
    // Results have no empty state, which a future needs: carry it in one.
    auto wrapped = [](p2p::Task<T> op) -> p2p::Task<std::optional<T>> { co_return co_await std::move(op); };
    // Must be called from outside the context's thread: a wait on that thread would block the very
    // operation it waits for.
    auto fut = asio::co_spawn(*io_, wrapped(std::move(op)), asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) {
      // The operation still refers to this object: nothing sane is left.
      fmt::print(stderr, "viewer: an endpoint operation took longer than {} ms\n", limit.count());
      std::abort();
    }
    // get() rethrows what the operation threw; the outer * takes the result out of the optional
    // that carried it.
    return std::move(*fut.get());
  }
  // Turns an operation without a result into one that yields a bool, so that the template above
  // can run it with the same time limit.
  void run(p2p::Task<void> op, Millis limit) {
    auto wrapped = [](p2p::Task<void> op) -> p2p::Task<bool> {
      co_await std::move(op);
      co_return true;
    };
    run(wrapped(std::move(op)), limit);
  }

  // On the heap so that the destructor can hand it to retired_contexts without changing its
  // address. It is declared before work_ and thread_, which use it as soon as they are
  // constructed.
  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>(1);
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::optional<p2p::Endpoint> endpoint_;
  std::optional<p2p::Connection> conn_;
  std::optional<p2p::BiStream> stream_;
};

// Reading starts here and not at the first read_some, so the stream's bytes collect from the
// moment it is accepted.
EndpointStream::EndpointStream(EndpointConnection& owner, p2p::BiStream stream)
    : owner_(owner), stream_(std::move(stream)) {
  asio::co_spawn(*owner_.io_, pump(stream_.recv, inbox_), asio::detached);
}

void EndpointStream::finish() { (void)owner_.run(finish_stream(stream_.send), 5s); }

Status EndpointStream::write_bytes(std::span<const uint8_t> bytes) {
  return owner_.run(write_stream(stream_.send, Bytes(bytes.begin(), bytes.end())), 30s);
}

Result<size_t> EndpointStream::read_some(std::span<uint8_t> buf, Clock::time_point deadline) {
  return read_inbox(*inbox_, buf, deadline);
}

}  // namespace

// ------------------------------------------------------------ messages

Bytes encode(const Request& request, std::optional<uint16_t> which) {
  // Writes the request normally first, then overwrites discriminants that the typed builders
  // cannot set. Both patches must come after write_request, which would otherwise put the regular
  // values back.
  OutMessage msg;
  auto root = msg.initRoot<wire::Request>();
  write_request(request, root);
  if (const auto* h = std::get_if<req::Hello>(&request)) {
    if (const auto* u = std::get_if<auth::Unknown>(&h->auth)) {
      // The Auth struct holds nothing but its union: the discriminant is
      // its first data word.
      capnp::AnyStruct::Builder a{root.getHello().getAuth()};
      put_u16(a.getDataSection(), 0, u->which);
    }
  }
  if (which) {
    capnp::AnyStruct::Builder any{wire::Request::Builder(root)};
    // A request's discriminant sits at bytes 2 and 3 of its data, not at 0 as in Auth. raw:40 puts
    // 28 00 there, while the rest of the message stays that of the request it was built from.
    put_u16(any.getDataSection(), 2, *which);
  }
  Bytes out;
  // There is no way to return an error from here, so a request that cannot be framed ends the
  // process with a message.
  if (auto s = append_frame(out, msg); !s) {
    fmt::print(stderr, "viewer: {}\n", s.error().to_string());
    std::abort();
  }
  return out;
}

// An empty label leaves the field as the struct has it, so the hello does not carry an empty
// string as a name.
Request hello(Auth auth, std::string label, uint16_t protocol) {
  req::Hello h;
  h.protocol = protocol;
  h.auth = std::move(auth);
  h.client.name = std::string(kClientName);
  if (!label.empty()) h.client.label = std::move(label);
  return h;
}

// The token goes only into the kinds that carry one: local and raw numbers drop it, and passkey
// takes it as the certificate, with the assertion's other fields left at their defaults.
Result<Auth> auth_from_name(std::string_view kind, Bytes token) {
  if (kind == "ticketExchange") return Auth(auth::TicketExchange{std::move(token)});
  if (kind == "credential") return Auth(auth::Credential{std::move(token)});
  if (kind == "ticketOnce") return Auth(auth::TicketOnce{std::move(token)});
  if (kind == "local") return Auth(auth::Local{});
  if (kind == "passkey") {
    PasskeyAssertion a;
    a.certificate = std::move(token);
    return Auth(auth::Passkey{std::move(a)});
  }
  uint16_t raw = 0;
  auto [end, ec] = std::from_chars(kind.data(), kind.data() + kind.size(), raw);
  // The whole text must be a number that fits 16 bits: 70000 is out of range, and 7x stops before
  // the end, so both are refused as unknown kinds.
  if (ec != std::errc() || end != kind.data() + kind.size()) return err("unknown auth kind {:?}", kind);
  return Auth(auth::Unknown{raw});
}

// The name comes from the position of the held alternative in Reply, so it depends on the order in
// which that variant lists its types. Texts formatted with {:?} are quoted and escaped, so a line
// break in a title does not split the output line.
std::string describe(const Reply& reply) {
  auto name = std::string(reply_name(uint16_t(reply.index())));
  auto session = [](const SessionInfo& s) {
    // For example #3 "build" 80x24, followed by exited 0 once the session has an exit status.
    return fmt::format("#{} {:?} {}x{}{}", s.id, s.title, s.cols, s.rows,
                       s.exited ? fmt::format(" exited {}", *s.exited) : "");
  };
  auto approval = [](const ApprovalInfo& a) {
    return fmt::format("#{} {}->{} {:?}->{:?}", a.id, a.requester, a.target, a.requester_name, a.target_name);
  };
  // A reply type without a branch here falls to the last one and is shown by its name alone, so a
  // new type still compiles and prints.
  auto body = std::visit(
      [&](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, rep::HelloOk>) {
          std::vector<std::string> ss;
          for (const auto& s : r.sessions) ss.push_back(session(s));
          // Of the credential only the size is shown, never its bytes.
          return fmt::format("id {} {} protocol {} version {:?} host {:?} credential {} expires {} sessions [{}]",
                             r.viewer_id, r.access, r.protocol, r.info.version, r.info.hostname,
                             r.credential ? fmt::format("{} bytes", r.credential->size()) : "none",
                             r.credential_expires, fmt::join(ss, ", "));
        } else if constexpr (std::is_same_v<T, rep::Rejected>) {
          return fmt::format("{:?}", r.reason);
        } else if constexpr (std::is_same_v<T, rep::Sessions>) {
          std::vector<std::string> ss;
          for (const auto& s : r.sessions) ss.push_back(session(s));
          return fmt::format("[{}]", fmt::join(ss, ", "));
        } else if constexpr (std::is_same_v<T, rep::SessionEventReply>) {
          return fmt::format("#{} event {}", r.session, r.event.index());
        } else if constexpr (std::is_same_v<T, rep::SessionCreated>) {
          return session(r.info);
        } else if constexpr (std::is_same_v<T, rep::Error>) {
          return fmt::format("{} {:?}", error_code_name(r.code), r.message);
        } else if constexpr (std::is_same_v<T, rep::Ticket>) {
          return r.ticket;
        } else if constexpr (std::is_same_v<T, rep::SshCertReply>) {
          return fmt::format("serial {} {} key {:?} expires {}", r.cert.serial, r.cert.role, r.cert.key_id,
                             r.cert.expires_unix);
        } else if constexpr (std::is_same_v<T, rep::SshEnrollCommand>) {
          return fmt::format("{:?} label {:?} expires {}", r.command, r.label, r.expires);
        } else if constexpr (std::is_same_v<T, rep::PasskeyCert>) {
          return fmt::format("{} expires {}", hex_encode(r.certificate), r.expires);
        } else if constexpr (std::is_same_v<T, rep::Pong>) {
          return std::to_string(r.value);
        } else if constexpr (std::is_same_v<T, rep::ApprovalRequested>) {
          return approval(r.info);
        } else if constexpr (std::is_same_v<T, rep::ApprovalResolved>) {
          return fmt::format("#{} {} by {:?}", r.id, r.approved ? "approved" : "denied", r.by);
        } else if constexpr (std::is_same_v<T, rep::Approvals>) {
          std::vector<std::string> as;
          for (const auto& a : r.approvals) as.push_back(approval(a));
          return fmt::format("[{}]", fmt::join(as, ", "));
        } else if constexpr (std::is_same_v<T, rep::JoinGranted>) {
          return std::to_string(r.session);
        } else if constexpr (std::is_same_v<T, rep::GithubLoginResolved>) {
          return fmt::format("{} {:?}", r.ok, r.message);
        } else if constexpr (std::is_same_v<T, rep::UpgradeStarting>) {
          return fmt::format("{:?} -> {:?}", r.from, r.to);
        } else if constexpr (std::is_same_v<T, rep::PipeOpened>) {
          return std::to_string(r.pipe_id);
        } else if constexpr (std::is_same_v<T, rep::PipeData>) {
          return fmt::format("{} {} bytes", r.pipe_id, r.data.size());
        } else if constexpr (std::is_same_v<T, rep::PipeClosed>) {
          return fmt::format("{} {:?}", r.pipe_id, r.error.value_or(""));
        } else {
          return "";
        }
      },
      reply);
  return body.empty() ? name : name + " " + body;
}

// ------------------------------------------------------------ connection

Result<std::unique_ptr<Connection>> Connection::open_socket(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The >= keeps one byte for the terminating zero, which the zeroed struct supplies. On Linux,
  // where the array has 108 bytes, the longest path is 107.
  if (path.size() >= sizeof sa.sun_path) return err("socket path {} is too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::from_errno("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // The error is built before the descriptor is closed, since close may change errno.
    auto e = Error::from_errno(fmt::format("connecting to {}", path));
    ::close(fd);
    return e;
  }
  return std::unique_ptr<Connection>(new SocketConnection(fd));
}

// For a socket that is already connected; the returned connection owns it from here on.
std::unique_ptr<Connection> Connection::adopt_socket(int fd) {
  return std::unique_ptr<Connection>(new SocketConnection(fd));
}

// The text is parsed first, so a bad ticket fails before a thread or an endpoint exists. When dial
// fails, `c` is destroyed here and its destructor closes whatever was opened.
Result<std::unique_ptr<Connection>> Connection::open_ticket(std::string_view ticket, Millis limit) {
  auto parsed = MQ_TRY_CTX(ticket_from_string(ticket), "reading the ticket");
  auto c = std::make_unique<EndpointConnection>();
  MQ_TRY(c->dial(parsed, limit));
  return std::unique_ptr<Connection>(std::move(c));
}

// Has three outcomes: a message, an empty optional when the stream has ended, or an error, a
// timeout included. The deadline is fixed once, so a message that trickles in does not stretch the
// wait.
Result<std::optional<InMessage>> Connection::next_message(Millis limit) {
  auto deadline = Clock::now() + limit;
  std::array<uint8_t, 65536> buf;
  for (;;) {
    // The decoder is asked before the transport because one read may bring several frames. A frame
    // already buffered is therefore returned even with a limit of zero.
    if (auto frame = decoder_.next()) {
      if (!frame->ok()) return std::move(*frame).error();
      return std::optional<InMessage>(std::move(frame->value()));
    }
    auto n = MQ_TRY(read_some(buf, deadline));
    if (n == 0) return std::optional<InMessage>();
    decoder_.feed(std::span<const uint8_t>(buf.data(), n));
  }
}

// Passes the end of the stream on as an empty optional; a message that cannot be read as a reply
// is an error instead.
Result<std::optional<Reply>> Connection::next(Millis limit) {
  auto m = MQ_TRY(next_message(limit));
  if (!m) return std::optional<Reply>();
  auto root = MQ_TRY((*m)->root<wire::Reply>());
  auto reply = MQ_TRY(guard_decode([&] { return read_reply(root); }));
  return std::optional<Reply>(std::move(reply));
}

Result<std::optional<StreamFrame>> Connection::next_frame(Millis limit) {
  for (;;) {
    // The limit applies to each message, so every skipped frame starts the wait afresh.
    auto m = MQ_TRY(next_message(limit));
    if (!m) return std::optional<StreamFrame>();
    auto root = MQ_TRY((*m)->root<wire::SessionStreamFrame>());
    auto frame = MQ_TRY(guard_decode([&] { return read_stream_frame(root); }));
    if (frame) return frame;  // discriminants past the last are skipped
  }
}

Status Connection::send_input(const StreamInput& input) {
  Bytes out;
  MQ_TRY(queue_stream_input(out, input));
  return send_raw(out);
}

// The answer of connections that do not override it: the control socket, and also a stream that
// was itself accepted.
Result<std::unique_ptr<Connection>> Connection::accept_stream(Millis) {
  return err("only endpoint connections carry further streams");
}

// Takes the first reply that is not an event as the answer, and drops the events before it. That
// holds only while no earlier request is still waiting for its reply. The limit starts once the
// request has been sent.
Result<Reply> Connection::call(const Request& request, Millis limit) {
  MQ_TRY(send(request));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // A negative remainder becomes zero, which still lets a reply already in the decoder through
    // before the wait times out.
    auto reply = MQ_TRY(next(std::max(left, Millis(0))));
    if (!reply) return err("the daemon ended the stream without a reply");
    if (!is_event_reply(*reply)) return std::move(*reply);
  }
}

// Uses call, so events arriving before the answer are dropped. A rejection is an error that
// carries the daemon's reason; any other reply is an error that describes it.
Result<rep::HelloOk> Connection::say_hello(const Request& hello_request, Millis limit) {
  auto reply = MQ_TRY(call(hello_request, limit));
  if (auto* r = std::get_if<rep::Rejected>(&reply)) return err("rejected: {}", r->reason);
  if (auto* ok = std::get_if<rep::HelloOk>(&reply)) return std::move(*ok);
  return err("unexpected answer to hello: {}", describe(reply));
}

Result<std::vector<Reply>> Connection::exchange_raw(Bytes bytes, Millis limit) {
  // Requests are served in order, so everything before the marker's pong
  // answers the request (or is news that arrived meanwhile).
  const uint64_t marker = 0x6d61726b00000000ull + ++markers_;
  Bytes ping = encode(req::Ping{marker});
  bytes.insert(bytes.end(), ping.begin(), ping.end());
  MQ_TRY(send_raw(bytes));
  std::vector<Reply> got;
  for (;;) {
    // The limit is for each reply, not for the whole exchange. An error here drops the replies
    // collected so far.
    auto reply = MQ_TRY(next(limit));
    if (!reply) return err("the daemon ended the stream after {} replies", got.size());
    // The marker's own pong is not part of the result, so a request that brings nothing gives an
    // empty vector.
    if (auto* p = std::get_if<rep::Pong>(&*reply); p && p->value == marker) return got;
    got.push_back(std::move(*reply));
  }
}

// Meant for after the last connection is destroyed, as the endpoints are closed by then; it gives
// up after five seconds and does not report whether threads remain.
void finish_endpoints() { p2p::wait_for_endpoint_threads(5s); }

}  // namespace mq::viewer

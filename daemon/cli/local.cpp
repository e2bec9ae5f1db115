/*
 * Carries a command's requests to the daemon over a Unix stream socket and waits, with a time
 * limit, for what comes back. connect opens the socket and trades the hello; after that send
 * writes framed requests, and replies arrive through one reader whose state lives in Conn. Timed
 * waits race that reader against a deadline, and a read that loses goes on for the next wait to
 * pick up. Session lists are counted as they are asked for, so that one pushed unasked can be
 * skipped. Functions such as request_new_session build on this with one request and its answer.
 */
#include "daemon/cli/local.hpp"

#include <sys/socket.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/base/hostname.hpp"
#include "platform/async/cloexec.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/base/product.hpp"

namespace mq::local {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using Socket = asio::local::stream_protocol::socket;

// The socket and the receive side live here, shared with a read that may
// outlast a wait that gave up on it.
struct ControlClient::Conn {
  Conn(Socket s, std::string path) : socket(std::move(s)), socket_path(std::move(path)), chunk(kReadChunkBytes) {}
  Socket socket;
  std::string socket_path;
  Bytes chunk;
  // Bytes received past one frame stay here for the next read, which may find a whole reply
  // without touching the socket.
  FrameDecoder decoder;
  std::optional<async::Pending<Result<Reply>>> reads;
  std::vector<SessionInfo> sessions_at_hello;
  // Session lists asked for and not yet read: any other list is news.
  std::size_t lists_asked = 0;

  // Static, with the shared pointer by value: the coroutine frame owns a copy, so the connection
  // lives until the read ends even if the client is gone by then.
  static awaitable<Result<Reply>> read_next(std::shared_ptr<Conn> self) { co_return co_await self->read_one(); }

  awaitable<Result<Reply>> read_one() {
    for (;;) {
      // The decoder is asked before the socket, since one read can bring several frames; reading
      // first would wait for new bytes while a whole reply lies buffered.
      if (auto next = decoder.next()) {
        if (!next->ok()) co_return std::move(*next).error();
        auto root = MQ_CO_TRY((*next)->get()->root<wire::Reply>());
        co_return mq::read_reply(root);
      }
      boost::system::error_code ec;
      std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
      if (n == 0 && (!ec || ec == asio::error::eof)) co_return Error("daemon closed the connection");
      // An error counts only when it came without bytes; what did arrive is decoded first.
      if (ec && n == 0) co_return Error(ec.message());
      decoder.feed(std::span<const uint8_t>(chunk.data(), n));
    }
  }
};

awaitable<Result<ControlClient>> ControlClient::connect(const StateLocation& location,
                                                         std::span<const Request> then) {
  auto path = control_socket_path(location);
  auto context = [&] { return fmt::format("connecting to {} (is `{} start` running?)", path.string(), product_name()); };
  Socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  const std::string& p = path.native();
  // A Linux socket address has 108 bytes for the path including its closing NUL, so 107 is the
  // longest that passes; a NUL inside would cut the name short.
  if (p.size() >= 108 || p.find('\0') != std::string::npos)
    co_return Error("the path does not fit a socket address").context(context());
  // async_connect would open a closed socket by itself, but without the close-on-exec flag that
  // keeps the descriptor out of programs started later.
  async::open_cloexec(socket, asio::local::stream_protocol(), ec);
  if (!ec)
    co_await socket.async_connect(asio::local::stream_protocol::endpoint(p), asio::redirect_error(use_awaitable, ec));
  // Nothing listens: no socket, or one that nobody accepts on any more (the
  // daemon stopped or died). A daemon that is being replaced keeps its
  // socket bound, so a caller that waits for it can tell the two apart.
  const bool nobody = ec == asio::error::connection_refused ||
                      ec == boost::system::errc::no_such_file_or_directory;
  if (ec) co_return Error(ec.message(), nobody ? ErrorKind::NotFound : ErrorKind::Failed).context(context());

  ControlClient client;
  client.conn_ = std::make_shared<Conn>(std::move(socket), path.string());
  // The factory holds the connection weakly; each read owns it while it runs.
  client.conn_->reads.emplace([w = std::weak_ptr<Conn>(client.conn_)]() { return Conn::read_next(w.lock()); });
  req::Hello hello;
  hello.protocol = kProtocolVersion;
  hello.auth = auth::Local{};
  hello.client = ClientInfo{std::string(kCliClientName), client_label()};
  // The hello has to be first in the buffer: its answer is the first message read below, and the
  // answers to the rest stay for later reads.
  std::vector<Request> first{hello};
  first.insert(first.end(), then.begin(), then.end());
  MQ_CO_TRY_VOID(co_await client.send(first));
  // A daemon that accepts and never answers must not hang the command.
  auto answered = co_await client.read_reply_within(kHelloLimit, false);
  // Nothing at all means the limit passed; a failed read is an error inside the answer and is
  // passed on below.
  if (!answered) co_return client.no_answer(kHelloLimit);
  auto& reply = *answered;
  if (!reply) co_return std::move(reply).error();
  if (auto* ok = std::get_if<rep::HelloOk>(&*reply)) {
    client.conn_->sessions_at_hello = std::move(ok->sessions);
    co_return std::move(client);
  }
  if (auto* r = std::get_if<rep::Rejected>(&*reply))
    co_return Error(fmt::format("rejected: {}", r->reason), ErrorKind::Refused);
  // The wait above skips nothing, so an event arriving ahead of the hello's answer ends here as
  // well.
  co_return unexpected_reply(*reply);
}

const std::vector<SessionInfo>& ControlClient::sessions_at_hello() const { return conn_->sessions_at_hello; }

// The kernel supplies the peer's credentials, so no message to the daemon is needed. It reports
// pid 0 for a process that has no number in our pid namespace, which counts as unknown.
std::optional<int> ControlClient::daemon_pid() const {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn_->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0)
    return std::nullopt;
  return peer.pid;
}

awaitable<Status> ControlClient::send(const Request& request) { co_return co_await send(std::span(&request, 1)); }

awaitable<Status> ControlClient::send(std::span<const Request> requests) {
  Bytes out;
  std::size_t lists = 0;
  for (const Request& r : requests) {
    // The requests are framed into one buffer first, so one that cannot be queued fails the call
    // before any byte is written.
    if (auto s = queue_request(out, r); !s) co_return s;
    if (std::holds_alternative<req::ListSessions>(r)) ++lists;
  }
  boost::system::error_code ec;
  co_await asio::async_write(conn_->socket, asio::buffer(out), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Error(ec.message());
  // Counted after the write, so a failed send leaves no list expected.
  conn_->lists_asked += lists;
  co_return ok();
}

// Changes the count, so it must see a reply once only. With one list asked for, the first Sessions
// reply takes the count from 1 to 0 and is an answer; a second one finds 0 and is news.
bool ControlClient::is_news(const Reply& reply) {
  if (is_event_reply(reply)) return true;
  if (!std::holds_alternative<rep::Sessions>(reply)) return false;
  // A connection the daemon carried across an upgrade is sent the list
  // unasked, and so is one that fell behind the session events.
  if (conn_->lists_asked == 0) return true;
  --conn_->lists_asked;
  return false;
}

awaitable<Result<Reply>> ControlClient::read_reply_frame() {
  auto got = co_await conn_->reads->next();
  if (!got) co_return Error("the reply reader stopped");
  co_return std::move(*got);
}

// The socket is closed first so that a read still waiting on it ends; draining with the socket
// open could take as long as the daemon stays silent.
awaitable<void> ControlClient::close() {
  boost::system::error_code ec;
  conn_->socket.close(ec);
  co_await conn_->reads->drain();
}

// Does not wait: a read still running owns the connection through its own pointer and finishes
// later.
void ControlClient::abort() {
  boost::system::error_code ec;
  conn_->socket.close(ec);
}

Result<ControlClient::Stream> ControlClient::into_stream() && {
  // A running read uses the socket and the decoder, so neither may be moved away under it.
  if (!conn_->reads->idle()) return Error("a read is still running on the connection");
  // The buffered bytes arrived along with the last frame but belong to what follows it; without
  // them the stream would lose its start.
  Stream out{std::move(conn_->socket), conn_->decoder.take_buffered()};
  // The client has no connection from here on, and its other methods must not be called.
  conn_.reset();
  return out;
}

awaitable<Result<Reply>> ControlClient::read_reply(std::chrono::milliseconds limit) {
  auto answered = co_await read_reply_within(limit);
  if (!answered) co_return no_answer(limit);
  co_return std::move(*answered);
}

// Whole seconds only: 10000 ms reads as 10 s, and a limit below one second would read as 0 s.
Error ControlClient::no_answer(std::chrono::milliseconds limit) const {
  return err("the daemon on {} did not answer within {} s", conn_->socket_path,
             std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

awaitable<std::optional<Result<Reply>>> ControlClient::read_reply_within(std::chrono::milliseconds limit,
                                                                         bool skip_events) {
  // Fixed once before the loop, so a run of skipped events cannot stretch the wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    constexpr size_t kReply = 0, kTimedOut = 1;
    auto won = co_await async::select(read_reply_frame(), async::sleep_until(deadline));
    if (won.index() == kTimedOut) co_return std::nullopt;
    auto& r = std::get<kReply>(won);
    // A failed read is not examined for news; its error goes to the caller.
    if (skip_events && r && is_news(*r)) continue;
    co_return std::move(r);
  }
}

// The name is looked up by the position of the alternative in Reply, so reply_name must number
// them in the same order.
Error unexpected_reply(const Reply& reply) { return err("unexpected reply: {}", reply_name(uint16_t(reply.index()))); }

Error reply_error(const Reply& reply) {
  if (auto* e = std::get_if<rep::Error>(&reply)) return Error(e->message, error_kind(e->code));
  return unexpected_reply(reply);
}

awaitable<Result<uint64_t>> request_new_session(const StateLocation& location, std::vector<std::string> command,
                                                std::optional<std::string> cwd, SpawnOptions options, uint16_t cols,
                                                uint16_t rows) {
  MQ_CO_TRY_LET(auto client, co_await ControlClient::connect(location));
  req::NewSession r{cols, rows, std::move(command), std::move(cwd), std::move(options)};
  MQ_CO_TRY_VOID(co_await client.send(r));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  if (auto* c = std::get_if<rep::SessionCreated>(&reply)) co_return c->info.id;
  co_return reply_error(reply);
}

// The request has to go through the client's send, which raises the count of lists asked for;
// read_reply would otherwise skip the answer as news.
awaitable<Result<std::vector<SessionInfo>>> request_session_list(ControlClient& client) {
  Request request = req::ListSessions{};
  MQ_CO_TRY_VOID(co_await client.send(request));
  MQ_CO_TRY_LET(auto reply, co_await client.read_reply());
  if (auto* s = std::get_if<rep::Sessions>(&reply)) co_return std::move(s->sessions);
  co_return reply_error(reply);
}

// Success is the absence of a refusal, so a request that is accepted in silence costs the full
// wait.
awaitable<Status> await_refusal(ControlClient& client) {
  auto got = co_await client.read_reply_within(kRefusalWait);
  if (!got || !*got) co_return ok();  // silence, or the daemon went away
  if (std::holds_alternative<rep::Error>(**got)) co_return reply_error(**got);
  co_return ok();
}

namespace {
awaitable<Status> wait_for_confirmation(ControlClient& client, uint64_t id, bool approved);
}

awaitable<Status> decide_approval(const StateLocation& location, uint64_t id, bool approved) {
  MQ_CO_TRY_LET(auto client, co_await ControlClient::connect(location));
  Request request = req::Approve{id, approved};
  MQ_CO_TRY_VOID(co_await client.send(request));
  auto status = co_await wait_for_confirmation(client, id, approved);
  // Runs after a failure too, as a timed-out wait can leave a read behind.
  co_await client.close();
  co_return status;
}

namespace {
// Reads past other messages until the resolution of this id, an error or the deadline.
awaitable<Status> wait_for_confirmation(ControlClient& client, uint64_t id, bool approved) {
  auto deadline = std::chrono::steady_clock::now() + kApprovalConfirmWait;
  for (;;) {
    // The time left is worked out anew for each message; less than a whole millisecond is cut to 0
    // and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Events are let through here, so the resolution is seen even if it counts as one.
    auto got = co_await client.read_reply_within(left, false);
    if (!got) break;
    if (!*got) co_return std::move(*got).error();
    if (std::holds_alternative<rep::Error>(**got)) co_return reply_error(**got);
    auto* resolved = std::get_if<rep::ApprovalResolved>(&**got);
    if (!resolved || resolved->id != id) continue;
    // Someone else may have decided first: say how it really ended.
    if (resolved->approved != approved)
      co_return err("request {} was already {} by {}", id, resolved->approved ? "approved" : "denied", resolved->by);
    co_return ok();
  }
  co_return err("no confirmation from the daemon for request {}", id);
}

}  // namespace

// USER ann on host box gives ann@box. A USER that is unset or not UTF-8 becomes local, and a host
// name that is missing or not UTF-8 is left out together with the @.
std::string client_label() {
  const char* user_env = std::getenv("USER");
  std::string user = user_env && check_utf8(std::span(reinterpret_cast<const uint8_t*>(user_env),
                                                      std::strlen(user_env)))
                                     .ok()
                         ? user_env
                         : "local";
  auto host = hostname_in_file();
  if (!host || !check_utf8(std::span(reinterpret_cast<const uint8_t*>(host->data()), host->size())).ok())
    return user;
  return user + "@" + *host;
}

}  // namespace mq::local

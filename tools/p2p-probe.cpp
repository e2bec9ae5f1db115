// p2p-probe: a small peer for trying the endpoint by hand and in tests.
//   p2p-probe listen --key-file F [--relay-url U] [--no-direct]
//     prints its address as one line, then echoes every stream it accepts;
//   p2p-probe dial ADDRESS|ID [--relay-url U] [--no-direct]
//     sends standard input on one stream and prints what comes back.
// An address line is "ID [relay=URL]... [addr=IP:PORT]...".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/base/hex.hpp"
#include "platform/base/log.hpp"
#include "platform/p2p/endpoint.hpp"

namespace asio = boost::asio;
using namespace mq::p2p;

namespace {

// Writes the form that parse_addr reads, so the line a listener prints can be handed to dial
// whole. It contains spaces once a relay or an address is present, so a shell needs quotes around
// it.
std::string format_addr(const EndpointAddr& a) {
  std::string s = a.id.to_hex();
  for (auto& r : a.relay_urls) s += " relay=" + r;
  for (auto& d : a.direct_addresses) s += " addr=" + d.address().to_string() + ":" + std::to_string(d.port());
  return s;
}

mq::Result<EndpointAddr> parse_addr(const std::string& text) {
  std::istringstream in(text);
  std::string word;
  in >> word;
  EndpointAddr a;
  a.id = MQ_TRY(EndpointId::parse(word));
  while (in >> word) {
    if (word.starts_with("relay=")) {
      a.relay_urls.push_back(word.substr(6));
    } else if (word.starts_with("addr=")) {
      auto hp = MQ_TRY_CTX(parse_ip_port(word.substr(5)), "bad direct address");
      a.direct_addresses.emplace_back(hp.first, hp.second);
    } else {
      return mq::err("unknown address part {:?}", word);
    }
  }
  return a;
}

mq::Result<SecretKey> load_key(const std::string& path) {
  std::ifstream in(path);
  std::string hex;
  // A file without a word in it leads to a new key just as a missing one does, but O_EXCL below
  // then refuses to open it, so a file that exists is never overwritten.
  if (in >> hex) {
    // The id parser serves here only to turn hex into bytes: what the file holds is the secret
    // seed, as the code below writes it.
    auto id = MQ_TRY_CTX(EndpointId::parse(hex), "key file {}", path);
    return SecretKey::from_seed(id.bytes);
  }
  auto key = SecretKey::generate();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return mq::Error::from_errno(fmt::format("creating key file {}", path));
  auto text = mq::hex_encode(key.seed()) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  if (!ok) return mq::err("writing key file {}", path);
  return key;
}

mq::p2p::Task<void> echo(Connection c) {
  for (;;) {
    auto s = co_await c.accept_bi();
    if (!s) co_return;
    // One coroutine per stream keeps a slow stream from holding up the others. The stream is a
    // parameter and not a capture: parameters live in the coroutine's frame, while the lambda
    // object is gone once this statement ends.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](BiStream s) -> mq::p2p::Task<void> {
          std::array<std::byte, 65536> buf;
          for (;;) {
            auto n = co_await s.recv.read(buf);
            // The end of the stream and a read error both lead to finish, which the dialling side
            // waits for in read_to_end.
            if (!n || *n == 0) break;
            if (!co_await s.send.write(std::span(buf.data(), *n))) co_return;
          }
          (void)co_await s.send.finish();
        }(std::move(*s)),
        asio::detached);
  }
}

mq::p2p::Task<int> run_listen(BindOptions opts) {
  // Worked out before opts is moved into bind. Unset relay_urls count as having a relay; only a
  // list that is present and empty does not.
  bool with_relay = !opts.relay_urls || !opts.relay_urls->empty();
  auto ep = co_await Endpoint::bind(std::move(opts));
  if (!ep) {
    std::cerr << ep.error().report() << "\n";
    co_return 1;
  }
  if (with_relay) (void)co_await ep->wait_online();
  // Printed even when the wait above failed, and flushed at once because the program goes on
  // running: a script reading through a pipe would otherwise not see the line yet.
  std::cout << format_addr(ep->address().second) << std::endl;
  for (;;) {
    auto c = co_await ep->accept();
    if (!c) break;
    std::cerr << "accepted " << c->remote_id().to_hex() << " alpn " << c->alpn() << std::endl;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*c)), asio::detached);
  }
  co_return 0;
}

// Returns 2 for an address it cannot read, 1 when binding or a network step fails, and 0 once the
// answer has been printed.
mq::p2p::Task<int> run_dial(BindOptions opts, std::string target, std::string alpn) {
  auto addr = parse_addr(target);
  if (!addr) {
    std::cerr << addr.error().report() << "\n";
    co_return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto ep = co_await Endpoint::bind(std::move(opts));
  if (!ep) {
    std::cerr << ep.error().report() << "\n";
    co_return 1;
  }
  int rc = 1;
  auto c = co_await ep->connect(*addr, alpn);
  if (!c) {
    std::cerr << c.error().report() << "\n";
  } else {
    auto s = co_await c->open_bi();
    // Holds the first error, and each later step runs only while there is none. Finishing before
    // reading matters: the echo side loops until the stream ends, so without it both sides would
    // wait for each other.
    mq::Status st = s ? mq::ok() : mq::Status(s.error());
    if (st) st = co_await s->send.write(input);
    if (st) st = co_await s->send.finish();
    if (st) {
      auto back = co_await s->recv.read_to_end(64u << 20);
      if (back) {
        std::cout << *back << std::flush;
        rc = 0;
      } else {
        st = back.error();
      }
    }
    if (!st) std::cerr << st.error().report() << "\n";
    c->close(0, "done");
  }
  co_await ep->close(std::chrono::milliseconds(0));
  co_return rc;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Try the peer-to-peer endpoint", "p2p-probe"};
  app.require_subcommand(1);
  std::string key_file, relay_url, target, alpn = "marrowquill/0";
  bool no_direct = false, no_relay = false;
  auto* listen = app.add_subcommand("listen", "Print this endpoint's address and echo every stream");
  listen->add_option("--key-file", key_file, "File with the secret key (made when missing)")->required();
  auto* dial = app.add_subcommand("dial", "Send standard input on one stream, print the answer");
  dial->add_option("address", target, "Endpoint address line or endpoint id")->required();
  dial->add_option("--alpn", alpn, "Application protocol to offer");
  for (auto* sub : {listen, dial}) {
    sub->add_option("--relay-url", relay_url, "Use exactly this relay");
    sub->add_flag("--no-direct", no_direct, "Use no direct UDP path (relay only)");
    sub->add_flag("--no-relay", no_relay, "Use no relay");
  }
  CLI11_PARSE(app, argc, argv);
  mq::log::init();

  BindOptions opts;
  opts.alpns = {"marrowquill/0", "marrowquill-ssh/0"};
  opts.direct = !no_direct;
  // --no-relay wins when both options are given. With neither, relay_urls stays unset, which is
  // not the same as an empty list and leaves the choice to the endpoint.
  if (no_relay)
    opts.relay_urls = std::vector<std::string>{};
  else if (!relay_url.empty())
    opts.relay_urls = std::vector<std::string>{relay_url};
  // A listener keeps its key in a file so that its id stays the same from run to run; a dialler
  // gets a new identity each time.
  if (listen->parsed()) {
    auto key = load_key(key_file);
    if (!key) {
      std::cerr << key.error().report() << "\n";
      return 1;
    }
    opts.secret = *key;
  } else {
    opts.secret = SecretKey::generate();
  }
  asio::io_context io(1);
  auto fut = asio::co_spawn(io, listen->parsed() ? run_listen(opts) : run_dial(opts, target, alpn),
                            asio::use_future);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](auto, int) { io.stop(); });
  // Answers come from the endpoint's own thread: keep this context waiting
  // for them rather than letting it run out of work.
  auto work = asio::make_work_guard(io);
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !io.stopped()) io.run_one();
  // No result here means that a signal stopped the context. 130 is 128 + 2, the shell's number for
  // SIGINT, and is returned for SIGTERM too.
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return 130;
  int rc = fut.get();
  mq::p2p::wait_for_endpoint_threads(std::chrono::seconds(2));
  return rc;
}

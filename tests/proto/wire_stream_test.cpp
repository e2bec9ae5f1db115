// Frames over a real Unix socket pair: reassembly across reads, the end of a
// stream in the middle of a frame, hand-over of unread bytes, and flushes.
#include <sys/socket.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "proto/frame_io.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// The sockets are built on io, so io must stay declared before them: members are built in this
// order and destroyed in reverse.
struct Pair {
  asio::io_context io;
  Socket a{io}, b{io};
  Pair() { asio::local::connect_pair(a, b); }

  // Runs `body` as a coroutine to completion, failing the test after 10 s.
  template <typename F>
  void run(F body) {
    // Set only when body returns, an early co_return included. An exception leaving body is
    // dropped by detached, so it also shows up as done still being false.
    bool done = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await body();
          done = true;
        },
        asio::detached);
    // Returns as soon as no work is left, so the ten seconds are spent only when something is
    // still pending.
    io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done) << "timed out";
  }
};

// Puts the requests back to back in one buffer, each as its own frame, the way they would follow
// each other on a socket.
Bytes frames(std::initializer_list<Request> reqs) {
  Bytes out;
  for (auto& r : reqs) EXPECT_OK(queue_request(out, r));
  return out;
}

TEST(WireStreamTest, FramesAcrossWritesOfAnySize) {
  Bytes bytes = frames({req::Ping{1}, req::Ping{2}, req::NewSession{80, 24, {"sh"}, "/tmp", {}}});
  // Pieces of 1, 3 and 7 bytes split both the 4 byte length prefix and the bodies at shifting
  // places; the last size sends everything in one write.
  for (size_t piece : {size_t(1), size_t(3), size_t(7), bytes.size()}) {
    Pair p;
    FrameReader<Socket&> reader(p.b);
    p.run([&]() -> asio::awaitable<void> {
      // All writing is done before the first read in the same coroutine, so the frames must fit in
      // the socket's buffer. Larger ones would stall until the time limit.
      for (size_t at = 0; at < bytes.size(); at += piece)
        co_await asio::async_write(p.a, asio::buffer(bytes.data() + at, std::min(piece, bytes.size() - at)),
                                   asio::use_awaitable);
      // Gives the reader its end of stream. Without it the loop below would wait for a fourth
      // frame until the time limit.
      p.a.shutdown(Socket::shutdown_send);
      std::vector<Request> got;
      for (;;) {
        auto r = co_await reader.read_request();
        EXPECT_OK(r);
        // A clean end is a good result without a value; an error also stops the loop. The ASSERT
        // macros use a plain return, which a coroutine does not allow, so these bodies use EXPECT
        // and then check by hand.
        if (!r.ok() || !r->has_value()) break;
        got.push_back(**r);
      }
      EXPECT_EQ(got, (std::vector<Request>{req::Ping{1}, req::Ping{2}, req::NewSession{80, 24, {"sh"}, "/tmp", {}}}))
          << "piece " << piece;
    });
  }
}

TEST(WireStreamTest, EndOfStreamInsideAFrameIsNotAnError) {
  // The third case keeps the 4 byte prefix and half of what follows: a body of 24 bytes would give
  // 4 + 12 = 16 bytes.
  Bytes one = frames({req::Ping{9}});
  struct Case {
    const char* name;
    size_t keep;
  } cases[] = {{"nothing", 0}, {"two prefix bytes", 2}, {"half the body", 4 + (one.size() - 4) / 2}};
  for (auto& c : cases) {
    Pair p;
    FrameReader<Socket&> reader(p.b);
    p.run([&]() -> asio::awaitable<void> {
      if (c.keep) co_await asio::async_write(p.a, asio::buffer(one.data(), c.keep), asio::use_awaitable);
      // Closing right after the partial write makes the reader meet the end of the stream inside
      // the prefix or the body.
      p.a.close();
      auto r = co_await reader.read_frame();
      EXPECT_OK(r) << c.name;
      if (r.ok()) {
        EXPECT_FALSE(r->has_value()) << c.name;
      }
    });
  }
}

TEST(WireStreamTest, OversizedPrefixFailsBeforeTheBodyArrives) {
  Pair p;
  FrameReader<Socket&> reader(p.b);
  p.run([&]() -> asio::awaitable<void> {
    // Least significant byte first: 0x01 + 0x10 * 65,536 = 1,048,577, one byte over the limit.
    uint8_t prefix[4] = {0x01, 0x00, 0x10, 0x00};  // 1,048,577
    co_await asio::async_write(p.a, asio::buffer(prefix), asio::use_awaitable);
    auto r = co_await reader.read_frame();  // the socket stays open: no body will come
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error().message(), "frame of 1048577 bytes exceeds the 1048576 byte limit");
    }
  });
}

TEST(WireStreamTest, IntoPartsHandsOverBytesBehindTheLastFrame) {
  Pair p;
  FrameReader<Socket&> reader(p.b);
  p.run([&]() -> asio::awaitable<void> {
    Bytes bytes = frames({req::ControlMode{"cc"}});
    const std::string lines = "list-windows\nkill-server\n";
    bytes.insert(bytes.end(), lines.begin(), lines.end());
    co_await asio::async_write(p.a, asio::buffer(bytes), asio::use_awaitable);
    // Wait until everything has arrived in one read, then take one frame.
    auto r = co_await reader.read_request();
    EXPECT_TRUE(r.ok() && r->has_value());
    // Moving from the reader ends its use. Bytes it had already read past the frame come back in
    // rest and must be consumed before anything from the socket.
    auto [sock, rest] = std::move(reader).into_parts();
    std::string got(rest.begin(), rest.end());
    // Whatever the first read did not take is still on the socket, in order.
    const std::string later = "after\n";
    co_await asio::async_write(p.a, asio::buffer(later), asio::use_awaitable);
    p.a.shutdown(Socket::shutdown_send);
    char buf[256];
    for (;;) {
      boost::system::error_code ec;
      // The end of the stream arrives in ec instead of being thrown, so the loop can finish
      // normally and the comparison still runs.
      size_t n = co_await sock.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
      got.append(buf, n);
      if (ec) break;
    }
    // Holds wherever the first read happened to stop: a lost, repeated or reordered byte between
    // rest and the socket would show here.
    EXPECT_EQ(got, lines + later);
  });
}

TEST(WireStreamTest, WriterFlushesQueuedFramesAndKeepsWorkingAfterARefusal) {
  Pair p;
  FrameWriter<Socket&> writer(p.a);
  FrameReader<Socket&> reader(p.b);
  p.run([&]() -> asio::awaitable<void> {
    EXPECT_OK(writer.queue(Reply(rep::Pong{1})));
    // The data alone fills the whole frame limit, so with its surrounding message it is too large.
    // The refusal must leave the buffer as it was, or the frames queued before and after it would
    // be damaged.
    EXPECT_FALSE(writer.queue(Reply(rep::PipeData{1, Bytes(kMaxFrameBytes, 0)})).ok());
    EXPECT_OK(writer.queue(to_reply(rep::PipeClosed{1, "read-only"})));
    // A large frame needs several writes on a socket; the reader runs beside.
    std::vector<Reply> got;
    // Without a reader running at the same time, flush could fill the socket's buffer and wait for
    // good. Both coroutines run on the one thread inside run, so got needs no lock.
    asio::co_spawn(
        p.io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto r = co_await reader.read_reply();
            if (!r.ok() || !r->has_value()) break;
            got.push_back(**r);
          }
        },
        asio::detached);
    EXPECT_OK(writer.queue(Reply(rep::PipeData{2, Bytes(900'000, 0x5A)})));
    auto s = co_await writer.flush();
    EXPECT_OK(s);
    EXPECT_TRUE(writer.buffer().empty());
    EXPECT_OK((co_await writer.send(Reply(rep::Pong{2}))));
    // Lets the reading coroutine see the end and finish; otherwise io would have work left and run
    // would last the full ten seconds.
    p.a.shutdown(Socket::shutdown_send);
    asio::steady_timer t(p.io);
    // Sleeping hands control to the reader. At most 200 waits of 10 ms, about two seconds, stay
    // well inside the limit of run.
    for (int i = 0; i < 200 && got.size() < 4; ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(got.size(), 4u);
    if (got.size() != 4) co_return;
    EXPECT_EQ(got[0], Reply(rep::Pong{1}));
    // The refused reply has left no trace: the frame queued after it comes directly after the
    // first.
    EXPECT_EQ(got[1], Reply(rep::PipeClosed{1, "read-only"}));
    EXPECT_EQ(std::get<rep::PipeData>(got[2]).data.size(), 900'000u);
    EXPECT_EQ(got[3], Reply(rep::Pong{2}));
  });
}

TEST(WireStreamTest, ClientSendersWriteOneFrameEach) {
  Pair p;
  FrameWriter<Socket&> writer(p.a);
  FrameReader<Socket&> reader(p.b);
  p.run([&]() -> asio::awaitable<void> {
    EXPECT_OK((co_await send_approve(writer, 8, false)));
    EXPECT_OK((co_await send_stream_resize(writer, 132, 43)));
    // Nothing is left in the buffer, so the send helpers flush by themselves and the caller need
    // not.
    EXPECT_TRUE(writer.buffer().empty());
    auto approve = co_await reader.read_request();
    EXPECT_TRUE(approve.ok() && approve->has_value());
    if (approve.ok() && approve->has_value()) {
      EXPECT_EQ(**approve, Request(req::Approve{8, false}));
    }
    // The resize is a stream input, not a Request, so it is taken as a raw frame and decoded by
    // its own root type.
    auto frame = co_await reader.read_frame();
    EXPECT_TRUE(frame.ok() && frame->has_value());
    if (!frame.ok() || !frame->has_value()) co_return;
    auto root = (**frame)->root<wire::SessionStreamInput>();
    EXPECT_OK(root);
    if (!root.ok()) co_return;
    auto input = read_stream_input(*root);
    EXPECT_TRUE(input.ok() && input->has_value());
    if (input.ok() && input->has_value()) {
      // The sender passes columns and rows alone; the other two fields must arrive as zero.
      EXPECT_EQ(**input, StreamInput(stream::Resize{132, 43, 0, 0}));
    }
  });
}

TEST(WireStreamTest, FlushToAClosedPeerFailsAndKeepsTheRest) {
  Pair p;
  FrameWriter<Socket&> writer(p.a);
  // Closed before anything is written, so the very first write of the flush fails.
  p.b.close();
  p.run([&]() -> asio::awaitable<void> {
    EXPECT_OK(writer.queue(Request(req::Ping{1})));
    size_t queued = writer.buffer().size();
    auto s = co_await writer.flush();
    EXPECT_FALSE(s.ok());
    // A failed flush must not drop unsent bytes; as none could be delivered, the full size
    // remains.
    EXPECT_EQ(writer.buffer().size(), queued);
  });
}

}  // namespace
}  // namespace mq

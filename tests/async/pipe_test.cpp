/*
 * Sends numbered bytes through bounded in-memory pipes and compares what comes out with what went
 * in. A writer runs as a detached coroutine, on a plain thread or in line with the reader; it
 * waits when the buffer is full and goes on as reads make room. Shutting the writer down is what
 * ends a read loop, and closing the reader is what fails a waiting write, so the helpers and cases
 * take care to do one or the other.
 */
#include "platform/async/pipe.hpp"

#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "tests/async/support/run.hpp"
#include "tests/support/ok.hpp"

namespace mq::async {
namespace {

using boost::asio::awaitable;
using test::run;

// Multiplying by 7 and keeping the low byte makes neighbours differ and repeats only every 256
// bytes, so lost or reordered chunks show up in a comparison. Index 37, for example, gives 259,
// stored as 3.
std::vector<uint8_t> numbered(std::size_t n) {
  std::vector<uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 7);
  return out;
}

// A read of 0 bytes is the end of the stream, so this returns only after the writer has shut down
// or gone. The reader is held by reference and must outlive the coroutine.
awaitable<std::vector<uint8_t>> read_to_end(PipeReader& reader, std::size_t chunk) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    std::size_t n = co_await reader.read_some(buf);
    if (n == 0) co_return got;
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
}

// Both arguments are taken by value because this is spawned detached and may outlive the caller's
// variables. The shutdown follows even a failed write, so a reader looping to the end is released.
awaitable<Status> write_then_shut(PipeWriter writer, std::vector<uint8_t> bytes) {
  auto st = co_await writer.write_all(bytes);
  writer.shutdown();
  co_return st;
}

TEST(Pipe, AWriterBiggerThanTheBufferResumesAsTheReaderDrains) {
  // 25,000 bytes pass through room for 1000, so the writer has to wait many times over; reads of
  // 333 do not divide the capacity evenly, which varies how much room each one frees.
  auto [writer, reader] = pipe(1000);
  auto bytes = numbered(25'000);
  auto got = run([](PipeWriter w, PipeReader r, std::vector<uint8_t> bytes) -> awaitable<std::vector<uint8_t>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, write_then_shut(std::move(w), bytes), boost::asio::detached);
    co_return co_await read_to_end(r, 333);
  }(std::move(writer), std::move(reader), bytes));
  EXPECT_EQ(got, bytes);
}

TEST(Pipe, AFullPipeHoldsNoMoreThanItsCapacity) {
  auto [writer, reader] = pipe(10);
  auto left = run([](PipeWriter w, PipeReader r) -> awaitable<std::size_t> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, write_then_shut(std::move(w), numbered(25)), boost::asio::detached);
    std::vector<uint8_t> buf(100);
    // The writer has had every chance to run: it filled the buffer and waits.
    for (int i = 0; i < 10; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    // The read offers space for 100 and 25 bytes are on their way, so getting 10 shows that the
    // pipe's capacity was the limit.
    std::size_t first = co_await r.read_some(buf);
    co_return first;
  }(std::move(writer), std::move(reader)));
  EXPECT_EQ(left, 10u);
}

TEST(Pipe, WritesFailOnceTheReaderIsGoneAndAWaitingWriterWakes) {
  auto [writer, reader] = pipe(4);
  auto st = run([](PipeWriter w, PipeReader r) -> awaitable<Status> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [tx, rx] = oneshot<Status>();
    // A detached coroutine's result is discarded, so the writer reports its status through a
    // oneshot instead.
    struct Writer {
      static awaitable<void> go(PipeWriter w, OneshotSender<Status> tx) {
        auto st = co_await w.write_all(numbered(100));
        (void)tx.send(std::move(st));
      }
    };
    boost::asio::co_spawn(ex, Writer::go(std::move(w), std::move(tx)), boost::asio::detached);
    // These turns let the writer put 4 of its 100 bytes in the buffer and wait for room, so the
    // close has a waiting writer to wake.
    for (int i = 0; i < 5; ++i) co_await boost::asio::post(ex, boost::asio::use_awaitable);
    r.close();
    auto got = co_await rx.recv();
    // The outer result says whether a reply came at all, the inner status how the write ended; a
    // missing reply is passed on as a failure too.
    co_return got ? std::move(*got) : Status(std::move(got).error());
  }(std::move(writer), std::move(reader)));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "the pipe's reader is gone");
}

// A write of some bytes takes what fits, and one given up on while it
// waits for room has taken nothing: what the reader gets is exactly what
// the writes said they took.
TEST(Pipe, WriteSomeTakesWhatFitsAndNothingOnceGivenUp) {
  auto [writer, reader] = pipe(10);
  auto got = run([](PipeWriter w, PipeReader r) -> awaitable<std::vector<std::size_t>> {
    const auto bytes = numbered(25);
    std::vector<std::size_t> taken;
    auto first = co_await w.write_some(bytes);
    // 999 stands for a failed write, a count that 25 bytes can never give.
    taken.push_back(first ? *first : 999);
    // Full: the wait loses to something that is ready at once.
    auto won = co_await select(w.write_some(std::span(bytes).subspan(10)),
                               boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable));
    taken.push_back(won.index());
    std::vector<uint8_t> buf(100);
    taken.push_back(co_await r.read_some(buf));
    auto second = co_await w.write_some(std::span(bytes).subspan(10));
    taken.push_back(second ? *second : 999);
    taken.push_back(co_await r.read_some(buf));
    taken.push_back(buf[0] == bytes[10]);
    co_return taken;
  }(std::move(writer), std::move(reader)));
  // In order: 10 bytes taken, branch 1 (the post) won, 10 read, 10 of the remaining 15 taken, 10
  // read, and the last read began at byte 10.
  EXPECT_EQ(got, (std::vector<std::size_t>{10, 1, 10, 10, 10, 1}));
}

TEST(Pipe, APlainThreadWritesWithBlockingWaitsWhileACoroutineReads) {
  boost::asio::io_context ctx;
  auto [writer, reader] = pipe(64);
  auto bytes = numbered(10'000);
  std::thread producer([w = std::move(writer), bytes]() mutable {
    EXPECT_OK(w.write_all_blocking(bytes));
    w.shutdown();
  });
  auto got = run(ctx, [](PipeReader r) -> awaitable<std::vector<uint8_t>> { co_return co_await read_to_end(r, 50); }(
                          std::move(reader)));
  // Joined only after the coroutine has read to the end: with 64 bytes of room for 10,000, the
  // producer needs those reads to finish.
  producer.join();
  EXPECT_EQ(got, bytes);
}

TEST(Pipe, DuplexEndsCarryEachDirectionApart) {
  auto [a, b] = duplex_pipe(16);
  auto got = run([](PipeEnd a, PipeEnd b) -> awaitable<std::string> {
    std::string hello = "ping", back = "pong";
    auto up = std::span(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
    auto down = std::span(reinterpret_cast<const uint8_t*>(back.data()), back.size());
    // One coroutine plays both ends, so each write must finish before anyone reads; 4 bytes fit
    // easily in 16.
    EXPECT_OK((co_await a.writer.write_all(up)));
    EXPECT_OK((co_await b.writer.write_all(down)));
    // This ends only what b reads; the other direction stays open until b's writer is shut down as
    // well.
    a.writer.shutdown();
    auto at_b = co_await read_to_end(b.reader, 8);
    b.writer.shutdown();
    auto at_a = co_await read_to_end(a.reader, 8);
    co_return std::string(at_b.begin(), at_b.end()) + "/" + std::string(at_a.begin(), at_a.end());
  }(std::move(a), std::move(b)));
  EXPECT_EQ(got, "ping/pong");
}

}  // namespace
}  // namespace mq::async

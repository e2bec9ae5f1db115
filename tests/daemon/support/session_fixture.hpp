#pragma once
// What the session tests share: a stand-in snapshot codec, an in-process
// viewer that checks what a stream writer would see, and event helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/session/session.hpp"
#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "tests/support/ok.hpp"

namespace mq::daemon::fixture {

using namespace std::chrono_literals;

// How long a wait for something that must happen may take before the test
// fails instead of hanging. Only a guard: the waits return as soon as it
// happens, and a loaded machine (a sanitizer build, a parallel ctest) takes
// many times longer than an idle one to chew through a session's output.
inline constexpr auto kHangLimit = 30000ms;

// A stand-in codec: the screen's size and text. It is enough to see that a
// restored session shows the screen it had and goes on.
inline SnapshotCodec text_codec() {
  SnapshotCodec c;
  c.encode = [](const vt::Terminal& t, const std::function<bool(std::span<const uint8_t>)>& write) -> Status {
    auto ps = pane_state(t);
    std::string text = capture_text(t, 0, ps.active_screen != 0);
    std::vector<uint8_t> out = {uint8_t(ps.cols), uint8_t(ps.cols >> 8), uint8_t(ps.rows), uint8_t(ps.rows >> 8)};
    out.insert(out.end(), text.begin(), text.end());
    if (!write(out)) return err("write failed");
    return ok();
  };
  c.decode = [](std::span<const uint8_t> b) -> Result<std::unique_ptr<vt::Terminal>> {
    if (b.size() < 4) return err("short snapshot");
    auto t = MQ_TRY(create_terminal(uint16_t(b[0] | b[1] << 8), uint16_t(b[2] | b[3] << 8)));
    feed_output(*t, b.subspan(4));
    return t;
  };
  return c;
}

struct Viewer {
  explicit Viewer(async::Receiver<ViewerItem> r) : rx(std::move(r)) {}
  ViewerEntry entry;
  async::Receiver<ViewerItem> rx;
  std::string output;
  uint64_t next_offset = 0;
  std::vector<SessionEvent> events;
  std::vector<stream::Hello> hellos;
  bool snapshot_seen = false;

  static std::unique_ptr<Viewer> make(uint64_t id, bool may_write, std::string label = "viewer") {
    auto [tx, rx] = async::unbounded<ViewerItem>();
    auto v = std::unique_ptr<Viewer>(new Viewer(std::move(rx)));
    v->entry.label = std::move(label);
    v->entry.queue = std::move(tx);
    v->entry.viewer_id = id;
    v->entry.attach_tag = 7;
    v->entry.may_write = may_write;
    return v;
  }
  // The entry for the session; the queue's sending end goes with it, so that
  // the queue ends when the session drops the viewer.
  ViewerEntry attach() {
    ViewerEntry e = entry;
    entry.queue.reset();
    return e;
  }

  static StreamFrame decode(const std::vector<uint8_t>& bytes) {
    FrameDecoder d;
    d.feed(bytes);
    auto f = d.next();
    EXPECT_TRUE(f && f->ok());
    auto root = (**f)->root<wire::SessionStreamFrame>();
    EXPECT_OK(root);
    auto sf = read_stream_frame(*root);
    EXPECT_TRUE(sf.ok() && sf->has_value());
    return **sf;
  }

  // Takes one item like a stream writer does; false on timeout or end.
  bool pump(std::chrono::milliseconds wait = 3000ms) {
    auto r = rx.recv_blocking_for(wait);
    if (!r.value) return false;
    std::visit(
        [&](auto&& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, item::Output>) {
            EXPECT_TRUE(snapshot_seen);
            EXPECT_EQ(it.offset, next_offset);
            next_offset += it.bytes->size();
            output.append(it.bytes->begin(), it.bytes->end());
            entry.queued_bytes->fetch_sub(it.bytes->size());
          } else if constexpr (std::is_same_v<T, item::FrameBytes>) {
            auto f = decode(*it.bytes);
            if (auto* h = std::get_if<stream::Hello>(&f)) hellos.push_back(*h);
            if (auto* e = std::get_if<stream::Event>(&f)) events.push_back(e->event);
            entry.queued_bytes->fetch_sub(kFrameWeight);
          } else {
            EXPECT_EQ(hellos.size(), 1u);
            snapshot_seen = true;
            next_offset = it.offset;
          }
        },
        *r.value);
    return true;
  }
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kHangLimit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      pump(100ms);
    }
    return true;
  }
};

inline std::optional<SessionEvent> next_event(async::BroadcastReceiver<EventItem>& rx, uint64_t id,
                                       std::chrono::milliseconds wait = kHangLimit) {
  auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    auto r = rx.recv_blocking_for(end - std::chrono::steady_clock::now());
    if (r.has_value() && r.value().first == id) return r.value().second;
    if (r.closed()) break;
  }
  return std::nullopt;
}

template <typename E>
std::optional<E> wait_for(async::BroadcastReceiver<EventItem>& rx, uint64_t id) {
  while (auto ev = next_event(rx, id))
    if (auto* e = std::get_if<E>(&*ev)) return *e;
  return std::nullopt;
}

inline SharedBytes bytes(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

inline std::vector<std::string> sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

}  // namespace mq::daemon::fixture

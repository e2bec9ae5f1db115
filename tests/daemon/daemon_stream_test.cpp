// Session streams end to end: a real daemon and relay, sessions running real
// programs, and viewers that rebuild the screen from the snapshot and the
// output they receive, compared with the session's own screen through the
// emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <capnp/any.h>

#include "daemon/snapshot.hpp"
#include "daemon/terminal.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"

namespace mq::testing {
namespace {

using viewer::Connection;

// The screen a viewer rebuilds from what its stream brings.
struct Rebuilt {
  std::unique_ptr<vt::Terminal> term;
  std::vector<size_t> kinds;  // discriminants, in arrival order
  std::vector<std::string> reasons;
  std::vector<stream::Hello> hellos;
  std::vector<SessionEvent> events;
  uint64_t next_offset = 0;
  Bytes snapshot;
  uint64_t snapshot_len = 0;
  // The rebuilt screen just before each new snapshot replaced it, and the
  // snapshot's own screen.
  std::vector<std::pair<std::string, std::string>> resyncs;
  bool ended = false;

  std::string screen() const { return term ? daemon::capture_text(*term, 200, false) : ""; }

  void apply(const StreamFrame& f) {
    kinds.push_back(f.index());
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, stream::Hello>) {
            hellos.push_back(v);
          } else if constexpr (std::is_same_v<T, stream::SnapshotBegin>) {
            snapshot.clear();
            snapshot_len = v.total_len;
            next_offset = v.offset;
          } else if constexpr (std::is_same_v<T, stream::SnapshotChunk>) {
            EXPECT_LE(v.data.size(), kSnapshotChunkBytes);
            snapshot.insert(snapshot.end(), v.data.begin(), v.data.end());
          } else if constexpr (std::is_same_v<T, stream::SnapshotEnd>) {
            ASSERT_EQ(snapshot.size(), snapshot_len);
            auto fresh = daemon::terminal_from_snapshot(snapshot);
            ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
            daemon::feed_output(**fresh, v.pending);
            std::string before = screen();
            term = std::move(*fresh);
            if (!before.empty()) resyncs.emplace_back(before, screen());
          } else if constexpr (std::is_same_v<T, stream::Output>) {
            // Every chunk in order, none missing, after the snapshot's offset.
            ASSERT_EQ(v.offset, next_offset);
            next_offset += v.data.size();
            ASSERT_TRUE(term);
            daemon::feed_output(*term, v.data);
          } else if constexpr (std::is_same_v<T, stream::Resync>) {
            reasons.push_back(v.reason);
          } else if constexpr (std::is_same_v<T, stream::Event>) {
            events.push_back(v.event);
            if (auto* r = std::get_if<event::Resized>(&v.event); r && term) term->resize(r->cols, r->rows);
          }
        },
        f);
  }

  // Reads frames until `done` holds; false when the stream ended or the
  // guard passed first.
  bool pump(Connection& c, const std::function<bool(const Rebuilt&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!done(*this)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      auto f = c.next_frame(200ms);
      if (!f) {
        if (f.error().message() == viewer::kTimedOut) continue;
        ADD_FAILURE() << f.error().to_string();
        return false;
      }
      if (!*f) {
        ended = true;
        return done(*this);
      }
      apply(**f);
      if (::testing::Test::HasFatalFailure()) return false;
    }
    return true;
  }

  bool has_event(size_t which) const {
    for (const auto& e : events)
      if (e.index() == which) return true;
    return false;
  }
};

size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

uint64_t new_session(Connection& ctl, std::vector<std::string> command, uint16_t cols = 80, uint16_t rows = 24) {
  for (auto& r : answers(ctl, req::NewSession{cols, rows, std::move(command), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  ADD_FAILURE() << "no session created";
  return 0;
}

// Asks for a fresh snapshot and waits until it replaced the rebuilt screen.
// With `history_may_be_longer`, the rebuilt screen may hold more history
// than the session still keeps (their scrollback limits count bytes of
// differently laid out pages), but every row the session keeps must match.
void resync_and_compare(Connection& s, Rebuilt& v, const char* when, bool history_may_be_longer = false) {
  size_t before = v.resyncs.size();
  StreamInput resync = stream::RequestSnapshot{};
  ASSERT_TRUE(s.send_input(resync).ok());
  ASSERT_TRUE(v.pump(s, [&](const Rebuilt& r) { return r.resyncs.size() > before; })) << when;
  EXPECT_EQ(v.reasons.back(), "fresh snapshot") << when;
  const auto& [rebuilt, fresh] = v.resyncs.back();
  if (history_may_be_longer && rebuilt.size() > fresh.size())
    EXPECT_EQ(rebuilt.substr(rebuilt.size() - fresh.size()), fresh) << when;
  else
    EXPECT_EQ(rebuilt, fresh) << when;
}

TEST(DaemonStream, EndpointViewerFollowsTheSessionAndTypesIntoIt) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"sh", "-c", "seq 1 40; exec cat"});
  auto viewer = env.remote(AccessMode::ReadWrite);
  ASSERT_TRUE(viewer->send(req::Attach{id, 7}).ok());
  auto s = viewer->accept_stream();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  Connection& stream = **s;

  Rebuilt v;
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.term != nullptr; }));
  // hello, snapshotBegin, snapshotData..., snapshotEnd; no reason first.
  ASSERT_GE(v.kinds.size(), 3u);
  EXPECT_EQ(v.kinds.front(), 0u);
  EXPECT_EQ(v.kinds[1], 1u);
  EXPECT_EQ(v.kinds.back(), 3u);
  EXPECT_TRUE(v.reasons.empty());
  ASSERT_EQ(v.hellos.size(), 1u);
  EXPECT_EQ(v.hellos[0].session_id, id);
  EXPECT_EQ(v.hellos[0].attach_tag, 7u);
  EXPECT_TRUE(v.hellos[0].controlling);

  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.screen().find("40") != std::string::npos; }));
  ASSERT_TRUE(stream.send_input(stream::Input{Bytes{'h', 'e', 'l', 'l', 'o', '\n'}}).ok());
  // The terminal echoes the line and cat writes it back.
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return count(r.screen(), "hello") == 2; })) << v.screen();
  resync_and_compare(stream, v, "after typing");

  ASSERT_TRUE(stream.send_input(stream::Resize{100, 30, 0, 0}).ok());
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(1); }));
  EXPECT_EQ(v.term->cols(), 100);
  resync_and_compare(stream, v, "after the resize");

  ASSERT_TRUE(ctl->send(req::RenameSession{id, "renamed"}).ok());
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(2); }));
  EXPECT_EQ(v.hellos.back().info.id, id);
  resync_and_compare(stream, v, "after the rename");
  EXPECT_EQ(v.hellos.back().info.title, "renamed");

  ASSERT_TRUE(stream.send_input(stream::Input{Bytes{0x04}}).ok());  // end of input: cat exits
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(6); }));
  resync_and_compare(stream, v, "after the exit");

  // Killing the session ends its stream.
  ASSERT_TRUE(ctl->send(req::KillSession{id}).ok());
  EXPECT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.ended; }));
  s->reset();
}

TEST(DaemonStream, ReadOnlyViewerWatchesButCannotType) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"cat"});

  auto watcher = env.remote(AccessMode::ReadOnly);
  ASSERT_TRUE(watcher->send(req::Attach{id, 1}).ok());
  auto s = watcher->accept_stream();
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  Rebuilt ro;
  ASSERT_TRUE(ro.pump(**s, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_FALSE(ro.hellos[0].controlling);
  ASSERT_TRUE((*s)->send_input(stream::Input{Bytes{'r', 'o', '-', 'x', '\n'}}).ok());
  ASSERT_TRUE((*s)->send_input(stream::TakeControl{}).ok());

  // An inline stream on the control socket, typing for real.
  auto typist = env.local("typist");
  // The connection is the session stream from the answer on: no ping after it.
  auto ok = typist->call(req::AttachInline{id, 2});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<rep::AttachInlineOk>(*ok));
  Rebuilt rw;
  ASSERT_TRUE(rw.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_TRUE(rw.hellos[0].controlling);
  ASSERT_TRUE(typist->send_input(stream::Input{Bytes{'r', 'w', '-', 'y', '\n'}}).ok());

  // The read-only stream keeps working for output; its input went nowhere.
  ASSERT_TRUE(ro.pump(**s, [](const Rebuilt& r) { return count(r.screen(), "rw-y") == 2; })) << ro.screen();
  EXPECT_EQ(count(ro.screen(), "ro-x"), 0u);
  resync_and_compare(**s, ro, "read-only viewer");
  EXPECT_EQ(ro.hellos.back().info.controller_name, std::optional<std::string>("typist"));

  // `attach` on the control socket cannot open a stream: only logged.
  EXPECT_EQ(answer(*ctl, req::Attach{id, 3}), "(none)");
  EXPECT_TRUE(env.daemon().wait_log("viewer local: cannot open session stream: the local socket carries control only"));
  s->reset();
}

TEST(DaemonStream, ViewerThatStopsReadingIsResynced) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"sh", "-c", "read go; seq 1 1000000; exec cat"});
  auto slow = env.local("slow");
  auto ok = slow->call(req::AttachInline{id, 9});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<rep::AttachInlineOk>(*ok));
  Rebuilt v;
  ASSERT_TRUE(v.pump(*slow, [](const Rebuilt& r) { return r.term != nullptr; }));
  // The viewer reads nothing while the program writes about 10 MB.
  ASSERT_TRUE(slow->send_input(stream::Input{Bytes{'\n'}}).ok());
  ASSERT_TRUE(env.daemon().wait_log("lagging, dropped for resync"));
  ASSERT_TRUE(v.pump(*slow, [](const Rebuilt& r) {
    return !r.reasons.empty() && r.screen().find("1000000") != std::string::npos;
  }));
  EXPECT_EQ(v.reasons.front(), "fresh snapshot");
  EXPECT_GE(v.hellos.size(), 2u);
  resync_and_compare(*slow, v, "after the lag", true);
}

// An input frame with a raw discriminant this daemon has no variant for.
Bytes input_with_discriminant(uint16_t which) {
  OutMessage msg;
  auto root = msg.initRoot<wire::SessionStreamInput>();
  write_stream_input(stream::Input{Bytes{'z'}}, root);
  capnp::AnyStruct::Builder any{wire::SessionStreamInput::Builder(root)};
  auto data = any.getDataSection();
  data[0] = kj::byte(which & 0xff);
  data[1] = kj::byte(which >> 8);
  Bytes out;
  EXPECT_TRUE(append_frame(out, msg).ok());
  return out;
}

TEST(DaemonStream, UnknownInputIsIgnoredAndAnOversizedFrameEndsTheStream) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"cat"});
  auto c = env.local("typist");
  auto ok = c->call(req::AttachInline{id, 4});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<rep::AttachInlineOk>(*ok));
  Rebuilt v;
  ASSERT_TRUE(v.pump(*c, [](const Rebuilt& r) { return r.term != nullptr; }));
  for (uint16_t which : {3, 7}) ASSERT_TRUE(c->send_raw(input_with_discriminant(which)).ok());
  ASSERT_TRUE(c->send_input(stream::Input{Bytes{'g', 'o', 'n', '\n'}}).ok());
  ASSERT_TRUE(v.pump(*c, [](const Rebuilt& r) { return count(r.screen(), "gon") == 2; })) << v.screen();
  EXPECT_EQ(v.screen().find('z'), std::string::npos);
  // A length prefix past 1,048,576 bytes.
  ASSERT_TRUE(c->send_raw(Bytes{0x01, 0x00, 0x10, 0x00}).ok());
  EXPECT_TRUE(v.pump(*c, [](const Rebuilt& r) { return r.ended; }));
}

}  // namespace
}  // namespace mq::testing

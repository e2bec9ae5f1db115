// Session streams end to end: a real daemon and relay, sessions running real
// programs, and viewers that rebuild the screen from the snapshot and the
// output they receive, compared with the session's own screen through the
// emulator.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <capnp/any.h>
#include <fmt/format.h>

#include "daemon/session/session.hpp"
#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/rebuilt_screen.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {
namespace {

using viewer::Connection;

uint64_t new_session(Connection& ctl, std::vector<std::string> command, uint16_t cols = 80, uint16_t rows = 24) {
  for (auto& r : answers(ctl, req::NewSession{cols, rows, std::move(command), std::nullopt, {}}))
    if (auto* c = std::get_if<rep::SessionCreated>(&r)) return c->info.id;
  ADD_FAILURE() << "no session created";
  return 0;
}

// Asks for a fresh snapshot and waits until it replaced the rebuilt screen.
// With `history_may_differ`, the rebuilt screen and the session may keep
// different amounts of history (their scrollback limits count bytes of
// pages laid out differently), but the rows both keep must match.
void resync_and_compare(Connection& s, Rebuilt& v, const char* when, bool history_may_differ = false) {
  size_t before = v.resyncs.size();
  StreamInput resync = stream::RequestSnapshot{};
  ASSERT_OK(s.send_input(resync));
  ASSERT_TRUE(v.pump(s, [&](const Rebuilt& r) { return r.resyncs.size() > before; })) << when;
  EXPECT_EQ(v.reasons.back(), "fresh snapshot") << when;
  const auto& [rebuilt, fresh] = v.resyncs.back();
  if (history_may_differ) {
    // Both end with the screen: the shorter must be the longer's tail.
    size_t common = std::min(rebuilt.size(), fresh.size());
    EXPECT_EQ(rebuilt.substr(rebuilt.size() - common), fresh.substr(fresh.size() - common)) << when;
  } else {
    EXPECT_EQ(rebuilt, fresh) << when;
  }
}

TEST(DaemonStream, EndpointViewerFollowsTheSessionAndTypesIntoIt) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"sh", "-c", "seq 1 40; exec cat"});
  auto viewer = env.remote(AccessMode::ReadWrite);
  ASSERT_OK(viewer->send(req::Attach{id, 7}));
  auto s = viewer->accept_stream();
  ASSERT_OK(s);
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
  ASSERT_OK(stream.send_input(stream::Input{Bytes{'h', 'e', 'l', 'l', 'o', '\n'}}));
  // The terminal echoes the line and cat writes it back.
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return count(r.screen(), "hello") == 2; })) << v.screen();
  resync_and_compare(stream, v, "after typing");

  ASSERT_OK(stream.send_input(stream::Resize{100, 30, 0, 0}));
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(1); }));
  EXPECT_EQ(v.term->cols(), 100);
  resync_and_compare(stream, v, "after the resize");

  ASSERT_OK(ctl->send(req::RenameSession{id, "renamed"}));
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(2); }));
  EXPECT_EQ(v.hellos.back().info.id, id);
  resync_and_compare(stream, v, "after the rename");
  EXPECT_EQ(v.hellos.back().info.title, "renamed");

  ASSERT_OK(stream.send_input(stream::Input{Bytes{0x04}}));  // end of input: cat exits
  ASSERT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.has_event(6); }));
  resync_and_compare(stream, v, "after the exit");

  // Killing the session ends its stream.
  ASSERT_OK(ctl->send(req::KillSession{id}));
  EXPECT_TRUE(v.pump(stream, [](const Rebuilt& r) { return r.ended; }));
  s->reset();
}

TEST(DaemonStream, ReadOnlyViewerWatchesButCannotType) {
  DaemonEnv env;
  auto ctl = env.local("ctl");
  uint64_t id = new_session(*ctl, {"cat"});

  auto watcher = env.remote(AccessMode::ReadOnly);
  ASSERT_OK(watcher->send(req::Attach{id, 1}));
  auto s = watcher->accept_stream();
  ASSERT_OK(s);
  Rebuilt ro;
  ASSERT_TRUE(ro.pump(**s, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_FALSE(ro.hellos[0].controlling);
  ASSERT_OK((*s)->send_input(stream::Input{Bytes{'r', 'o', '-', 'x', '\n'}}));
  ASSERT_OK((*s)->send_input(stream::TakeControl{}));

  // An inline stream on the control socket, typing for real.
  auto typist = env.local("typist");
  // The connection is the session stream from the answer on: no ping after it.
  auto ok = typist->call(req::AttachInline{id, 2});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<rep::AttachInlineOk>(*ok));
  Rebuilt rw;
  ASSERT_TRUE(rw.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_TRUE(rw.hellos[0].controlling);
  ASSERT_OK(typist->send_input(stream::Input{Bytes{'r', 'w', '-', 'y', '\n'}}));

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
  const uint64_t attached_at = v.next_offset;
  // The viewer reads nothing while the program writes about 10 MB.
  ASSERT_OK(slow->send_input(stream::Input{Bytes{'\n'}}));
  ASSERT_TRUE(env.daemon().wait_log("lagging, dropped for resync"));
  // The resync comes without the output that was queued when the viewer
  // was dropped: only what was already on its way arrives first.
  ASSERT_TRUE(v.pump(*slow, [](const Rebuilt& r) { return !r.reasons.empty(); }));
  EXPECT_LT(v.next_offset - attached_at, daemon::kLagLimit / 2);
  ASSERT_TRUE(v.pump(*slow, [](const Rebuilt& r) {
    return !r.reasons.empty() && r.screen().find("1000000") != std::string::npos;
  }));
  EXPECT_EQ(v.reasons.front(), "fresh snapshot");
  EXPECT_GE(v.hellos.size(), 2u);
  resync_and_compare(*slow, v, "after the lag", true);
}

// A viewer may ask for any size; the terminal gets at most the largest one,
// and the record, the program's pty and the emulator all tell the size it
// really has.
TEST(DaemonStream, ATerminalIsNeverLargerThanTheLargestSize) {
  using daemon::kMaxTerminalCols;
  using daemon::kMaxTerminalRows;
  DaemonEnv env;
  auto ctl = env.local("ctl");
  auto created = answers(*ctl, req::NewSession{65535, 65535, {"sh"}, std::nullopt, {}});
  auto* made = created.size() == 1 ? std::get_if<rep::SessionCreated>(&created[0]) : nullptr;
  ASSERT_TRUE(made);
  EXPECT_EQ(made->info.cols, kMaxTerminalCols);
  EXPECT_EQ(made->info.rows, kMaxTerminalRows);
  const uint64_t id = made->info.id;

  auto typist = env.local("typist");
  auto ok = typist->call(req::AttachInline{id, 1});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<rep::AttachInlineOk>(*ok));
  Rebuilt v;
  ASSERT_TRUE(v.pump(*typist, [](const Rebuilt& r) { return r.term != nullptr; }));
  EXPECT_EQ(v.term->cols(), kMaxTerminalCols);
  EXPECT_EQ(v.term->rows(), kMaxTerminalRows);

  struct Case {
    uint16_t cols, rows, want_cols, want_rows;
  } cases[] = {
      {100, 30, 100, 30},
      {8192, 8192, kMaxTerminalCols, kMaxTerminalRows},
      {120, 40, 120, 40},
      {65535, 65535, kMaxTerminalCols, kMaxTerminalRows},
      {kMaxTerminalCols + 1, 50, kMaxTerminalCols, 50},
      {90, kMaxTerminalRows + 1, 90, kMaxTerminalRows},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.cols, c.rows));
    ++n;
    size_t events = v.events.size();
    ASSERT_OK(typist->send_input(stream::Resize{c.cols, c.rows, 0, 0}));
    ASSERT_TRUE(v.pump(*typist, [&](const Rebuilt& r) {
      for (size_t i = events; i < r.events.size(); ++i)
        if (std::holds_alternative<event::Resized>(r.events[i])) return true;
      return false;
    }));
    event::Resized told;
    for (size_t i = events; i < v.events.size(); ++i)
      if (auto* r = std::get_if<event::Resized>(&v.events[i])) told = *r;
    EXPECT_EQ(told.cols, c.want_cols);
    EXPECT_EQ(told.rows, c.want_rows);

    auto listed = answers(*ctl, req::ListSessions{});
    auto* list = listed.size() == 1 ? std::get_if<rep::Sessions>(&listed[0]) : nullptr;
    ASSERT_TRUE(list && list->sessions.size() == 1);
    EXPECT_EQ(list->sessions[0].cols, c.want_cols);
    EXPECT_EQ(list->sessions[0].rows, c.want_rows);

    // The program's own view of its terminal.
    std::string ask = fmt::format("stty size | sed 's/^/size-{}: /'\n", n);
    ASSERT_OK(typist->send_input(stream::Input{Bytes(ask.begin(), ask.end())}));
    std::string said = fmt::format("size-{}: {} {}", n, c.want_rows, c.want_cols);
    EXPECT_TRUE(v.pump(*typist, [&](const Rebuilt& r) { return r.screen().find(said) != std::string::npos; }))
        << v.screen();

    // The emulator's, from a fresh snapshot.
    size_t before = v.resyncs.size();
    ASSERT_OK(typist->send_input(stream::RequestSnapshot{}));
    ASSERT_TRUE(v.pump(*typist, [&](const Rebuilt& r) { return r.resyncs.size() > before; }));
    EXPECT_EQ(v.term->cols(), c.want_cols);
    EXPECT_EQ(v.term->rows(), c.want_rows);
  }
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
  EXPECT_OK(append_frame(out, msg));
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
  for (uint16_t which : {3, 7}) ASSERT_OK(c->send_raw(input_with_discriminant(which)));
  ASSERT_OK(c->send_input(stream::Input{Bytes{'g', 'o', 'n', '\n'}}));
  ASSERT_TRUE(v.pump(*c, [](const Rebuilt& r) { return count(r.screen(), "gon") == 2; })) << v.screen();
  EXPECT_EQ(v.screen().find('z'), std::string::npos);
  // A length prefix past 1,048,576 bytes.
  ASSERT_OK(c->send_raw(Bytes{0x01, 0x00, 0x10, 0x00}));
  EXPECT_TRUE(v.pump(*c, [](const Rebuilt& r) { return r.ended; }));
}

}  // namespace
}  // namespace mq::testing

// Sessions with the daemon's own snapshot codec: the snapshot a viewer gets
// on attach, and the hand-over of live sessions to a fresh registry.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "daemon/session/handoff.hpp"
#include "daemon/session/registry.hpp"
#include "daemon/session/session_codec.hpp"
#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/support/ok.hpp"

namespace mq::daemon {
namespace {

using namespace std::chrono_literals;

// Every script prints its screen, then the marker, then hands the terminal
// to cat so that the session stays live and echoes input.
struct Screen {
  const char* name;
  const char* script;
};
const Screen kScreens[] = {
    {"colours", "printf '\\033[1;31mred\\033[0m \\033[42mon green\\033[0m \\033[38;5;208morange\\033[0m\\r\\n'"},
    {"history", "seq 1 60"},
    {"wide and combining", "printf '\\344\\275\\240\\345\\245\\275 e\\314\\201 \\360\\237\\231\\202\\r\\n'"},
    {"alternate screen", "printf 'main\\r\\n\\033[?1049h\\033[5;10H\\033[7malt\\033[0m'"},
    {"scrolling region and title", "printf '\\033]2;t\\007\\033[3;10r\\033[10;1Hone\\nline\\nmore\\033[r\\r\\n'"},
};
constexpr std::string_view kMarker = "<ready>";

std::vector<std::string> program(const Screen& s) {
  return {"/bin/sh", "-c", std::string(s.script) + "; printf '<rea''dy>'; exec cat"};
}

SharedBytes bytes(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

// A viewer that keeps the program's output and the snapshot it was sent.
class Viewer {
 public:
  Viewer(const SessionHandle& h, uint64_t id) {
    auto [tx, rx] = async::unbounded<ViewerItem>();
    rx_.emplace(std::move(rx));
    ViewerEntry e;
    e.label = "snapshot-test";
    e.queue = std::move(tx);
    e.viewer_id = id;
    e.may_write = true;
    queued_ = e.queued_bytes;
    EXPECT_TRUE(send_command(h, cmd::AttachViewer{std::move(e)}));
  }
  // Takes items until `done` holds; false when a bounded wait ends first.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto now = std::chrono::steady_clock::now();
      if (now > end) return false;
      auto r = rx_->recv_blocking_for(std::min<std::chrono::steady_clock::duration>(end - now, 100ms));
      if (r.closed) return false;
      if (!r.value) continue;
      if (auto* o = std::get_if<item::Output>(&*r.value)) {
        output.append(o->bytes->begin(), o->bytes->end());
        queued_->fetch_sub(o->bytes->size());
      } else if (auto* s = std::get_if<item::InitialSnapshot>(&*r.value)) {
        snapshot = std::make_shared<const std::vector<uint8_t>>(flatten(*s->snapshot));
      } else {
        queued_->fetch_sub(kFrameWeight);
      }
    }
    return true;
  }
  bool saw(std::string_view text) {
    return until([&] { return output.find(text) != std::string::npos; });
  }

  std::string output;
  SharedBytes snapshot;

 private:
  std::optional<async::Receiver<ViewerItem>> rx_;
  std::shared_ptr<std::atomic<uint64_t>> queued_;
};

template <typename T, typename Make>
std::optional<T> ask(const SessionHandle& h, Make make) {
  auto [tx, rx] = async::oneshot<T>();
  if (!send_command(h, make(std::make_shared<async::OneshotSender<T>>(std::move(tx))))) return std::nullopt;
  auto got = rx.recv_blocking_for(5s);
  if (!got || !got->ok()) return std::nullopt;
  return std::move(**got);
}

// The session's own capture of both screens with all of the history.
struct Capture {
  std::string main, alternate;
  bool operator==(const Capture&) const = default;
};
std::optional<Capture> capture(const SessionHandle& h) {
  auto one = [&](bool alternate) {
    return ask<std::string>(h, [&](auto reply) { return cmd::CaptureText{kScrollbackLines, reply, alternate, std::nullopt}; });
  };
  auto m = one(false), a = one(true);
  if (!m || !a) return std::nullopt;
  return Capture{*m, *a};
}
Capture capture(const vt::Terminal& t) {
  return {capture_text(t, kScrollbackLines, false), capture_text(t, kScrollbackLines, true)};
}

// Output from before a viewer attaches reaches it only inside the snapshot,
// so readiness is read from the session's own screens.
bool wait_ready(const SessionHandle& h) {
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto c = capture(h);
    if (c && (c->main + c->alternate).find(kMarker) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::optional<std::vector<uint8_t>> take_snapshot(const SessionHandle& h) {
  auto r = ask<Result<std::vector<uint8_t>>>(h, [](auto reply) { return cmd::TakeSnapshot{reply}; });
  if (!r || !r->ok()) return std::nullopt;
  return std::move(**r);
}

std::unique_ptr<vt::Terminal> decoded(std::span<const uint8_t> snap) {
  auto t = terminal_from_snapshot(snap);
  EXPECT_OK(t);
  return t.ok() ? std::move(*t) : nullptr;
}

TEST(SessionSnapshot, AttachSnapshotShowsTheSessionsScreen) {
  Registry reg;  // the daemon's own codec
  for (const auto& s : kScreens) {
    SCOPED_TRACE(s.name);
    auto info = reg.create_session(program(s), 40, 12, std::nullopt);
    ASSERT_OK(info);
    auto h = *reg.get_session(info->id);
    ASSERT_TRUE(wait_ready(h));

    Viewer viewer(h, 2);
    ASSERT_TRUE(viewer.until([&] { return viewer.snapshot != nullptr; }));
    auto before = capture(h);
    ASSERT_TRUE(before);
    auto term = decoded(*viewer.snapshot);
    ASSERT_TRUE(term);
    EXPECT_EQ(capture(*term), *before);
    auto ps = pane_state(*term), live = *ask<PaneState>(h, [](auto r) { return cmd::PaneState{r}; });
    EXPECT_EQ(ps.cols, live.cols);
    EXPECT_EQ(ps.rows, live.rows);
    EXPECT_EQ(ps.active_screen, live.active_screen);
    reg.kill_session(info->id);
  }
}

TEST(SessionSnapshot, FrozenSessionsShowTheSameScreenAndGoOnInAFreshRegistry) {
  Registry old_reg;
  std::vector<uint64_t> ids;
  std::vector<std::vector<uint8_t>> snaps;
  std::vector<Capture> captures;
  for (const auto& s : kScreens) {
    auto info = old_reg.create_session(program(s), 40, 12, std::nullopt);
    ASSERT_OK(info);
    auto h = *old_reg.get_session(info->id);
    ASSERT_TRUE(wait_ready(h)) << s.name;
    auto snap = take_snapshot(h);
    auto cap = capture(h);
    ASSERT_TRUE(snap && cap) << s.name;
    ids.push_back(info->id);
    snaps.push_back(std::move(*snap));
    captures.push_back(std::move(*cap));
  }

  auto frozen = old_reg.freeze_sessions();
  ASSERT_OK(frozen);
  ASSERT_EQ(frozen->sessions.size(), std::size(kScreens));
  Registry fresh;
  auto state = handoff_state(std::move(*frozen));
  auto st = fresh.restore_sessions(state);
  ASSERT_OK(st);

  for (size_t i = 0; i < std::size(kScreens); ++i) {
    SCOPED_TRACE(kScreens[i].name);
    auto h = fresh.get_session(ids[i]);
    ASSERT_TRUE(h);
    auto snap = take_snapshot(*h);
    ASSERT_TRUE(snap);
    auto term = decoded(*snap);
    ASSERT_TRUE(term);
    EXPECT_EQ(capture(*term), captures[i]);
    EXPECT_EQ(capture(*h), captures[i]);
    // The image is the one the old process took: the same state re-encodes
    // to the same bytes.
    EXPECT_EQ(*snap, snaps[i]);

    // The child goes on: cat echoes what is typed after the restore.
    Viewer v(*h, 5);
    ASSERT_TRUE(v.until([&] { return v.snapshot != nullptr; }));
    send_command(*h, cmd::Input{bytes("after\n"), 5});
    ASSERT_TRUE(v.saw("after\r\nafter\r\n")) << v.output;
    auto now = capture(*h);
    ASSERT_TRUE(now);
    EXPECT_NE((pane_state(*term).active_screen ? now->alternate : now->main).find("after"), std::string::npos);
  }
  for (auto id : ids) {
    fresh.kill_session(id);
    old_reg.kill_session(id);
  }
}

// The new process starts a session before its history is read, but only
// once the whole snapshot is known to be sound: a damaged history page
// still stops the restore of every session, with the state left whole for
// the previous executable, and a sound one arrives complete.
TEST(SessionSnapshot, ADamagedHistoryStopsTheRestoreAndASoundOneArrivesWhole) {
  Registry old_reg;
  const Screen long_history{"long history", "seq 1 3000"};
  std::vector<uint64_t> ids;
  std::vector<Capture> captures;
  for (int i = 0; i < 3; ++i) {
    auto info = old_reg.create_session(program(long_history), 40, 12, std::nullopt);
    ASSERT_OK(info);
    auto h = *old_reg.get_session(info->id);
    ASSERT_TRUE(wait_ready(h));
    auto cap = capture(h);
    ASSERT_TRUE(cap);
    ASSERT_NE(cap->main.find("1\n2\n3\n"), std::string::npos);
    ids.push_back(info->id);
    captures.push_back(std::move(*cap));
  }
  auto frozen = old_reg.freeze_sessions();
  ASSERT_OK(frozen);
  auto state = handoff_state(std::move(*frozen));
  ASSERT_EQ(state.sessions.size(), 3u);

  // A byte of the oldest history page, near the end of the file, before the
  // final digest.
  const int damaged = state.sessions[1].snapshot_fd.get();
  const off_t size = ::lseek(damaged, 0, SEEK_END);
  ASSERT_GT(size, 200);
  uint8_t byte = 0;
  ASSERT_EQ(::pread(damaged, &byte, 1, size - 100), 1);
  const uint8_t flipped = byte ^ 0x20;
  ASSERT_EQ(::pwrite(damaged, &flipped, 1, size - 100), 1);
  {
    Registry fresh;
    auto st = fresh.restore_sessions(state);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().to_string().find(fmt::format("session {}'s snapshot", ids[1])), std::string::npos)
        << st.error().to_string();
    EXPECT_TRUE(fresh.list_sessions().empty());
    ASSERT_EQ(state.sessions.size(), 3u);
    for (const auto& f : state.sessions) {
      EXPECT_TRUE(f.snapshot_fd.valid());
      EXPECT_TRUE(f.master_fd.valid());
    }
  }

  ASSERT_EQ(::pwrite(damaged, &byte, 1, size - 100), 1);
  Registry fresh;
  auto st = fresh.restore_sessions(state);
  ASSERT_OK(st);
  for (size_t i = 0; i < ids.size(); ++i) {
    auto h = fresh.get_session(ids[i]);
    ASSERT_TRUE(h);
    auto now = capture(*h);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, captures[i]);
    Viewer v(*h, 5);
    ASSERT_TRUE(v.until([&] { return v.snapshot != nullptr; }));
    auto shown = decoded(*v.snapshot);
    ASSERT_TRUE(shown);
    EXPECT_EQ(capture(*shown), captures[i]);
    fresh.kill_session(ids[i]);
    old_reg.kill_session(ids[i]);
  }
}

TEST(SessionSnapshot, CodecReportsAWriterThatStopsAndRejectsDamagedBytes) {
  auto codec = snapshot_codec();
  auto term = create_terminal(20, 5);
  ASSERT_OK(term);
  feed_output(**term, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));

  std::vector<uint8_t> whole;
  ASSERT_TRUE(codec.encode(**term, [&](std::span<const uint8_t> p) {
    whole.insert(whole.end(), p.begin(), p.end());
    return true;
  }));
  auto back = codec.decode(whole);
  ASSERT_OK(back);
  EXPECT_EQ(capture_text(**back, 0, false), capture_text(**term, 0, false));

  auto stopped = codec.encode(**term, [](std::span<const uint8_t>) { return false; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().to_string().find("snapshot encode"), std::string::npos) << stopped.error().to_string();

  struct Damage {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<uint8_t> flipped = whole, cut = whole;
  flipped[flipped.size() / 2] ^= 0x40;
  cut.resize(cut.size() - 1);
  const Damage cases[] = {{"empty", {}}, {"one bit flipped", flipped}, {"last byte cut", cut}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(codec.decode(c.bytes).ok());
  }
}

}  // namespace
}  // namespace mq::daemon

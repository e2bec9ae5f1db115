#pragma once
// A viewer's side of a session stream in the end-to-end suites: the screen
// rebuilt from the snapshot and the output a stream brings, with what else
// came on it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/support/ok.hpp"

namespace mq::testing {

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
  // What each inputRefused said.
  std::vector<std::string> refusals;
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
            ASSERT_OK(fresh);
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
          } else if constexpr (std::is_same_v<T, stream::InputRefused>) {
            refusals.push_back(v.reason);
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

// How often `word` occurs in `text`.
inline size_t count(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

}  // namespace mq::testing

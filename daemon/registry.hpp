#pragma once
// The daemon's table of sessions: creates them with ids counting from 1,
// lists, looks up and kills them, owns the session-event broadcast, and
// freezes every session for an upgrade or restores carried ones.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/session.hpp"
#include "daemon/session_codec.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

// What the freeze collects for the hand-over, and what a new process
// restores from. Dropping it closes every descriptor it carries.
struct FrozenState {
  std::vector<FrozenSession> sessions;
  uint64_t next_id = 1;
};

class Registry {
 public:
  // The daemon's own snapshot codec unless tests inject another.
  explicit Registry(SnapshotCodec codec = snapshot_codec());

  // Blocking: spawns the child through the launcher. The spawn options of a
  // request are accepted and not used by this daemon.
  Result<SessionInfo> create_session(std::vector<std::string> argv, uint16_t cols, uint16_t rows,
                                     std::optional<std::string> cwd, const SpawnOptions& options = {});
  // Where a session would start inside another session's sandbox.
  static Error refuse_sandbox(std::vector<std::string> argv);
  std::optional<SessionHandle> get_session(uint64_t id) const;
  std::vector<SessionInfo> list_sessions() const;
  // True when the id was registered; it is removed and told to end.
  bool kill_session(uint64_t id);
  EventSender events() const { return events_; }
  async::BroadcastReceiver<EventItem> subscribe() const { return events_.subscribe(); }

  // Freezes every session, in ascending id order; on failure every session
  // is resumed and the error returned.
  Result<FrozenState> freeze_sessions();
  // Tells every session to read its terminal again.
  void resume_sessions();
  // Checks every carried snapshot first, then registers every carried
  // session and raises the next id. On a failed check nothing is started and
  // `state` keeps all it carried.
  Status restore_sessions(FrozenState& state);

 private:
  SnapshotCodec codec_;
  EventSender events_;
  mutable std::mutex mu_;
  std::map<uint64_t, SessionHandle> sessions_;
  uint64_t next_id_ = 1;
};

}  // namespace mq::daemon

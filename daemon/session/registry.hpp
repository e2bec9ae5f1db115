#pragma once
// The daemon's table of sessions: creates them with ids counting from 1,
// lists, looks up and kills them, owns the session-event broadcast, and
// freezes every session for an upgrade or restores carried ones.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/session/frozen.hpp"
#include "daemon/session/session.hpp"
#include "daemon/session/session_codec.hpp"
#include "proto/messages.hpp"

namespace mq::daemon {

struct HandoffState;

class Registry {
 public:
  // The daemon's own snapshot codec unless tests inject another.
  explicit Registry(SessionSetup setup = SessionSetup(snapshot_codec()));

  // Blocking: spawns the child through the launcher. The spawn options of a
  // request are accepted and not used by this daemon.
  Result<SessionInfo> create_session(std::vector<std::string> argv, uint16_t cols, uint16_t rows,
                                     std::optional<std::string> cwd, const SpawnOptions& options = {});
  // Where a session would start inside another session's sandbox.
  static Error refuse_sandbox(std::vector<std::string> argv);
  // Absent for a session being killed.
  std::optional<SessionHandle> get_session(uint64_t id) const;
  // A killed session is listed until its program is gone.
  std::vector<SessionInfo> list_sessions() const;
  // True when the id was registered and not already being killed: its
  // program is told to end (a hang-up, SIGKILL to its process group after
  // the grace period) whatever its session is doing, its extra record goes,
  // and it leaves the registry once its program and thread are gone.
  bool kill_session(uint64_t id);
  EventSender events() const { return events_; }
  async::BroadcastReceiver<EventItem> subscribe() const { return events_.subscribe(); }

  // Freezes every session, in ascending id order, then duplicates every
  // session socket; on failure every session is resumed and the error
  // returned. Blocks for as long as the sessions take.
  Result<FrozenState> freeze_sessions();
  // Tells every session to read its terminal again.
  void resume_sessions();
  // Checks every carried snapshot first, then restarts every carried
  // session under its old id, raises the next id and takes back the extras
  // of the sessions it restored. On a failed check nothing is started and
  // `state` keeps all it carried. Carried sockets are left to the hand-over.
  Status restore_sessions(HandoffState& state);
  // The same in two steps: the first checks and registers every carried
  // session, which then takes commands (a viewer's attach, say) but serves
  // them only once the second has started it. The time between is no
  // session's: an upgrade serves its carried viewers in it.
  Status register_carried_sessions(HandoffState& state);
  void start_carried_sessions();

 private:
  friend struct RegistryTestPeer;
  SessionSetup setup_;
  EventSender events_;
  mutable std::mutex mu_;
  mutable std::map<uint64_t, SessionHandle> sessions_;
  // Killed, their program or thread not yet gone.
  mutable std::set<uint64_t> ending_;
  // Forgets the killed sessions that are gone; the lock is held.
  void forget_ended_locked() const;
  std::map<uint64_t, SessionExtra> session_extras_;
  std::map<uint64_t, SessionSocket> session_sockets_;
  uint64_t next_id_ = 1;
  // Registered by `register_carried_sessions`, not yet started.
  std::vector<RestoredSession> carried_;
  std::function<void()> read_carried_histories_;
};

}  // namespace mq::daemon

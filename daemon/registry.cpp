#include "daemon/registry.hpp"

#include <unistd.h>

#include "platform/base/log.hpp"

namespace mq::daemon {

Registry::Registry(SnapshotCodec codec)
    : codec_(std::move(codec)), events_(async::broadcast<EventItem>(kEventCapacity)) {}

Result<SessionInfo> Registry::create_session(std::vector<std::string> argv, uint16_t cols, uint16_t rows,
                                             std::optional<std::string> cwd, const SpawnOptions&) {
  SpawnRequest req;
  {
    std::lock_guard lock(mu_);
    req.id = next_id_++;
  }
  req.argv = std::move(argv);
  req.cols = cols;
  req.rows = rows;
  req.cwd = std::move(cwd);
  SessionHandle handle = MQ_TRY(spawn_session(std::move(req), events_, codec_));
  SessionInfo info = session_info(handle);
  std::lock_guard lock(mu_);
  sessions_.insert_or_assign(handle.id, std::move(handle));
  return info;
}

Error Registry::refuse_sandbox(std::vector<std::string>) {
  return err("this daemon does not sandbox sessions (that is wendlark)");
}

std::optional<SessionHandle> Registry::get_session(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionInfo> Registry::list_sessions() const {
  std::lock_guard lock(mu_);
  std::vector<SessionInfo> out;
  for (const auto& [id, h] : sessions_) out.push_back(session_info(h));
  return out;
}

bool Registry::kill_session(uint64_t id) {
  std::optional<SessionHandle> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  (void)send_command(*removed, cmd::KillChild{});
  return true;
}

Result<FrozenState> Registry::freeze_sessions() {
  std::vector<SessionHandle> handles;
  FrozenState state;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : sessions_) handles.push_back(h);
    state.next_id = next_id_;
  }
  auto frozen = [&]() -> Status {
    for (const auto& h : handles) {
      auto [tx, rx] = async::oneshot<Result<FrozenSession>>();
      if (!send_command(h, cmd::Freeze{std::make_shared<async::OneshotSender<Result<FrozenSession>>>(std::move(tx))}))
        continue;
      auto answer = rx.recv_blocking();
      if (!answer) continue;  // the actor ended without answering
      if (!answer->ok()) return std::move(*answer).error().context(fmt::format("freezing session {}", h.id));
      state.sessions.push_back(std::move(**answer));
    }
    return ok();
  }();
  if (!frozen) {
    state.sessions.clear();
    resume_sessions();
    return std::move(frozen).error();
  }
  return state;
}

void Registry::resume_sessions() {
  std::vector<SessionHandle> handles;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, h] : sessions_) handles.push_back(h);
  }
  for (const auto& h : handles) (void)send_command(h, cmd::ResumeReading{});
}

Status Registry::restore_sessions(FrozenState& state) {
  for (const auto& f : state.sessions) {
    auto check = [&]() -> Status {
      Fd copy = MQ_TRY(dup_cloexec(f.snapshot_fd.get()));
      if (::lseek(copy.get(), 0, SEEK_SET) < 0) return Error::system();
      std::vector<uint8_t> bytes;
      for (;;) {
        uint8_t buf[65536];
        ssize_t n = ::read(copy.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::system();
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
      }
      MQ_TRY(codec_.decode(bytes));
      return ok();
    }();
    if (!check) return std::move(check).error().context(fmt::format("session {}'s snapshot", f.id));
  }
  std::lock_guard lock(mu_);
  auto carried = std::move(state.sessions);
  state.sessions.clear();
  for (auto& f : carried) {
    const uint64_t id = f.id;
    auto handle = restore_session(std::move(f), events_, codec_);
    if (!handle) {
      log::get("marrowquilld::session")->warn("session {}: cannot restore: {}", id, handle.error().to_string());
      continue;
    }
    sessions_.insert_or_assign(id, std::move(*handle));
  }
  next_id_ = std::max(next_id_, state.next_id);
  return ok();
}

}  // namespace mq::daemon

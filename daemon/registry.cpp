#include "daemon/registry.hpp"

#include "daemon/handoff.hpp"

#include <unistd.h>

#include "platform/base/log.hpp"

namespace mq::daemon {

namespace {
std::shared_ptr<spdlog::logger> rlog() { return log::get("marrowquilld::registry"); }
}  // namespace

Registry::Registry(SessionSetup setup)
    : setup_(std::move(setup)), events_(async::broadcast<EventItem>(kEventCapacity)) {}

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
  // Registered before `Created` goes out: whoever hears of the session can
  // look it up.
  SessionHandle handle = MQ_TRY(spawn_session(std::move(req), events_, setup_, [this](const SessionHandle& h) {
    std::lock_guard lock(mu_);
    sessions_.insert_or_assign(h.id, h);
  }));
  return session_info(handle);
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
  std::optional<SessionExtra> removed_extra;
  {
    std::lock_guard lock(mu_);
    if (auto e = session_extras_.find(id); e != session_extras_.end()) {
      removed_extra = std::move(e->second);
      session_extras_.erase(e);
    }
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  (void)send_command(*removed, cmd::KillChild{});
  return true;
}

Result<FrozenState> Registry::freeze_sessions() {
  struct SocketCopy {
    uint64_t id;
    int fd;
    std::vector<uint8_t> data;
  };
  std::vector<SessionHandle> handles;
  std::vector<SocketCopy> sockets;
  FrozenState state;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, sock] : session_sockets_) sockets.push_back({id, sock.socket.get(), sock.data});
    for (const auto& [id, h] : sessions_) handles.push_back(h);
    state.next_id = next_id_;
    for (const auto& [id, extra] : session_extras_) state.extras.emplace_back(id, extra);
  }
  auto frozen = [&]() -> Status {
    for (auto& h : handles) {
      auto [tx, rx] = async::oneshot<Result<FrozenSession>>();
      bool sent = send_command(h, cmd::Freeze{std::make_shared<async::OneshotSender<Result<FrozenSession>>>(std::move(tx))});
      if (!sent) continue;  // the actor has ended: not carried
      auto answer = rx.recv_blocking();
      if (!answer) continue;  // the actor ended without answering
      if (!answer->ok()) return std::move(*answer).error().context(fmt::format("freezing session {}", h.id));
      state.sessions.push_back(std::move(**answer));
    }
    for (auto& sock : sockets) {
      int copy = MQ_TRY_CTX(dup_fd(sock.fd), "session {}'s socket", sock.id);
      state.sockets.push_back(CarriedSocket{sock.id, Fd(copy), std::move(sock.data)});
    }
    return ok();
  }();
  handles.clear();
  if (!frozen) {
    // Dropping what was collected closes every descriptor carried so far.
    state = FrozenState{};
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

namespace {

Status check_snapshot(const FrozenSession& f, const SnapshotCodec& codec) {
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
  MQ_TRY(codec.decode(bytes));
  return ok();
}

}  // namespace

Status Registry::restore_sessions(HandoffState& state) {
  // Every snapshot must decode before anything starts, so that a failure
  // leaves the state whole for the previous executable.
  for (const auto& f : state.sessions) {
    if (!f.snapshot_fd.valid() || !f.master_fd.valid())
      return err("the carried record has no descriptor").context(fmt::format("session {}'s snapshot", f.id));
    if (auto st = check_snapshot(f, setup_.codec); !st)
      return std::move(st).error().context(fmt::format("session {}'s snapshot", f.id));
  }
  std::lock_guard lock(mu_);
  next_id_ = std::max(next_id_, state.next_session_id);
  auto carried = std::exchange(state.sessions, {});
  for (auto& f : carried) {
    const uint64_t id = f.id;
    auto handle = restore_session(std::move(f), events_, setup_);
    if (!handle) {
      rlog()->warn("session {} not restored: {}", id, handle.error().to_string());
      continue;
    }
    sessions_.insert_or_assign(id, std::move(*handle));
  }
  for (auto& [id, extra] : std::exchange(state.session_extras, {}))
    if (sessions_.contains(id)) session_extras_.insert_or_assign(id, std::move(extra));
  return ok();
}

}  // namespace mq::daemon

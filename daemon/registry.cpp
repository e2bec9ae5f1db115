#include "daemon/registry.hpp"

#include "daemon/handoff.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/base/log.hpp"

namespace mq::daemon {

namespace {
std::shared_ptr<spdlog::logger> rlog() { return log::get("marrowquilld::registry"); }

// Hangs up on the child of a session that could not be rebuilt (its
// terminal master is already closed) and reaps it in the background.
void end_unrestored_child(uint64_t id, pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGHUP);
  ::kill(pid, SIGCONT);
  try {
    std::thread([id, pid] {
      name_thread(fmt::format("pty-wait-{}", id));
      // A program that ignores the hang-up is killed after a grace period.
      int status = 0;
      for (int i = 0; i < 500; ++i) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread the child stays a zombie until the daemon ends.
  }
}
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
    // Every session is asked first and the answers collected after, so that
    // the sessions stop their readers and encode their screens side by side:
    // the upgrade's pause is then the slowest session's, not their sum.
    struct Asked {
      uint64_t id;
      async::OneshotReceiver<Result<FrozenSession>> answer;
    };
    std::vector<Asked> asked;
    for (auto& h : handles) {
      auto [tx, rx] = async::oneshot<Result<FrozenSession>>();
      bool sent = send_command(h, cmd::Freeze{std::make_shared<async::OneshotSender<Result<FrozenSession>>>(std::move(tx))});
      if (!sent) continue;  // the actor has ended: not carried
      asked.push_back({h.id, std::move(rx)});
    }
    std::optional<Error> failed;
    for (auto& a : asked) {
      auto answer = a.answer.recv_blocking();
      if (!answer) continue;  // the actor ended without answering
      if (!answer->ok()) {
        if (!failed) failed = std::move(*answer).error().context(fmt::format("freezing session {}", a.id));
        continue;
      }
      state.sessions.push_back(std::move(**answer));
    }
    if (failed) return std::move(*failed);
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

Result<std::unique_ptr<vt::Terminal>> decode_carried_snapshot(const FrozenSession& f, const SnapshotCodec& codec) {
  if (!f.snapshot_fd.valid() || !f.master_fd.valid()) return err("the carried record has no descriptor");
  Fd copy = MQ_TRY(dup_cloexec(f.snapshot_fd.get()));
  if (::lseek(copy.get(), 0, SEEK_SET) < 0) return Error::system();
  std::vector<uint8_t> bytes;
  for (;;) {
    uint8_t buf[65536];
    ssize_t n = ::read(copy.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading the session snapshot");
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  return codec.decode(bytes);
}

// Decodes every carried snapshot, several at a time: decoding long
// histories is most of the time an upgrade keeps the sessions waiting.
std::vector<Result<std::unique_ptr<vt::Terminal>>> decode_carried_snapshots(const std::vector<FrozenSession>& carried,
                                                                           const SnapshotCodec& codec) {
  std::vector<std::optional<Result<std::unique_ptr<vt::Terminal>>>> slots(carried.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < carried.size();) slots[i].emplace(decode_carried_snapshot(carried[i], codec));
  };
  const size_t workers = std::min<size_t>(carried.size(), std::max(1u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  std::vector<Result<std::unique_ptr<vt::Terminal>>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

}  // namespace

Status Registry::restore_sessions(HandoffState& state) {
  // Every snapshot must decode before anything starts, so that a failure
  // leaves the state whole for the previous executable.
  auto terminals = decode_carried_snapshots(state.sessions, setup_.codec);
  for (size_t i = 0; i < terminals.size(); ++i) {
    if (!terminals[i])
      return std::move(terminals[i]).error().context(fmt::format("session {}'s snapshot", state.sessions[i].id));
  }
  std::lock_guard lock(mu_);
  next_id_ = std::max(next_id_, state.next_session_id);
  auto carried = std::exchange(state.sessions, {});
  for (size_t i = 0; i < carried.size(); ++i) {
    FrozenSession& f = carried[i];
    const uint64_t id = f.id;
    const auto pid = static_cast<pid_t>(f.pid);
    const bool child_reaped = f.pending_exit || f.exit_recorded;
    auto handle = restore_session(std::move(f), std::move(*terminals[i]), events_, setup_);
    if (!handle) {
      // Nothing would ever read its terminal or wait for its child again:
      // the session ends rather than linger unseen.
      rlog()->warn("session {} not restored: {}; ending it", id, handle.error().to_string());
      if (!child_reaped) end_unrestored_child(id, pid);
      continue;
    }
    sessions_.insert_or_assign(id, std::move(*handle));
  }
  for (auto& [id, extra] : std::exchange(state.session_extras, {}))
    if (sessions_.contains(id)) session_extras_.insert_or_assign(id, std::move(extra));
  return ok();
}

}  // namespace mq::daemon

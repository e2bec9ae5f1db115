#include "daemon/session/registry.hpp"

#include "daemon/session/handoff.hpp"

#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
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

// Nothing would ever read its terminal or wait for its child again: the
// session ends rather than linger unseen.
void end_unrestored(uint64_t id, pid_t pid, bool child_reaped, const Error& why) {
  rlog()->warn("session {} not restored: {}; ending it", id, why.to_string());
  if (!child_reaped) end_unrestored_child(id, pid);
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

void Registry::forget_ended_locked() const {
  for (auto it = ending_.begin(); it != ending_.end();) {
    auto session = sessions_.find(*it);
    if (session == sessions_.end() || session_ended(session->second)) {
      if (session != sessions_.end()) sessions_.erase(session);
      it = ending_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<SessionHandle> Registry::get_session(uint64_t id) const {
  std::lock_guard lock(mu_);
  if (ending_.contains(id)) return std::nullopt;
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<SessionInfo> Registry::list_sessions() const {
  std::lock_guard lock(mu_);
  forget_ended_locked();
  std::vector<SessionInfo> out;
  for (const auto& [id, h] : sessions_) out.push_back(session_info(h));
  return out;
}

bool Registry::kill_session(uint64_t id) {
  std::optional<SessionHandle> killed;
  std::optional<SessionExtra> removed_extra;
  {
    std::lock_guard lock(mu_);
    forget_ended_locked();
    auto it = sessions_.find(id);
    if (it == sessions_.end() || ending_.contains(id)) return false;
    if (auto e = session_extras_.find(id); e != session_extras_.end()) {
      removed_extra = std::move(e->second);
      session_extras_.erase(e);
    }
    killed = it->second;
    if (session_ended(*killed)) {
      sessions_.erase(it);  // nothing is left to end
      return true;
    }
    ending_.insert(id);
  }
  // Straight to the program's waiter, and to the session, which stops once
  // the waiter has seen the program and its process group go.
  killed->program_end.end();
  (void)send_command(*killed, cmd::KillChild{});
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
    forget_ended_locked();
    for (const auto& [id, h] : sessions_)
      if (!ending_.contains(id)) handles.push_back(h);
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

// A thread's niceness applies to it alone on Linux.
constexpr int kHistoryNice = 10;

size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::max(1, CPU_COUNT(&set));
}

// A carried snapshot decoded: the whole terminal, or its screens with the
// history still to be read.
struct CarriedTerminal {
  std::unique_ptr<vt::Terminal> terminal;
  std::function<Status(vt::Terminal&)> history;
};

// A carried snapshot's file mapped into memory. Its pages are in memory
// already: copying them into a buffer of our own faulted in every page of
// that buffer, most of the time between the exec and the first session's
// start.
struct MappedFile {
  void* addr;
  size_t size;
  MappedFile(void* a, size_t n) : addr(a), size(n) {}
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { ::munmap(addr, size); }
};

std::optional<HeldBytes> map_whole_file(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const auto size = static_cast<size_t>(st.st_size);
  void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
  if (addr == MAP_FAILED) return std::nullopt;
  auto mapped = std::make_shared<const MappedFile>(addr, size);
  return HeldBytes{std::span(static_cast<const uint8_t*>(addr), size), std::move(mapped)};
}

Result<HeldBytes> read_whole_file(int fd) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return Error::system();
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  for (;;) {
    uint8_t buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::from_errno("reading the session snapshot");
    if (n == 0) break;
    bytes->insert(bytes->end(), buf, buf + n);
  }
  return HeldBytes{*bytes, bytes};
}

Result<CarriedTerminal> decode_carried_snapshot(const FrozenSession& f, const SnapshotCodec& codec) {
  // An ended session has given its terminal back.
  const bool ended = f.pty_eof_seen && f.exit_recorded;
  if (!f.snapshot_fd.valid() || (!f.master_fd.valid() && !ended)) return err("the carried record has no descriptor");
  // A duplicate would share the file's offset, so the record's own
  // descriptor serves. A file that cannot be mapped (an empty one, say) is
  // read.
  const int fd = f.snapshot_fd.get();
  std::optional<HeldBytes> mapped = map_whole_file(fd);
  HeldBytes bytes = mapped ? std::move(*mapped) : MQ_TRY(read_whole_file(fd));
  if (codec.decode_split) {
    SplitTerminal split = MQ_TRY(codec.decode_split(std::move(bytes)));
    return CarriedTerminal{std::move(split.screens), std::move(split.history)};
  }
  return CarriedTerminal{MQ_TRY(codec.decode(bytes.bytes)), {}};
}

// Decodes every carried snapshot, several at a time, as far as a session
// needs before it can start: the whole snapshot is checked, but a codec
// that can leave the history for later does.
std::vector<Result<CarriedTerminal>> decode_carried_snapshots(const std::vector<FrozenSession>& carried,
                                                              const SnapshotCodec& codec) {
  std::vector<std::optional<Result<CarriedTerminal>>> slots(carried.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < carried.size();) slots[i].emplace(decode_carried_snapshot(carried[i], codec));
  };
  const size_t workers = std::min(carried.size(), usable_cpus());
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();
  std::vector<Result<CarriedTerminal>> out;
  out.reserve(slots.size());
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// The histories still to be read, one session after another on as many
// threads as this process may run on at once: the first sessions are then
// whole, and serve their viewers, while the later ones are still read,
// instead of all of them at the end. Each session thread waits for its own.
struct HistoryQueue {
  struct Job {
    uint64_t id;
    std::unique_ptr<vt::Terminal> terminal;
    std::function<Status(vt::Terminal&)> history;
    std::promise<std::unique_ptr<vt::Terminal>> done;
  };
  std::vector<Job> jobs;
  std::atomic<size_t> next{0};
  std::atomic<size_t> left{0};
  std::chrono::steady_clock::time_point started;

  void work() {
    for (size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      Job& job = jobs[i];
      if (auto st = job.history(*job.terminal); !st)
        rlog()->warn("session {}: history not restored: {}; it goes on with what was read", job.id,
                     st.error().to_string());
      job.history = nullptr;  // the snapshot's bytes are no longer needed
      job.done.set_value(std::move(job.terminal));
      if (left.fetch_sub(1) == 1) {
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        rlog()->info("histories of {} session(s) read in {} ms", jobs.size(), took.count());
      }
    }
  }
};

void read_histories(std::shared_ptr<HistoryQueue> queue) {
  if (queue->jobs.empty()) return;
  queue->left.store(queue->jobs.size());
  queue->started = std::chrono::steady_clock::now();
  const size_t workers = std::min(queue->jobs.size(), usable_cpus());
  size_t running = 0;
  for (size_t w = 0; w < workers; ++w) {
    try {
      std::thread([queue] {
        name_thread("history");
        // The histories take every CPU for a while after an upgrade; the
        // threads that serve viewers, and the viewers themselves, go first.
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kHistoryNice);
        queue->work();
      }).detach();
      ++running;
    } catch (const std::system_error&) {
      break;
    }
  }
  // Without a thread of its own the histories are read here, before any
  // session starts.
  if (running == 0) queue->work();
}

}  // namespace

Status Registry::restore_sessions(HandoffState& state) {
  MQ_TRY(register_carried_sessions(state));
  start_carried_sessions();
  return ok();
}

Status Registry::register_carried_sessions(HandoffState& state) {
  // Every snapshot must decode before anything starts, so that a failure
  // leaves the state whole for the previous executable.
  auto terminals = decode_carried_snapshots(state.sessions, setup_.codec);
  for (size_t i = 0; i < terminals.size(); ++i) {
    if (!terminals[i])
      return std::move(terminals[i]).error().context(fmt::format("session {}'s snapshot", state.sessions[i].id));
  }
  auto histories = std::make_shared<HistoryQueue>();
  std::vector<TerminalToCome> to_come;
  to_come.reserve(terminals.size());
  for (size_t i = 0; i < terminals.size(); ++i) {
    CarriedTerminal& t = *terminals[i];
    std::promise<std::unique_ptr<vt::Terminal>> ready;
    to_come.push_back(ready.get_future());
    if (t.history)
      histories->jobs.push_back({state.sessions[i].id, std::move(t.terminal), std::move(t.history), std::move(ready)});
    else
      ready.set_value(std::move(t.terminal));
  }
  std::lock_guard lock(mu_);
  next_id_ = std::max(next_id_, state.next_session_id);
  auto carried = std::exchange(state.sessions, {});
  for (size_t i = 0; i < carried.size(); ++i) {
    FrozenSession& f = carried[i];
    const uint64_t id = f.id;
    const auto pid = static_cast<pid_t>(f.pid);
    const bool child_reaped = f.pending_exit || f.exit_recorded;
    auto restored = RestoredSession::prepare(std::move(f), std::move(to_come[i]), events_, setup_);
    if (!restored) {
      end_unrestored(id, pid, child_reaped, restored.error());
      continue;
    }
    sessions_.insert_or_assign(id, restored->handle());
    carried_.push_back(std::move(*restored));
  }
  for (auto& [id, extra] : std::exchange(state.session_extras, {}))
    if (sessions_.contains(id)) session_extras_.insert_or_assign(id, std::move(extra));
  read_carried_histories_ = [histories] { read_histories(histories); };
  return ok();
}

void Registry::start_carried_sessions() {
  std::vector<RestoredSession> carried;
  std::function<void()> read_later;
  {
    std::lock_guard lock(mu_);
    carried = std::exchange(carried_, {});
    read_later = std::exchange(read_carried_histories_, {});
  }
  // Read while the sessions start, in their order, each session's thread
  // waiting for its own.
  if (read_later) read_later();
  for (auto& session : carried) {
    const uint64_t id = session.handle().id;
    if (auto st = session.start(); !st) {
      {
        std::lock_guard lock(mu_);
        sessions_.erase(id);
        session_extras_.erase(id);
      }
      end_unrestored(id, session.pid(), session.child_reaped(), st.error());
    }
  }
}

}  // namespace mq::daemon

/*
 * Takes one upgrade request from the name of a staged file to an exec that replaces the running
 * program. The new executable is checked while the daemon still serves normally; then the sessions
 * are frozen, the local connections hand themselves over, and the collected state is written to a
 * file whose descriptor goes to the new program. The requester is answered before the network
 * endpoint closes, since a successful exec never returns. A failure before that answer leaves the
 * endpoint open; a failed exec is reported separately, and the caller has to bind the endpoint
 * again.
 */
#include "daemon/upgrade/upgrade.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/upgrade/upgrade_guard.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/log.hpp"
#include "platform/base/utf8.hpp"

extern char** environ;

namespace mq::daemon {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::use_awaitable;

namespace {

using Clock = std::chrono::steady_clock;

std::string trim(std::string_view s) {
  return boost::algorithm::trim_copy_if(std::string(s), boost::algorithm::is_any_of(" \t\n\r\f\v"));
}

// Exit code 3 gives "exit status: 3"; a child killed by SIGKILL gives "signal: 9 (Killed)" on
// Linux.
std::string exit_words(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// Who may change a path: only this user and root are trusted.
bool trusted_owner(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Expects an absolute path with its links resolved, since only the directories named in it are
// looked at. A root-owned directory of mode 1777 passes because of its sticky bit, while one of
// mode 0775 is refused whoever owns it.
Status check_not_writable_by_others(const fs::path& real) {
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return Error::from_errno(real.string());
  if (!trusted_owner(st) || (st.st_mode & (S_IWGRP | S_IWOTH)))
    return err("{} can be changed by another user", real.string());
  // Every directory on the way: another user who may rename entries there
  // could swap the file. A sticky directory lets nobody rename what is not
  // theirs.
  for (fs::path dir = real.parent_path();; dir = dir.parent_path()) {
    if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(dir.string());
    bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
    if (!trusted_owner(st) || others_write) return err("{} can be changed by another user", dir.string());
    // The root is its own parent, so the walk has to stop here, after the root itself has been
    // checked.
    if (dir == dir.root_path() || dir.empty()) break;
  }
  return ok();
}

// This process's arguments after the program name.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a zero byte: "prog\0--a\0\0" splits into "prog", "--a" and
  // an empty argument, which is kept, and the first is then dropped. If the file cannot be read,
  // the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string all = ss.str();
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(utf8::lossy(all.substr(start, end - start), utf8::Replace::EachByte));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

// Takes the endpoint by value, so that closing can go on in its own task after the caller has
// stopped waiting for it. The send may then find no receiver, which does not matter.
awaitable<void> close_endpoint(p2p::Endpoint endpoint, async::UnboundedSender<int> done) {
  co_await endpoint.close();
  (void)done.send(0);
}

// Lets the daemon serve on as before: the carried connections close, the
// state's descriptors close, the sessions read again.
void abandon(DaemonState& state, std::vector<std::shared_ptr<void>> kept, HandoffState handoff) {
  kept.clear();
  // The signal has to be lowered again, or connections would go on being told to hand themselves
  // over with no upgrade under way.
  state.carry_signal.send(false);
  release_handoff_state(std::move(handoff));
  state.registry->resume_sessions();
}

}  // namespace

// "tool 1.4.0" gives "1.4.0", while "1.4.0 beta" and "nightly" come back whole. The first
// character is looked at only once a space has been found, so empty text is accepted and returned
// empty.
std::string version_from_output(std::string_view out) {
  auto space = out.find(' ');
  if (space != std::string_view::npos && !(out.front() >= '0' && out.front() <= '9'))
    return std::string(out.substr(space + 1));
  return std::string(out);
}

Result<fs::path> staged_executable(const fs::path& state_dir, const std::string& name) {
  // With no slash and no leading dot the name can only be a direct entry of the upgrade directory;
  // ".." is excluded as well.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos)
    return err("not a file name: {}", name);
  const fs::path path = state_dir / "upgrade" / name;
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return err("{} is not a file", path.string());
  // A symbolic link is accepted: it is resolved here, and the checks below apply to its target,
  // which is also the path returned.
  fs::path real = fs::canonical(path, ec);
  if (ec) return err("{} is not a file", path.string());
  // What is checked is what runs: the real path, which no other user can
  // swap under us.
  if (auto st = check_not_writable_by_others(real); !st)
    return std::move(st).error().context(fmt::format("{} is not safe to run", path.string()));
  return real;
}

// Blocks the calling thread until the child is done or the limit has passed, so it belongs on a
// blocking thread. Output and errors are read while the child runs, because a child that fills a
// pipe nobody empties would never end.
Result<std::string> check_new_version(const fs::path& path, std::chrono::milliseconds limit) {
  const std::string shown = path.string();
  auto running = [&](int e) { return Error::system(e).context(fmt::format("running {} --version", shown)); };
  int out_pipe[2], err_pipe[2];
  // The child loses these descriptors at its exec and keeps only the copies made on 1 and 2, since
  // dup2 does not copy the close-on-exec flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return running(errno);
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return running(errno);
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that what it starts ends with it.
  posix_spawnattr_setpgroup(&attr, 0);
  // Blocked and ignored signals are inherited through an exec. The child starts with none blocked
  // and all at their defaults, whatever this daemon has set for itself.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string program = shown;
  std::string flag = "--version";
  char* argv[] = {program.data(), flag.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number and need not set errno.
  if (spawned != 0) return running(spawned);
  // This process must give up its write ends: while it held them, the reads below would never
  // reach the end of the output.
  out_w.reset();
  err_w.reset();

  const auto deadline = Clock::now() + limit;
  std::string out_text, err_text;
  std::optional<int> status;
  // Does one read of at most 4096 bytes, so the caller comes back for more. The end of the stream
  // or a real error closes the descriptor, which marks that pipe as finished; an interrupted read
  // leaves it open for the next round.
  auto drain = [](Fd& fd, std::string& into) {
    char buf[4096];
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) into.append(buf, static_cast<size_t>(n));
    else if (n == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
  };
  for (;;) {
    // Not asked again once the child has been reaped, because its process id may then belong to
    // another process.
    if (!status) {
      int st = 0;
      pid_t r = ::waitpid(pid, &st, WNOHANG);
      if (r == pid) status = st;
      else if (r < 0 && errno != EINTR) return running(errno);
    }
    // Done once the child has ended and nothing more is waiting in its pipes.
    if (status && !out_r && !err_r) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!status) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        // This wait may block: the child has been sent SIGKILL, which it cannot catch, and it
        // would remain a zombie if it were not collected.
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        return err("{} --version did not finish in time", shown);
      }
      break;  // ended; something it left behind still holds its pipes
    }
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    // poll does not notice the child's exit, so the wait is cut short to let waitpid look again.
    // With 120 ms left a running child is given 50, with 20 ms left 20; once it has ended, the
    // pipes are only looked at without waiting.
    int wait_ms = static_cast<int>(std::min<int64_t>(left.count(), status ? 0 : 50));
    int n = ::poll(fds, 2, wait_ms);
    if (n < 0 && errno != EINTR) return running(errno);
    if (n > 0) {
      if (out_r && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_r, out_text);
      if (err_r && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_r, err_text);
    } else if (status) {
      break;  // ended, and its pipes are quiet
    }
  }
  std::string out = trim(utf8::lossy(out_text, utf8::Replace::EachByte));
  std::string errs = trim(utf8::lossy(err_text, utf8::Replace::EachByte));
  // `status` is set here, since every way out of the loop by break requires that the child has
  // ended. A clean exit that printed nothing but white space also counts as a failure.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0 || out.empty())
    return err("{} --version failed ({}): {}", shown, exit_words(*status), errs);
  return version_from_output(out);
}

Result<HandoffState> collect_handover_state(Registry& registry, DaemonState& state, int control_fd,
                                            std::string executable) {
  // The freeze comes first, so that the rest is gathered while the sessions stand still. If it
  // fails, this returns at once; later failures go through `give_up`, which undoes it.
  HandoffState handoff = handoff_state(MQ_TRY(registry.freeze_sessions()));
  handoff.version = kHandoffVersion;
  handoff.previous_executable = std::move(executable);
  handoff.args = own_arguments();
  handoff.next_viewer_id = next_viewer_id().load();
  handoff.join_grants = state.join_grants.copy();
  state.control_mode_options.with(
      [&](const auto& options) { handoff.control_mode_options.assign(options.begin(), options.end()); });
  handoff.used_tickets = state.used_tickets.recorded(unix_now());
  // Moves `handoff` away, so it may be called only as the last thing before returning.
  auto give_up = [&](Error e) -> Result<HandoffState> {
    release_handoff_state(std::move(handoff));
    registry.resume_sessions();
    return e;
  };
  auto way_back = previous_executable_record(handoff.previous_executable);
  if (!way_back) return give_up(std::move(way_back).error());
  handoff.daemon_extra = std::move(*way_back);
  // The hand-over state owns a duplicate, so releasing it after a failure leaves the daemon's own
  // control socket open.
  auto control = dup_fd(control_fd);
  if (!control) return give_up(std::move(control).error().context("the control socket"));
  handoff.control_fd = Fd(*control);
  return handoff;
}

awaitable<UpgradeOutcome> handle_upgrade_request(UpgradeRequest request, fs::path state_dir, SharedState state,
                                                 p2p::Endpoint endpoint, int control_fd) {
  // Each path answers exactly once. What goes wrong after the success answer is sent through
  // `exec_failed` instead. A requester that has gone away is ignored.
  auto answer = [&](Result<std::string> r) { (void)request.reply.send(std::move(r)); };
  auto refuse = [&](Error e) {
    daemon_log()->warn("upgrade refused: {}", e.to_string());
    answer(std::move(e));
    return UpgradeOutcome::Continue;
  };

  const std::string& name = request.file_name;
  // The same rule as in staged_executable, applied earlier: a bad name is answered without a
  // warning in the log.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string::npos) {
    answer(err("not a file name: {}", name));
    co_return UpgradeOutcome::Continue;
  }
  auto path = staged_executable(state_dir, name);
  if (!path) co_return refuse(std::move(path).error());
  // The way back must exist before anything is frozen.
  auto executable = running_executable_path();
  if (!executable) co_return refuse(std::move(executable).error());
  // Named first: GCC 12 destroys a temporary built in a co_await argument
  // twice.
  auto check = [p = *path] { return check_new_version(p); };
  // Runs on the blocking pool, since waiting for the child here would hold up everything else on
  // this executor.
  auto checked = co_await async::run_blocking(state->blocking, std::move(check));
  if (!checked) co_return refuse(std::move(checked).error());
  const std::string new_version = *checked;
  const std::string exe_path = path->string();
  daemon_log()->info("upgrading from {} to {} ({})", full_version(), new_version, exe_path);

  // Registry and state are captured by reference, which holds because this coroutine waits for the
  // job and its `state` keeps both alive.
  auto collect = [&registry = *state->registry, &s = *state, control_fd, exe = *executable]() mutable {
    return collect_handover_state(registry, s, control_fd, std::move(exe));
  };
  auto collected = co_await async::run_blocking(state->blocking, std::move(collect));
  // No call to abandon here: collect_handover_state has undone its own work, and no connection has
  // been asked to hand over yet.
  if (!collected) {
    daemon_log()->warn("upgrade abandoned: {}", collected.error().to_string());
    answer(std::move(collected).error());
    co_return UpgradeOutcome::Continue;
  }
  HandoffState handoff = std::move(*collected);
  handoff.previous_version = full_version();

  // Every local connection hands itself over at its next clean point.
  auto ex = co_await asio::this_coro::executor;
  // Subscribed before the signal is raised, so that a change made right after it is not missed.
  auto pending = state->pending_carries.subscribe();
  state->carry_signal.send(true);
  // The wait is bounded: a connection that has not handed over within kCarryWait is not in the
  // list taken below and is not carried.
  co_await until_none_left(std::move(pending), Clock::now() + kCarryWait);
  std::vector<std::shared_ptr<void>> kept;
  // The records travel in the state, while `kept` holds the objects behind them. Those must live
  // until the exec, as letting them go closes the connections.
  for (auto& c : state->carried.take()) {
    handoff.viewers.push_back(std::move(c.record));
    kept.push_back(std::move(c.kept));
  }
  daemon_log()->info("carrying {} local connection(s)", handoff.viewers.size());

  // Written only now because the file has to include the viewers added above.
  auto file = write_handoff_state(handoff);
  if (!file) {
    daemon_log()->warn("upgrade abandoned: {}", file.error().to_string());
    answer(file.error());
    abandon(*state, std::move(kept), std::move(handoff));
    co_return UpgradeOutcome::Continue;
  }
  answer(new_version);

  std::vector<p2p::Connection> live = state->live_connections.take();
  for (auto& c : live) c.close(0, "upgrading");
  {
    auto [done_tx, done_rx] = async::unbounded<int>();
    // Closing runs as a task of its own, so an endpoint that is slow to close delays the exec by
    // kEndpointCloseWait at most.
    async::spawn(ex, "close_endpoint", close_endpoint(endpoint, std::move(done_tx)));
    asio::steady_timer limit(ex, kEndpointCloseWait);
    (void)co_await async::select(done_rx.recv(), limit.async_wait(use_awaitable));
  }

  {
    // The requester's answer must be on its socket before the exec closes
    // that socket; a requester that cannot write it settles at once.
    asio::steady_timer limit(ex, kAnswerWrittenWait);
    (void)co_await async::select(request.answer_written.recv(), limit.async_wait(use_awaitable));
  }

  // These are plain numbers still owned by `handoff`, as `state_fd` is by `file`; both must stay
  // alive until the exec has been tried.
  std::vector<int> inherit = handoff_descriptors(handoff);
  const int state_fd = file->get();
  std::vector<std::string> args = handoff.args;
  std::function<Error()> job = [exe_path, args, state_fd, inherit] {
    return exec_upgrade_job(exe_path, args, state_fd, inherit);
  };
  // Control comes back only when the exec failed, so what follows is the way back to normal
  // service.
  Error failed = co_await exec_on_launcher_task(state->blocking, std::move(job));
  daemon_log()->warn("executing {} failed: {}; carrying on with this executable", exe_path, failed.to_string());
  (void)request.exec_failed.send(
      fmt::format("executing the new executable failed: {}; the daemon carries on with this one", failed.to_string()));
  file->reset();
  abandon(*state, std::move(kept), std::move(handoff));
  co_return UpgradeOutcome::RebindEndpoint;
}

}  // namespace mq::daemon

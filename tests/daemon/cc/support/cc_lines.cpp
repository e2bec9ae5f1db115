/*
 * Speaks control mode as a client for tests, over the daemon's socket or the pipes of a child
 * process. On the socket a framed handshake comes first, and bytes read beyond it become the start
 * of the text stream. From then on all reading goes through next_line, which serves buffered lines
 * before it polls the descriptor. Waiting, block parsing and draining build on it, so each line is
 * consumed once and in order: what one call passes over, a later call no longer sees.
 */
#include "tests/daemon/cc/support/cc_lines.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "proto/frame.hpp"
#include "proto/messages.hpp"
#include "tools/daemon_process.hpp"
#include "tools/viewer_client.hpp"

namespace mq::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Loops because a send may take only part of the bytes. MSG_NOSIGNAL turns a closed socket peer
// into an exception here instead of a SIGPIPE that would end the test process.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // Pipes refuse send with ENOTSOCK, so one function serves both kinds of descriptor.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("writing to the control-mode server: ") + std::strerror(errno));
    bytes.remove_prefix(size_t(n));
  }
}

// Some bytes by `deadline`: their count, 0 at the end, -1 when time ran out.
ssize_t read_until(int fd, char* buf, size_t size, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass so that interrupted calls do not extend the wait. With 0 ms left it
    // still polls once and picks up bytes that are ready.
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left < 0) return -1;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -1;
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A read error counts as the end of the stream, since -1 is kept for the timeout.
    return n < 0 ? 0 : n;
  }
}

// The next reply frame from a socket, decoding into `decoder`.
Reply read_reply(int fd, FrameDecoder& decoder) {
  auto deadline = Clock::now() + kLineGuard;
  for (;;) {
    // One read may bring several frames, so those already buffered are served before the socket is
    // read again.
    if (auto next = decoder.next()) {
      if (!next->ok()) throw std::runtime_error(next->error().to_string());
      auto root = (*next)->get()->root<wire::Reply>();
      if (!root) throw std::runtime_error(root.error().to_string());
      auto reply = mq::read_reply(*root);
      if (!reply) throw std::runtime_error(reply.error().to_string());
      return std::move(*reply);
    }
    char buf[4096];
    ssize_t n = read_until(fd, buf, sizeof buf, deadline);
    if (n <= 0) throw std::runtime_error("the daemon sent no reply");
    decoder.feed(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), size_t(n)));
  }
}

void send_request(int fd, const Request& request) {
  Bytes frame = viewer::encode(request);
  write_all(fd, std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

}  // namespace

std::unique_ptr<CcLines> CcLines::over_control_socket(const std::string& socket_path, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("connecting to " + socket_path);
  }
  // One decoder serves the whole handshake, because it may already hold bytes of the next reply.
  FrameDecoder decoder;
  send_request(fd, viewer::hello(auth::Local{}, "cc-test"));
  Reply hello = read_reply(fd, decoder);
  if (!std::holds_alternative<rep::HelloOk>(hello)) throw std::runtime_error("hello: " + viewer::describe(hello));
  send_request(fd, req::ControlMode{name});
  for (;;) {
    Reply r = read_reply(fd, decoder);
    if (std::holds_alternative<rep::ControlModeOk>(r)) break;
    // Session events may arrive ahead of the acceptance and are dropped.
    if (std::holds_alternative<rep::SessionEventReply>(r)) continue;
    throw std::runtime_error("controlMode: " + viewer::describe(r));
  }
  // After ControlModeOk the stream is plain text. Bytes the decoder took in along with that frame
  // are the first of it, and without this handover the opening lines would be lost.
  Bytes early = decoder.take_buffered();
  return std::make_unique<CcLines>(fd, fd, std::string(early.begin(), early.end()));
}

// Takes ownership of both descriptors, which may be the same one, as for a socket.
CcLines::CcLines(int read_fd, int write_fd, std::string early)
    : read_fd_(read_fd), write_fd_(write_fd), buf_(std::move(early)) {}

CcLines::~CcLines() {
  if (write_fd_ >= 0 && write_fd_ != read_fd_) ::close(write_fd_);
  if (read_fd_ >= 0) ::close(read_fd_);
}

void CcLines::send(std::string_view bytes) { write_all(write_fd_, bytes); }

// Ends only the input, so remaining output can still be read. A shared socket is therefore half
// closed, while a pipe is closed and marked -1 to keep the destructor from closing it again.
void CcLines::close_input() {
  if (write_fd_ == read_fd_) {
    ::shutdown(write_fd_, SHUT_WR);
  } else if (write_fd_ >= 0) {
    ::close(write_fd_);
    write_fd_ = -1;
  }
}

// Lines already buffered are returned even after the end of the stream. nullopt means either
// timeout or end, and eof_ tells them apart. From "a\nb" it returns "a" and keeps "b" until its
// newline arrives.
std::optional<std::string> CcLines::next_line(Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    char chunk[65536];
    ssize_t n = read_until(read_fd_, chunk, sizeof chunk, deadline);
    if (n < 0) return std::nullopt;
    if (n == 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, size_t(n));
  }
}

// One deadline covers all the lines read. Lines that do not match are consumed too, and `seen`
// gets them with the match last.
bool CcLines::wait_for(const std::function<bool(const std::string&)>& match, std::vector<std::string>* seen,
                       Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() < 0) return false;
    auto line = next_line(left);
    if (!line) return false;
    if (seen) seen->push_back(*line);
    if (match(*line)) return true;
  }
}

std::optional<CcBlock> CcLines::next_block(std::vector<std::string>* skipped, Millis limit) {
  std::vector<std::string> before;
  if (!wait_for([](const std::string& l) { return l.starts_with("%begin "); }, &before, limit)) return std::nullopt;
  std::string begin = before.back();
  before.pop_back();
  if (skipped) skipped->insert(skipped->end(), before.begin(), before.end());
  // "%begin TIME NUMBER 1"
  auto first = begin.find(' ', 7);
  auto second = begin.find(' ', first + 1);
  CcBlock block;
  // In "%begin 1700 42 1" the time starts at index 7, the spaces after it are at 11 and 14, and
  // the two characters between them give 42.
  block.number = std::stoull(begin.substr(first + 1, second - first - 1));
  const std::string tail = begin.substr(7);  // "TIME NUMBER 1"
  for (;;) {
    auto line = next_line(limit);
    if (!line) return std::nullopt;
    // Only a closing line with the same time, number and flag ends the block, so other text that
    // starts with "%end" stays in the body.
    if (*line == "%end " + tail || *line == "%error " + tail) {
      block.failed = line->starts_with("%error");
      return block;
    }
    block.body.push_back(*line);
  }
}

// Takes the next block as the answer, so earlier blocks must have been read already. If the line
// yields several, the rest wait for next_block.
std::optional<CcBlock> CcLines::command(const std::string& line, std::vector<std::string>* skipped) {
  send_line(line);
  return next_block(skipped);
}

bool CcLines::ends(std::vector<std::string>* rest, Millis limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    if (left.count() < 0) return false;
    auto line = next_line(left);
    if (line) {
      if (rest) rest->push_back(*line);
      continue;
    }
    // next_line gave nothing although the stream is open, so the time ran out.
    if (!eof_) return false;
    // Text after the last newline never became a line and is handed over as the final entry.
    if (rest && !buf_.empty()) rest->push_back(buf_);
    buf_.clear();
    return true;
  }
}

// The quiet time starts afresh after each line, so this returns after a gap or at the end of the
// stream.
std::vector<std::string> CcLines::drain(Millis quiet) {
  std::vector<std::string> out;
  while (auto line = next_line(quiet)) out.push_back(*line);
  return out;
}

std::string pane_bytes(const std::vector<std::string>& lines, uint64_t pane) {
  // The space after the number keeps pane 1 from matching the output of pane 12.
  const std::string plain = "%output %" + std::to_string(pane) + " ";
  const std::string extended = "%extended-output %" + std::to_string(pane) + " 0 : ";
  std::string out;
  for (const auto& line : lines) {
    std::string_view payload;
    if (line.starts_with(plain))
      payload = std::string_view(line).substr(plain.size());
    else if (line.starts_with(extended))
      payload = std::string_view(line).substr(extended.size());
    else
      continue;
    for (size_t i = 0; i < payload.size(); ++i) {
      // A backslash and three octal digits stand for one byte: "\033" gives 3 * 8 + 3 = 27, and
      // the index moves past all four characters. With fewer than three characters left, the
      // backslash is copied as it is.
      if (payload[i] == '\\' && i + 3 < payload.size()) {
        out += char(std::stoi(std::string(payload.substr(i + 1, 3)), nullptr, 8));
        i += 3;
      } else {
        out += payload[i];
      }
    }
  }
  return out;
}

// ------------------------------------------------------------- CcProcess

std::unique_ptr<CcProcess> CcProcess::marrowquill_cc(const std::string& home, const std::vector<std::string>& args,
                                                     const std::string& err_file) {
  std::vector<std::string> argv = {viewer::built("app/marrowquill"), "--home", home, "cc"};
  argv.insert(argv.end(), args.begin(), args.end());
  return std::make_unique<CcProcess>(std::move(argv), err_file);
}

// O_CLOEXEC drops the original pipe ends at exec while the copies on 0 and 1 stay. Otherwise the
// child would hold the write end of its own input and never see it end.
CcProcess::CcProcess(std::vector<std::string> argv, const std::string& err_file) {
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    // Errors go to a file so that they do not mix with the protocol lines.
    int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    if (err >= 0) ::dup2(err, 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  lines_ = std::make_unique<CcLines>(from_child[0], to_child[1]);
}

CcProcess::~CcProcess() {
  // Closing the pipes first lets a child that stops at end of input leave by itself; one still
  // running at the single check below is killed and then reaped.
  lines_.reset();
  if (pid_ > 0 && !wait_exit(0ms)) {
    ::kill(pid_, SIGKILL);
    wait_exit();
  }
}

std::optional<int> CcProcess::wait_exit(Millis limit) {
  // A child can be reaped only once, so its status is kept for later calls.
  if (status_) return status_;
  auto deadline = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Death by a signal is reported as the shell does it: SIGKILL, 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // Tested after waitpid, so a limit of 0 ms still checks once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace mq::testing

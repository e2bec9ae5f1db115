// What creating one more session costs as the daemon holds more: the time of
// each `newSession` against a real daemon and relay that this program
// starts, over the control socket, in bands of ten (the 1st to the 10th,
// the 91st to the 100th, ...), beside the time of tmux's `new-window` on a
// server holding as many windows, in the same run. Every session runs
// `sleep` at 80x24.
//   session_create [SESSIONS, default 500]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"
#include "tools/viewer_client.hpp"

using namespace mq;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(v.size() / 2), v.end());
  return v[v.size() / 2];
}

template <typename Create>
std::vector<double> time_each(int count, Create create) {
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    auto start = Clock::now();
    create();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return ms;
}

std::vector<double> ours(const std::filesystem::path& dir, int count) {
  viewer::Relay relay(dir);
  viewer::Daemon daemon(dir / "home", relay.url());
  if (!daemon.wait_ready()) throw std::runtime_error("the daemon did not get ready:\n" + daemon.log());
  auto admin = viewer::Connection::open_socket(daemon.socket_path()).value();
  admin->say_hello(viewer::hello(auth::Local{})).value();
  return time_each(count, [&] { admin->exchange(req::NewSession{80, 24, {"sleep", "3600"}, {}, {}}).value(); });
}

std::vector<double> theirs(const std::filesystem::path& dir, int count) {
  std::ofstream(dir / "tmux.conf") << "set -g status off\n";
  const std::string tmux = "tmux -S " + testing::quote((dir / "tmux.sock").string()) + " -f " +
                           testing::quote((dir / "tmux.conf").string());
  int st = -1;
  testing::shell(tmux + " new-session -d -x 80 -y 24 'sleep 3600'", &st);
  if (st != 0) throw std::runtime_error("tmux did not start");
  auto ms = time_each(count, [&] { testing::shell(tmux + " new-window -d 'sleep 3600'"); });
  testing::shell(tmux + " kill-server");
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = std::max(20, argc > 1 ? std::atoi(argv[1]) : 500);
  testing::TempDir dir("mq-bench-create");
  const auto mine = ours(dir.path(), count);
  viewer::finish_endpoints();
  const auto tmux = theirs(dir.path(), count);
  // tmux's times include starting the tmux client that asks for the window;
  // the first band says how much that is.
  fmt::print("median ms of the Nth creation, in bands of ten\n");
  fmt::print("{:>12} {:>12} {:>12}\n", "the Nth", "marrowquill", "tmux");
  for (int band = 0; band + 10 <= count; band = band == 0 ? 90 : band + 100) {
    auto cut = [&](const std::vector<double>& v) { return std::vector<double>(v.begin() + band, v.begin() + band + 10); };
    fmt::print("{:>5}-{:<6} {:>12.2f} {:>12.2f}\n", band + 1, band + 10, median_ms(cut(mine)), median_ms(cut(tmux)));
  }
  return 0;
}

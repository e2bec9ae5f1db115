/*
 * Prepares the process and the client home that an SSH test runs with. The two enter functions
 * move the calling thread with unshare, and threads and children started afterwards inherit the
 * result, so call them before starting anything else. A false return can leave the move already
 * made, as no step is undone. Enrolment works through the shell instead: one command prints a
 * script, the next runs it in the client home.
 */
#include "tests/daemon/support/ssh_access.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "daemon/build_info.hpp"
#include "tests/support/process.hpp"
#include "tools/daemon_process.hpp"

namespace mq::testing {

namespace fs = std::filesystem;

std::optional<uint16_t> default_relay_port() {
  static const std::regex loopback(R"(^http://127\.0\.0\.1:([0-9]+)/?$)");
  std::smatch m;
  std::string url = MQ_DEFAULT_RELAY_URL;
  if (!std::regex_match(url, m, loopback)) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(m[1].str()));
}

bool enter_private_network() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  bool up = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  // Adds to the flags just read, because SIOCSIFFLAGS replaces the whole set.
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  up = up && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return up;
}

bool enter_private_hostname() {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // Without private propagation the bind mount below could spread to the namespace this process
  // came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  std::string name = (fs::temp_directory_path() / "mq-hostname-XXXXXX").string();
  int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  bool bound = ::mount(name.c_str(), "/etc/hostname", nullptr, MS_BIND, nullptr) == 0;
  ::unlink(name.c_str());  // the mount keeps the file
  return bound;
}

std::string enrol_client_home(const fs::path& daemon_home, const std::string& pubkey_file, const fs::path& client_home,
                              int* status, const std::string& more_args) {
  std::string script = shell(fmt::format("{} --home {} enroll {} --relay none {} 2>/dev/null",
                                         quote(viewer::built("app/marrowquill")), quote(daemon_home.string()),
                                         quote(pubkey_file), more_args),
                             status);
  // A failed enroll returns here, before the client home is created or touched.
  if (*status != 0) return script;
  fs::create_directories(client_home);
  const fs::path file = client_home / "enrol.sh";
  std::ofstream(file) << script;
  std::string out = shell(fmt::format("cd {0} && HOME={0} sh enrol.sh 2>&1", quote(client_home.string())), status);
  fs::remove(file);
  return *status == 0 ? std::string() : script + out;
}

}  // namespace mq::testing

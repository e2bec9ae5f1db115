/*
 * Drives the ip tool through a shell to create, probe and delete one namespace, deleting it only
 * when its whole setup succeeded.
 */
#include "tests/daemon/support/netns.hpp"

#include <unistd.h>

#include "tests/support/process.hpp"

namespace mq::testing {

NetNamespace::NetNamespace(const std::string& purpose) : name_("mq-" + purpose + "-" + std::to_string(::getpid())) {
  if (::geteuid() != 0) return;
  int status = -1;
  shell("ip netns add " + name_ + " && ip netns exec " + name_ + " ip link set lo up", &status);
  made_ = status == 0;
}

NetNamespace::~NetNamespace() {
  if (made_) shell("ip netns del " + name_);
}

bool NetNamespace::listens(int port) const {
  int status = -1;
  // Bash opens /dev/tcp itself, so a zero exit status means the connect succeeded.
  shell(in("bash -c " + quote("exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port)) + " 2>/dev/null"), &status);
  return status == 0;
}

}  // namespace mq::testing

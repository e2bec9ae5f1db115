#pragma once
// A network namespace of the test's own, with its loopback up: a daemon in it
// finds nothing at the build's default relay address unless the test puts
// a relay there, and nothing the test starts there meets other tests.
#include <string>

namespace mq::testing {

class NetNamespace {
 public:
  // Made only when this process may (root); `made()` says whether it was.
  explicit NetNamespace(const std::string& purpose);
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool made() const { return made_; }
  // What goes before a command to run it in the namespace.
  std::string prefix() const { return "ip netns exec " + name_; }
  std::string in(const std::string& command) const { return prefix() + " " + command; }
  // True when something accepts on 127.0.0.1:PORT in the namespace.
  bool listens(int port) const;

 private:
  std::string name_;
  bool made_ = false;
};

}  // namespace mq::testing

// What a process that sets up logging writes on a real terminal: the line
// format, colours and NO_COLOR, and the filter taken from SPDLOG_LEVEL with
// its default.
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/log.hpp"

namespace {

// Runs `body` in a child whose standard error is the slave of a fresh
// pseudo-terminal, with the variables of `env` set (nullopt: unset) before
// logging is set up, and returns what the terminal showed.
std::string logged(const std::map<std::string, std::optional<std::string>>& env, const std::function<void()>& body) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return {};
  }
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
    mq::log::init();
    body();
    _exit(0);
  }
  std::string out;
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) {
      ADD_FAILURE() << "the child neither wrote nor ended";
      kill(pid, SIGKILL);
      break;
    }
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, size_t(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(master);
  return out;
}

void one_of_each() {
  mq::log::get("marrowquilld::daemon")->info("daemon info");
  mq::log::get("marrowquilld::daemon")->debug("daemon debug");
  mq::log::get("marrowquilld::session")->warn("session warn");
  mq::log::get("other::module")->error("other error");
}

TEST(LogOutput, LineFormatOnATerminal) {
  std::string out = logged({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}},
                           [] { mq::log::get("marrowquilld::daemon")->warn("took {} ms", 12); });
  // The terminal turns each line feed into CR LF.
  static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN marrowquilld::daemon: took 12 ms\r\n)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(LogOutput, ColoursUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    bool colour;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"no", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.no_color ? "NO_COLOR=" + *c.no_color : "NO_COLOR unset");
    // Colours also need a terminal type that has them; the test's own
    // environment may have none (CI runs without a terminal).
    std::string out = logged({{"NO_COLOR", c.no_color}, {"SPDLOG_LEVEL", std::nullopt}, {"TERM", "xterm-256color"}},
                             [] { mq::log::get("marrowquilld::viewer")->info("hello"); });
    EXPECT_NE(out.find("marrowquilld::viewer: hello"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
  }
}

// What a message carries from outside reaches the terminal with its
// control characters escaped; the line's own colours and end stay.
TEST(LogOutput, ControlCharactersInAMessageAreEscaped) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"plain", "plain"},
      {"SSH-1.5-x\x1b]0;TITLE\x07\x1b[2J", "SSH-1.5-x\\e]0;TITLE\\x07\\e[2J"},
      {"two\nlines\r", "two\\nlines\\r"},
      {"csi \xc2\x9b" "2J, lone \x9b", "csi \\u009b2J, lone \\x9b"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    std::string out = logged({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", std::nullopt}},
                             [&] { mq::log::get("marrowquilld::sshsrv")->warn("peer said {}", c.text); });
    EXPECT_TRUE(out.ends_with(" WARN marrowquilld::sshsrv: peer said " + c.shown + "\r\n")) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

TEST(LogOutput, FilterFromSpdlogLevelWithItsDefault) {
  struct Case {
    std::optional<std::string> filter;
    std::string shown;  // the messages of one_of_each() that appear, in order
  } cases[] = {
      {std::nullopt, "daemon info|session warn"},
      {"", "daemon info|session warn"},
      {"marrowquilld::daemon=debug", "daemon info|daemon debug"},
      {"warn", "session warn|other error"},
      {"marrowquilld=info,other=error", "daemon info|session warn|other error"},
      {"marrowquilld=off", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter ? "SPDLOG_LEVEL=" + *c.filter : "SPDLOG_LEVEL unset");
    std::string out = logged({{"NO_COLOR", "1"}, {"SPDLOG_LEVEL", c.filter}}, one_of_each);
    std::string shown;
    for (const char* m : {"daemon info", "daemon debug", "session warn", "other error"})
      if (out.find(std::string(m) + "\r\n") != std::string::npos) shown += (shown.empty() ? "" : "|") + std::string(m);
    EXPECT_EQ(shown, c.shown) << out;
  }
}

}  // namespace

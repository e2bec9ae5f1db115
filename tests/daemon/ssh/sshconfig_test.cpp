// Host labels, relay specs and the client's ssh configuration stanza.

#include <gtest/gtest.h>

#include "tests/support/process.hpp"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "daemon/ssh/sshconfig.hpp"
#include "tests/support/ok.hpp"

namespace mq::ssh {
namespace {

// Has the shape of a real endpoint id, 64 lower-case hex digits, and is fixed so that the expected
// stanzas can be written out in full.
const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The label is what precedes the first dot, in lower case, with everything but ASCII letters,
// digits, '-' and '_' dropped; if nothing is left it is "host". It serves as ssh alias and
// directory name, so a line break must not survive: "a\nHost *" loses the break, the blank and the
// star and gives "ahost". Lower-casing comes before the filter, or the Kelvin sign would be
// dropped instead of becoming k.
TEST(HostLabel, Table) {
  struct {
    const char* hostname;
    const char* label;
  } cases[] = {
      {"Web-1.example.org", "web-1"},
      {"build_box", "build_box"},
      {"MiXeD-09_x", "mixed-09_x"},
      {".example.org", "host"},
      {"", "host"},
      {"日本語.example", "host"},
      {"!!!", "host"},
      {"café-2", "caf-2"},
      {"my host name", "myhostname"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
      {"\u0130stanbul", "istanbul"},   // so does the capital I with a dot
      {"bad\xff\xfe", "bad"},
      {"\xc1\x81" "bc", "bc"},  // an overlong 'A' is not a letter
      {"a\nHost *", "ahost"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_label(c.hostname), c.label) << c.hostname;
}

// The user up to the first '@' is dropped, and what follows the last ':' is a port if it is all
// digits. So "[::1]" stays whole, since "1]" is no number, and 99999 passes, as the port is kept
// as text without a range check.
TEST(RelaySpec, Table) {
  struct {
    const char* spec;
    const char* host;
    const char* port;  // nullptr: none
  } cases[] = {
      {"alice@relay.example:2222", "relay.example", "2222"},
      {"relay.example", "relay.example", nullptr},
      {"relay.example:ssh", "relay.example:ssh", nullptr},
      {"relay.example:", "relay.example:", nullptr},
      {"a@b@relay:22", "b@relay", nullptr},  // checked below: refused
      {"10.0.0.1:99999", "10.0.0.1", "99999"},
      {"[::1]", "[::1]", nullptr},
      {"None", "None", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spec);
    auto r = parse_relay_spec(c.spec);
    // An expected host that still holds an '@' marks a spec to be refused: cutting "a@b@relay:22"
    // at the first '@' leaves "b@relay", and '@' is not among the permitted characters.
    if (std::string(c.host).find('@') != std::string::npos) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_OK(r);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->port.has_value(), c.port != nullptr);
    if (c.port) {
      EXPECT_EQ(*r->port, c.port);
    }
  }
}

// Each spec breaks out in its own way: a line break starts a new directive, a leading '-' reads as
// an option, '%' is expanded by ssh, and ';' or '$' mean something to a shell. "u@" and ":2222"
// leave no host at all.
TEST(RelaySpec, RefusesWhatCouldInjectIntoConfigurationOrCommands) {
  for (const char* spec : {"relay.example\n  ProxyCommand sh -c id", "relay example", "relay.example\r",
                           "relay#comment", "relay\"quoted", "relay%h", "relay=x", "-oProxyCommand=id", "u@", ":2222",
                           "relay;id", "relay$(id)", "relay\t", "relay/..", "ré.example"}) {
    auto r = parse_relay_spec(spec);
    ASSERT_FALSE(r.ok()) << spec;
    // The error quotes the refused spec, so its line breaks must be escaped for the message to
    // stay on one line.
    EXPECT_EQ(r.error().to_string().find('\n'), std::string::npos) << r.error().to_string();
  }
  auto r = parse_relay_spec("bad host\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "relay host \"bad host\\n\" may contain only letters, digits, '.', '-', '_', ':', '[' and ']'");
}

TEST(SshConfigStanza, WithoutRelay) {
  const std::string expected =
      "Host web-1.marrowquill\n"
      "  HostName " + kId + "\n"
      "  User cc\n"
      "  # No relay: the local marrowquill executable dials the daemon over the peer-to-peer endpoint.\n"
      "  ProxyCommand marrowquill ssh-proxy %h\n"
      "  CertificateFile ~/.ssh/marrowquill/web-1/cert.pub\n"
      "  UserKnownHostsFile ~/.ssh/marrowquill/web-1/known_hosts\n"
      "  RequestTTY yes\n";
  // No relay, an empty one and "none" mean the same. The word is matched exactly: "None" is taken
  // for a host name, as the test with a relay shows.
  for (const auto& relay : {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("none")}) {
    auto s = ssh_config_stanza("web-1", kId, relay);
    ASSERT_OK(s);
    EXPECT_EQ(*s, expected);
    EXPECT_EQ(s->find("IdentityFile"), std::string::npos);
  }
}

TEST(SshConfigStanza, WithRelay) {
  // Returns an empty text on failure, so the searches below fail as ordinary expectations instead
  // of reading a value that is not there.
  auto stanza = [](const char* relay) {
    auto s = ssh_config_stanza("web-1", kId, std::string(relay));
    EXPECT_OK(s) << relay;
    return s.ok() ? *s : std::string();
  };
  // The relay gets a Host block of its own because ProxyJump names just an alias; port,
  // certificate and known hosts for the jump are looked up under it. The user "alice" of the spec
  // is dropped in favour of cc, and a spec without a port gets Port 22 written out.
  const std::string expected =
      "Host web-1.marrowquill\n"
      "  HostName " + kId + "\n"
      "  User cc\n"
      "  ProxyJump cc@web-1.relay.marrowquill\n"
      "  CertificateFile ~/.ssh/marrowquill/web-1/cert.pub\n"
      "  UserKnownHostsFile ~/.ssh/marrowquill/web-1/known_hosts\n"
      "  RequestTTY yes\n"
      "Host web-1.relay.marrowquill\n"
      "  HostName relay.example\n"
      "  Port 2222\n"
      "  User cc\n"
      "  CertificateFile ~/.ssh/marrowquill/web-1/cert.pub\n"
      "  UserKnownHostsFile ~/.ssh/marrowquill/web-1/known_hosts\n";
  EXPECT_EQ(stanza("alice@relay.example:2222"), expected);
  EXPECT_NE(stanza("relay.example").find("  HostName relay.example\n  Port 22\n"), std::string::npos);
  EXPECT_NE(stanza("relay.example:ssh").find("  HostName relay.example:ssh\n  Port 22\n"), std::string::npos);
  EXPECT_NE(stanza("None").find("  HostName None\n"), std::string::npos);

  auto bad = ssh_config_stanza("web-1", kId, std::string("relay\nHost *\n  ProxyCommand id"));
  EXPECT_FALSE(bad.ok());
}

// OpenSSH's own reading of the stanza: `ssh -G` resolves a host alias
// without connecting.
std::string ssh_resolve(const std::string& config, const std::string& alias) {
  mq::testing::TempDir dir("mq-sshconfig");
  std::ofstream(dir.file("config")) << config;
  // With -F ssh reads this file alone, leaving out the user's and the system's configuration, so
  // the answer depends on the stanza.
  return mq::testing::shell("ssh -G -F " + mq::testing::quote(dir.file("config")) + " " + mq::testing::quote(alias) +
                            " 2>&1");
}

TEST(SshConfigStanza, OpenSshReadsBothForms) {
  auto direct = ssh_config_stanza("web-1", kId, std::nullopt);
  ASSERT_OK(direct);
  std::string d = ssh_resolve(*direct, "web-1.marrowquill");
  // ssh -G prints one lower-case keyword per line, and "yes" for RequestTTY comes back as "true".
  // The line end added to each search keeps "user cc" from matching a longer name.
  for (std::string line : {"hostname " + kId, std::string("user cc"), std::string("proxycommand marrowquill ssh-proxy %h"),
                           std::string("requesttty true")})
    EXPECT_NE(d.find(line + "\n"), std::string::npos) << line << "\n" << d;
  EXPECT_NE(d.find("/.ssh/marrowquill/web-1/cert.pub"), std::string::npos) << d;

  auto relayed = ssh_config_stanza("web-1", kId, std::string("alice@relay.example:2222"));
  ASSERT_OK(relayed);
  std::string r = ssh_resolve(*relayed, "web-1.marrowquill");
  EXPECT_NE(r.find("proxyjump cc@web-1.relay.marrowquill\n"), std::string::npos) << r;
  std::string j = ssh_resolve(*relayed, "web-1.relay.marrowquill");
  for (const char* line : {"hostname relay.example\n", "port 2222\n", "user cc\n"})
    EXPECT_NE(j.find(line), std::string::npos) << line << j;
  // The relay must not inherit the jump from the first block, or ssh would try to reach the relay
  // through itself.
  EXPECT_EQ(j.find("proxyjump"), std::string::npos) << j;
}

}  // namespace
}  // namespace mq::ssh

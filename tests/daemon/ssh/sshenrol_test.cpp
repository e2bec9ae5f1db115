// The enrolment script, its JSON form and the scp command, run by a real
// shell where they are meant for one.

#include "daemon/ssh/sshenrol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <utility>

#include "daemon/ssh/sshconfig.hpp"
#include "daemon/ssh/sshsrv.hpp"
#include "daemon/core/sshtext.hpp"
#include "proto/identity.hpp"
#include "proto/ticket.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq::ssh {
namespace {

using testing::quote;
using testing::read_file;
using testing::shell;
using testing::TempDir;

const std::string kId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The host name and the stanza must agree on the label box-1: the script derives its directory
// from the one, while the paths ssh reads are written in the other. The certificate ends in a line
// break and the known_hosts line does not, so both cases of ending a file are met.
EnrolmentBundle plain_bundle() {
  EnrolmentBundle b;
  b.endpoint_id = kId;
  b.hostname = "Box-1.example.org";
  b.key_id = "me@laptop";
  b.certificate = "ssh-ed25519-cert-v01@openssh.com AAAAC3 me@laptop\n";
  b.known_hosts = kId + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5";
  b.ssh_config = *ssh_config_stanza("box-1", kId, std::nullopt);
  b.serial = 1700000000123;
  b.expires_unix = 1731536000;
  b.role = AccessMode::ReadOnly;
  return b;
}

// Runs `script` with `sh` in a fresh home, from inside that home.
struct Installed {
  // The directory lives as long as the Installed value, so a test can look at the files after the
  // run, or run a second script in the same home.
  TempDir home{"mq-enrol-home"};
  int status = -1;
  std::string output;
  std::filesystem::path dir(const std::string& label) const { return home.path() / ".ssh/marrowquill" / label; }
};

// The script starts inside the home, so a stray "touch pwned" would leave its file where the tests
// look for it. HOME is set to the same place, which keeps "~" away from the real home of whoever
// runs the tests.
void install(Installed& into, const std::string& script) {
  std::string file = into.home.file("enrol.sh");
  std::ofstream(file) << script;
  into.output = shell("cd " + quote(into.home.path().string()) + " && HOME=" + quote(into.home.path().string()) +
                          " sh " + quote(file) + " 2>&1",
                      &into.status);
}

TEST(EnrolmentScript, WritesTheThreeFilesAndTheIncludeLine) {
  auto b = plain_bundle();
  std::string script = *enrolment_text(b, false);
  EXPECT_EQ(script.substr(0, script.find('\n')),
            "# marrowquill SSH enrollment for me@laptop (Box-1.example.org) \u2014 ReadOnly, serial 1700000000123, "
            "expires 1731536000");
  EXPECT_NE(script.find("\nssh-ed25519-cert-v01@openssh.com AAAAC3 me@laptop\nEOF\n"), std::string::npos)
      << "a certificate ending in a newline is followed by exactly one LF";
  EXPECT_NE(script.find("\n# then: ssh box-1.marrowquill   (iTerm2: use it as the profile command)\n"),
            std::string::npos);

  Installed run;
  install(run, script);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(run.dir("box-1") / "cert.pub"), "ssh-ed25519-cert-v01@openssh.com AAAAC3 me@laptop\n");
  EXPECT_EQ(read_file(run.dir("box-1") / "known_hosts"), b.known_hosts + "\n");
  EXPECT_EQ(read_file(run.dir("box-1") / "config"), b.ssh_config);
  EXPECT_EQ(read_file(run.home.path() / ".ssh/config"), "Include ~/.ssh/marrowquill/*/config\n");
  // The directory is open to its owner alone (0700); the mask leaves out the file type and
  // compares the permission bits.
  auto mode = std::filesystem::status(run.dir("box-1")).permissions() & std::filesystem::perms::all;
  EXPECT_EQ(mode, std::filesystem::perms::owner_all);
}

// The Include has to come before the first Host line: placed after "Host old" it would belong to
// that block and apply to that host alone.
TEST(EnrolmentScript, PutsTheIncludeFirstInAnExistingConfigAndKeepsABackup) {
  Installed run;
  std::filesystem::create_directories(run.home.path() / ".ssh");
  std::ofstream(run.home.path() / ".ssh/config") << "Host old\n  User me\n";
  install(run, *enrolment_text(plain_bundle(), false));
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(read_file(run.home.path() / ".ssh/config"), "Include ~/.ssh/marrowquill/*/config\nHost old\n  User me\n");
  EXPECT_EQ(read_file(run.home.path() / ".ssh/config.bak"), "Host old\n  User me\n");

  // Running it again adds nothing.
  install(run, *enrolment_text(plain_bundle(), false));
  EXPECT_EQ(read_file(run.home.path() / ".ssh/config"), "Include ~/.ssh/marrowquill/*/config\nHost old\n  User me\n");
}

// Values that would end a quote, a heredoc, a comment or a command: the
// files get what the bundle holds and nothing runs.
TEST(EnrolmentScript, HostileValuesNeitherRunNorEscapeTheirFiles) {
  // Each case spoils one field of a good bundle, so a failure points at that field.
  struct {
    const char* what;
    void (*spoil)(EnrolmentBundle&);
  } cases[] = {
      {"heredoc terminator in the certificate",
       [](EnrolmentBundle& b) { b.certificate = "cert line\nEOF\ntouch pwned\nEOF1"; }},
      {"heredoc terminator in the stanza",
       [](EnrolmentBundle& b) { b.ssh_config = "Host x\nEOF\ntouch pwned\n"; }},
      {"stanza without a final line end", [](EnrolmentBundle& b) { b.ssh_config = "Host x\n  User cc"; }},
      {"command substitution and quotes in the key id",
       [](EnrolmentBundle& b) { b.key_id = "a'$(touch pwned)\"`touch pwned`"; }},
      {"newline in the host name", [](EnrolmentBundle& b) { b.hostname = "box\ntouch pwned\n"; }},
      {"newline in the key id", [](EnrolmentBundle& b) { b.key_id = "me\ntouch pwned"; }},
      {"terminator in the known_hosts line", [](EnrolmentBundle& b) { b.known_hosts = "k\nEOF\ntouch pwned"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = plain_bundle();
    c.spoil(b);
    // Worked out after the spoiling, as the host name may be what changed: "box\ntouch pwned\n"
    // gives the directory boxtouchpwned.
    std::string label = host_label(b.hostname);
    Installed run;
    install(run, *enrolment_text(b, false));
    // Being harmless is not enough: the script must also run to its end with such values.
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(std::filesystem::exists(run.home.path() / "pwned")) << run.output;
    EXPECT_EQ(read_file(run.dir(label) / "cert.pub"), std::string(trim_unicode(b.certificate)) + "\n");
    EXPECT_EQ(read_file(run.dir(label) / "known_hosts"), std::string(trim_unicode(b.known_hosts)) + "\n");
    // The stanza is not trimmed like the other two files; it gets a line end if it has none, so
    // "Host x\n  User cc" grows by one character.
    std::string stanza = b.ssh_config.ends_with('\n') ? b.ssh_config : b.ssh_config + "\n";
    EXPECT_EQ(read_file(run.dir(label) / "config"), stanza);
  }
}

// A text in an error message or a log line stays one line and shows what
// it holds: quotes and backslashes escaped, so that an escape the text
// spells out itself differs from one for a control character.
TEST(QuotedText, EscapesQuotesBackslashesAndControls) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"a\\n", R"("a\\n")"},
      {"\x1b[31mred", R"("\e[31mred")"},
      {"nul\0here"sv, R"("nul\x00here")"},
      {"del\x7f", R"("del\x7f")"},
      {"csi\xc2\x9b", R"("csi\u009b")"},
      {"stray\xff", R"("stray\xff")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(quoted(text), want) << ::testing::PrintToString(std::string(text));
}

TEST(EnrolmentJson, MembersInKeyOrderWithTheTextsAsStored) {
  auto b = plain_bundle();
  b.role = AccessMode::ReadWrite;
  std::string text = *enrolment_text(b, true);
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_TRUE(text.starts_with("{\n  \"certificate\": ")) << text;
  EXPECT_NE(text.find("\n  \"ssh_config\": "), std::string::npos);
  // Keys come in alphabetical order, so "serial" precedes "ssh_config".
  EXPECT_LT(text.find("\"serial\""), text.find("\"ssh_config\""));
  auto j = nlohmann::json::parse(text);
  // One member for each of the nine fields plain_bundle fills in; a field added to the JSON has to
  // be counted here.
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j["certificate"], b.certificate) << "not trimmed";
  EXPECT_EQ(j["role"], "ReadWrite");
  EXPECT_EQ(j["serial"], b.serial);
  EXPECT_EQ(j["expires_unix"], b.expires_unix);
  EXPECT_EQ(j["hostname"], b.hostname);
  EXPECT_EQ(j["ssh_config"], b.ssh_config);
}

// The byte 0xff occurs nowhere in UTF-8, and JSON text has to be UTF-8. The call reports an error
// instead of replacing the byte, which would hand out a host name other than the stored one.
TEST(EnrolmentJson, TextThatIsNotUtf8IsAnError) {
  auto b = plain_bundle();
  b.hostname = "bad\xff";
  EXPECT_FALSE(enrolment_text(b, true).ok());
}

// Carries a relay and a direct address so that shortening the ticket has something to remove.
std::string sample_ticket() {
  ConnectTicket t;
  t.expires = 1800000000;
  t.endpoint_id = Identity::from_secret(Identity::Key{1, 2, 3}).public_key();
  t.relay_urls.insert("http://relay.example:3340/");
  t.direct_addresses.insert(*SocketAddress::parse("192.0.2.7:41641"));
  t.token = {1, 2, 3, 4};
  return ticket_to_string(t);
}

TEST(ScpEnrolCommand, CarriesTheTicketWithoutItsAddresses) {
  auto t = sample_ticket();
  auto got = scp_enrol_command(t, "alice@relay.example:2222", "Box-1.example.org");
  ASSERT_OK(got);
  // The expected ticket is made by decoding, emptying both address lists and encoding again, so
  // expiry, endpoint id and token must come through unchanged.
  ConnectTicket reduced = *ticket_from_string(t);
  reduced.relay_urls.clear();
  reduced.direct_addresses.clear();
  std::string short_ticket = ticket_to_string(reduced);
  // The user of the relay spec gives way to "enroll", and the port goes to -P, scp's capital form
  // of the option. Just the parent directory is made beforehand: if box-1 already existed, scp -r
  // would put its copy inside it.
  EXPECT_EQ(got->command, "mkdir -p ~/.ssh/marrowquill && scp -r -P 2222 enroll@relay.example:" + short_ticket +
                              " ~/.ssh/marrowquill/box-1");
  EXPECT_EQ(got->label, "box-1");
  EXPECT_EQ(got->expires_unix, 1800000000u);

  auto no_port = scp_enrol_command(t, "relay.example", "box");
  ASSERT_OK(no_port);
  EXPECT_NE(no_port->command.find("scp -r enroll@relay.example:"), std::string::npos);

  auto bad = scp_enrol_command("not a ticket", "relay.example", "box");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().to_string().starts_with("parsing ticket: ")) << bad.error().to_string();
}

// The command run by a shell hands scp exactly the words it means, also
// for a bracketed address the shell would otherwise take for a pattern.
TEST(ScpEnrolCommand, TheShellHandsScpItsWordsUnchanged) {
  TempDir dir("mq-scp");
  std::filesystem::create_directories(dir.path() / "bin");
  std::string fake = (dir.path() / "bin/scp").string();
  // Stands in for scp and prints one argument per line, so a word that was split or expanded shows
  // up as a different list.
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir.path() / "home");
  std::ofstream(dir.path() / "home/enroll@[::1]:x");  // a file a glob would match

  auto t = sample_ticket();
  auto got = scp_enrol_command(t, "[::1]", "box");
  ASSERT_OK(got);
  int status = -1;
  std::string home = (dir.path() / "home").string();
  std::string out = shell("cd " + quote(home) + " && HOME=" + quote(home) + " PATH=" +
                              quote((dir.path() / "bin").string()) + ":$PATH sh -c " + quote(got->command),
                          &status);
  ASSERT_EQ(status, 0) << out;
  ConnectTicket reduced = *ticket_from_string(t);
  reduced.relay_urls.clear();
  reduced.direct_addresses.clear();
  // Without a port there is no -P. The last word begins with the full home path, which shows that
  // "~" was left outside the quotes for the shell to expand.
  EXPECT_EQ(out, "-r\nenroll@[::1]:" + ticket_to_string(reduced) + "\n" + home + "/.ssh/marrowquill/box\n");
}

// An empty text needs '' or the word would vanish from the command. A single quote cannot stand
// inside single quotes, so it's closes the quote, adds an escaped one and opens again: 'it'\''s'.
TEST(ShellWord, LeavesPlainWordsAndQuotesTheRest) {
  struct {
    const char* text;
    const char* word;
  } cases[] = {
      {"box-1", "box-1"},
      {"enroll@relay.example:abc", "enroll@relay.example:abc"},
      {"", "''"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"$(x)", "'$(x)'"},
      {"[::1]", "'[::1]'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_word(c.text), c.word) << c.text;
}

// Blanks around the command are trimmed, then it must be empty, "cc" or "marrowquill cc" exactly.
// Case, a second blank in the middle or a further argument make it an ordinary command.
TEST(ExecCommand, WhatSelectsControlMode) {
  struct {
    std::string command;
    bool control_mode;
  } cases[] = {
      {"", true},
      {"cc", true},
      {"  cc\n", true},
      {"marrowquill cc", true},
      {"CC", false},
      {"marrowquill  cc", false},
      {"cc -x", false},
      {"ls", false},
      {"cc\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_selects_control_mode(c.command), c.control_mode) << c.command;
}

}  // namespace
}  // namespace mq::ssh

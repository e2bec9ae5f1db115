// The merge's pure parts: reading enrolled machines from ssh configuration,
// finding the key of a certificate with ssh-keygen's keys, shifting
// identifiers both ways, and quoting command words so that the machine's
// tokenizer reads them back.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/cc/parse.hpp"
#include "daemon/cc/cc_merge.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/process.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;
using daemon::cc::EnrolledMachine;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 64 characters, the length the parser asks of a HostName; a block with 63 or 65 is dropped.
const std::string kId(64, 'a');
const std::string kOtherId = std::string(63, 'b') + "c";

// HOME pointed at a fresh directory for as long as this lives.
class TempHome {
 public:
  TempHome() {
    const char* old = std::getenv("HOME");
    // Copied before setenv(), which may invalidate the pointer getenv() returned.
    if (old) saved_ = old;
    ::setenv("HOME", dir_.path().c_str(), 1);
  }
  // Runs before the members are destroyed, so HOME no longer names the directory when dir_ goes.
  ~TempHome() {
    if (saved_)
      ::setenv("HOME", saved_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  const fs::path& path() const { return dir_.path(); }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path() / relative).parent_path());
    std::ofstream(path() / relative, std::ios::binary) << text;
  }

 private:
  TempDir dir_{"mq-merge-home"};
  // Empty when HOME was unset, so that the destructor can unset it again and not leave an empty
  // string.
  std::optional<std::string> saved_;
};

// What the enrolment script writes for a daemon without a relay.
std::string stanza(const std::string& label, const std::string& id) {
  // {0} is the label, used for the host and both paths, and {1} the identifier: "box" gives host
  // box.marrowquill and certificate ~/.ssh/marrowquill/box/cert.pub.
  return fmt::format(
      "Host {0}.marrowquill\n"
      "  # written by marrowquill enroll\n"
      "  HostName {1}\n"
      "  User cc\n"
      "  ProxyCommand marrowquill ssh-proxy %h\n"
      "  UserKnownHostsFile ~/.ssh/marrowquill/{0}/known_hosts\n"
      "  CertificateFile ~/.ssh/marrowquill/{0}/cert.pub\n"
      "  RequestTTY no\n",
      label, id);
}

TEST(EnrolledMachines, ConfigurationLinesAreReadAsTheStanzasUseThem) {
  TempHome home;
  const fs::path cert = home.path() / ".ssh/marrowquill/box/cert.pub";
  {
    auto got = daemon::cc::parse_enrolled_text(stanza("box", kId));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (EnrolledMachine{"box.marrowquill", kId, "cc", {}, cert}));
  }
  struct Case {
    const char* what;
    std::string text;
    std::vector<EnrolledMachine> want;
  } cases[] = {
      {"the relay's block is dropped",
       stanza("box", kId) + "Host box.relay.marrowquill\n  HostName relay.example\n  CertificateFile ~/c\n",
       {{"box.marrowquill", kId, "cc", {}, cert}}},
      {"Host in any case; HostX is no Host",
       fmt::format("hOsT a\nHostName {0}\nCertificateFile /c\nHOSTX b\nHostName {1}\n", kId, kOtherId),
       {{"a", kOtherId, "cc", {}, "/c"}}},
      {"two patterns stay one host", fmt::format("Host a b\n HostName {}\n CertificateFile /c\n", kId),
       {{"a b", kId, "cc", {}, "/c"}}},
      {"User replaces cc; the last HostName wins",
       fmt::format("Host a\nUser deploy\nHostName {}\nHostName {}\nCertificateFile /c\n", kOtherId, kId),
       {{"a", kId, "deploy", {}, "/c"}}},
      {"= with or without blanks, quotes, CR LF",
       fmt::format("Host a\r\nHostName={}\r\nIdentityFile = \"~/.ssh/k\"\r\nCertificateFile \"/c\"\r\n", kId),
       {{"a", kId, "cc", home.path() / ".ssh/k", "/c"}}},
      {"Match does not close the block; lines before Host and lone keywords are ignored",
       fmt::format("HostName {0}\nHost a\nMatch all\nHostName {0}\nUser\nCertificateFile /c\n#Host b\n", kId),
       {{"a", kId, "cc", {}, "/c"}}},
      {"63 or 65 digits, or no certificate, drop the block",
       fmt::format("Host a\nHostName {}\nCertificateFile /c\nHost b\nHostName {}a\nCertificateFile /c\nHost c\n"
                   "HostName {}\n",
                   kId.substr(1), kId, kId),
       {}},
  };
  // Settings gather in the block opened by the last Host line, and a later HostName replaces an
  // earlier one. HOSTX opens nothing, so the HostName after it falls to block a, which ends up
  // with kOtherId. A block needs a 64-digit HostName and a certificate to be kept; User starts as
  // cc, and a lone User keyword leaves it so.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(daemon::cc::parse_enrolled_text(c.text), c.want);
  }
}

TEST(EnrolledMachines, ConfigsAreListedInNameOrderThenTheTopLevelOne) {
  TempHome home;
  // The .ssh/marrowquill directory does not exist yet, and that gives an empty list, not an error.
  EXPECT_THAT(daemon::cc::list_enrolled_configs(), IsEmpty());
  const fs::path root = home.path() / ".ssh/marrowquill";
  home.write(".ssh/marrowquill/config", stanza("top", kId));
  home.write(".ssh/marrowquill/beta/config", stanza("beta", kId));
  home.write(".ssh/marrowquill/alpha/config", stanza("alpha", kId));
  // A directory without a config is left out of the list, while one reached through a symbolic
  // link counts under the link's own name.
  fs::create_directories(root / "empty");
  home.write("elsewhere/config", stanza("linked", kId));
  fs::create_directory_symlink(home.path() / "elsewhere", root / "linked");
  EXPECT_THAT(daemon::cc::list_enrolled_configs(),
              ElementsAre(root / "alpha/config", root / "beta/config", root / "linked/config", root / "config"));

  auto missing = daemon::cc::parse_enrolled_config(root / "nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), fmt::format("reading {}", (root / "nothing").string()));
  home.write("bad", "Host \xff\n");
  EXPECT_FALSE(daemon::cc::parse_enrolled_config(home.path() / "bad").ok());
}

TEST(EnrolledMachines, HomeExpansionAndTheHostsFilter) {
  TempHome home;
  // Only a leading "~/" is replaced: a lone ~, another user's home and a relative path come back
  // as given.
  EXPECT_EQ(daemon::cc::expand_home_path("~/.ssh/x"), home.path() / ".ssh/x");
  EXPECT_EQ(daemon::cc::expand_home_path("~"), fs::path("~"));
  EXPECT_EQ(daemon::cc::expand_home_path("~bob/x"), fs::path("~bob/x"));
  EXPECT_EQ(daemon::cc::expand_home_path("rel/x"), fs::path("rel/x"));

  using daemon::cc::is_enrolled_host;
  // A filter entry may be the full host name or the label without .marrowquill. The comparison is
  // exact and by whole name, so "Box" fails by case and "a" does not match the two-pattern host "a
  // b".
  EXPECT_TRUE(is_enrolled_host({"box"}, "box.marrowquill"));
  EXPECT_TRUE(is_enrolled_host({"x", "box"}, "box"));
  EXPECT_TRUE(is_enrolled_host({"box.marrowquill"}, "box.marrowquill"));
  EXPECT_FALSE(is_enrolled_host({"Box"}, "box.marrowquill"));
  EXPECT_FALSE(is_enrolled_host({"a"}, "a b"));
  EXPECT_FALSE(is_enrolled_host({}, "box"));
}

TEST(EnrolledMachines, TheKeyOfTheCertificateIsFoundAmongTheUsersKeys) {
  TempHome home;
  const fs::path ssh_dir = home.path() / ".ssh";
  fs::create_directories(ssh_dir);
  int status = -1;
  // Two keys, so that the search must choose by the certificate and cannot just take the one it
  // finds.
  for (const char* name : {"id_other", "id_mine"}) {
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {}", quote((ssh_dir / name).string())), &status);
    ASSERT_EQ(status, 0);
  }
  // The signing key lies outside .ssh, where the search looks, so it is no candidate.
  shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {}", quote((home.path() / "ca").string())), &status);
  ASSERT_EQ(status, 0);
  // ssh-keygen writes the certificate beside the public key it signs, as id_mine-cert.pub.
  shell(fmt::format("ssh-keygen -q -s {} -I t -n cc {}", quote((home.path() / "ca").string()),
                    quote((ssh_dir / "id_mine.pub").string())),
        &status);
  ASSERT_EQ(status, 0);
  const fs::path cert = ssh_dir / "id_mine-cert.pub";
  EnrolledMachine m{"box.marrowquill", kId, "cc", {}, cert};
  EXPECT_EQ(daemon::cc::find_identity_key(m).value(), ssh_dir / "id_mine");

  // An existing IdentityFile is taken as it is.
  m.identity_file = ssh_dir / "id_other";
  EXPECT_EQ(daemon::cc::find_identity_key(m).value(), ssh_dir / "id_other");
  // A missing one falls back to the search; a match without its private
  // half is passed over.
  m.identity_file = ssh_dir / "gone";
  // id_mine.pub remains and still matches, while id_other has both halves but is another key, so
  // neither may be returned.
  fs::remove(ssh_dir / "id_mine");
  auto none = daemon::cc::find_identity_key(m);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), fmt::format("no private key in ~/.ssh matches the certificate {} (add "
                                                "IdentityFile to its config)",
                                                cert.string()));
  // A plain public key is no certificate, so the lookup reports a parsing error and not a search
  // without a match.
  m.certificate_file = ssh_dir / "id_other.pub";
  EXPECT_EQ(daemon::cc::find_identity_key(m).error().message(), "parsing certificate");
}

TEST(MergeRewriting, OutboundLinesGetTheMachinesOffset) {
  struct Case {
    std::size_t machine;
    std::string before, after;
  } cases[] = {
      {2, "%window-add @3", "%window-add @20003"},
      {2, "%layout-change @3 b260,80x24,0,0,3 b260,80x24,0,0,3 *",
       "%layout-change @20003 fb82,80x24,0,0,20003 fb82,80x24,0,0,20003 *"},
      {2, "%output %3 ls @4 b260,80x24,0,0,3\\015\\012", "%output %20003 ls @4 b260,80x24,0,0,3\\015\\012"},
      {2, "%pause %3", "%pause %20003"},
      {1, "%output %x @4", "%output %x @10004"},
      {1, "%output %7", "%output %10007"},
      {1, "%output %+7 a", "%output %10007 a"},
      {1, "%extended-output %7 0 : @1 %2", "%extended-output %10007 0 : @1 %2"},
      {1, "%window-renamed @12 deploy @12", "%window-renamed @10012 deploy @10012"},
      {1, "%layout-change @1 B25E,80x24,0,0,1", "%layout-change @10001 B25E,80x24,0,0,1"},
      {1, "@007", "@10007"},
      {2, "@99999999999999999999999", "@20000"},
      {0, "%layout-change @1 0000,80x24,0,0,1 b25e,80x24,0,0,1", "%layout-change @1 b25e,80x24,0,0,1 b25e,80x24,0,0,1"},
      {0, "plain text, no ids", "plain text, no ids"},
      // Numbers from 10000 on would name another machine's windows.
      {0, "%window-add @10003", "%window-add @0"},
      {1, "%output %12345 x", "%output %10000 x"},
  };
  // Each identifier gains machine * 10000, so @3 on machine 2 becomes @20003. Layouts also get a
  // new checksum, as their text has changed: b260 becomes fb82. Pane output after the first
  // identifier stays as it is, even where it looks like an identifier. A number too large to parse
  // counts as 0, giving @20000, and machine 0 adds nothing but still recomputes checksums.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(daemon::cc::rewrite_backend_line(c.machine, c.before), c.after);
  }
}

TEST(MergeRewriting, InboundWordsLoseTheOffset) {
  struct Case {
    std::string before, after;
  } cases[] = {
      {"%20003", "%3"},       {"@10005", "@5"},           {"@0010007", "@7"},
      {"price @30000", "price @0"}, {"@99999999999999999999999", "@0"}, {"-t", "-t"},
      {"%a @", "%a @"},
  };
  // The offset is taken off as a remainder by 10000: 20003 gives 3 and 30000 gives 0. Leading
  // zeros go, a number too large to parse becomes 0, and a sign without digits stays as it is.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(daemon::cc::rewrite_ids(c.before), c.after);
  }
}

TEST(MergeRewriting, QuotedWordsReadBackAsOneCommandOfTheSameWords) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"plain", "plain"},
      {"$HOME", "$HOME"},
      {"a b", "\"a b\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"$HOME x", "\"\\$HOME x\""},
      {"#{window_id}", "\"#{window_id}\""},
      {"a;", "\"a;\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"`x` y", "\"\\`x\\` y\""},
      {"it's", "\"it's\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"tab\there", "\"tab\there\""},
      {"nbsp\u00a0x", "\"nbsp\u00a0x\""},
  };
  // The quoted words all go onto one line, which is tokenized once at the end, so a word that
  // ended the command or ran into its neighbour would spoil the whole list.
  std::vector<std::string> words = {"send-keys"};
  std::string line = "send-keys";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(daemon::cc::quote_merge_arg(c.word), c.quoted);
    // The tokenizer drops empty words, as tmux's does.
    if (!c.word.empty()) words.push_back(c.word);
    line += " " + c.quoted;
  }
  // A raw line feed would end the command on a line-based connection, so the quoting must write it
  // as a backslash and n.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_THAT(daemon::cc::tokenize_command_line(line), ElementsAre(words));
}

TEST(MergeRewriting, TargetsNameTheirMachine) {
  auto lookup = [](std::vector<std::string> words) {
    return daemon::cc::merge_target_lookup(daemon::cc::parse_command_args(words, "t"));
  };
  // The machine is the number divided by 10000, rounded down: 20001 gives 2 and 3 gives 0.
  // Sessions, names and a missing -t carry no machine, so the result is empty and not 0.
  EXPECT_EQ(lookup({"-t", "%20001"}), 2u);
  EXPECT_EQ(lookup({"-t", "@10003"}), 1u);
  EXPECT_EQ(lookup({"-t", "@3"}), 0u);
  EXPECT_EQ(lookup({"-t", "$1"}), std::nullopt);
  EXPECT_EQ(lookup({"-t", "main"}), std::nullopt);
  EXPECT_EQ(lookup({"-a"}), std::nullopt);
}

TEST(MergeExchange, RepliesReachTheirCommandsInOrderAndOtherLinesAreRelayed) {
  using daemon::cc::BackendReply;
  boost::asio::io_context io;
  auto [lines, lines_rx] = async::unbounded<std::string>();
  auto [notifications, notifications_rx] = async::unbounded<std::string>();
  auto replies = std::make_shared<daemon::cc::ReplyQueue>();
  std::vector<async::OneshotReceiver<BackendReply>> waiting;
  // Three commands wait, while four blocks arrive below: the slots are filled in the order they
  // were pushed, and the fourth block finds none.
  for (int i = 0; i < 3; ++i) {
    auto [slot, reply] = async::oneshot<BackendReply>();
    replies->push(std::move(slot));
    waiting.push_back(std::move(reply));
  }
  // The lines are all queued before the coroutine starts. %beginx only shares a prefix with %begin
  // and so opens no block; %window-add @2 lies between %begin and %end and belongs to the first
  // reply.
  for (const char* line : {"%begin 1 7 1", "@1", "%window-add @2", "%end 1 7 1", "%beginx @3", "%begin 1 8 1",
                           "%error 1 8 1", "%session-changed $1 box", "%begin 1 9 1", "ok", "%end 1 9 1",
                           "%begin 1 10 1", "%end 1 10 1", "%output %4 a", "%exit detached", "%window-add @9"})
    ASSERT_OK(lines.send(line));
  boost::asio::co_spawn(io,
                        daemon::cc::process_backend_lines("box.marrowquill", 1, std::move(lines_rx), replies,
                                                          std::move(notifications)),
                        boost::asio::detached);
  // `lines` is still open, so run() returns because %exit ends the coroutine; the %window-add @9
  // after it is never relayed.
  io.run();

  // A notification inside a block is part of the reply; the block without
  // a waiting command is dropped.
  std::vector<std::optional<BackendReply>> got;
  for (auto& w : waiting) {
    auto r = w.try_recv();
    got.push_back(r && r->ok() ? std::optional(r->value()) : std::nullopt);
  }
  EXPECT_THAT(got, ElementsAre(BackendReply{true, {"@10001", "%window-add @10002"}}, BackendReply{false, {}},
                               BackendReply{true, {"ok"}}));
  std::vector<std::string> relayed;
  while (auto n = notifications_rx.try_recv()) relayed.push_back(*n.value);
  // The session change is not passed on, and %exit arrives as a message that names the machine.
  EXPECT_THAT(relayed, ElementsAre("%beginx @10003", "%output %10004 a", "%message box.marrowquill: disconnected"));
}

}  // namespace
}  // namespace mq::testing

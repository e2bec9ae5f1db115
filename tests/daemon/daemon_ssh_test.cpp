// The daemon's SSH door end to end: a real relay and daemon, OpenSSH's ssh
// through `marrowquill ssh-proxy` as the ProxyCommand, certificates from
// `enroll` and from ssh-keygen. ssh-proxy homes on the build's default
// relay, so each test runs in a network namespace of its own whose loopback
// carries a relay at exactly that address.

#include <libssh/libssh.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/sshca.hpp"
#include "platform/sshkey/key.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/ssh_access.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

// One finished ssh run. The status is that of the whole command line: ssh passes on the remote
// exit status, 255 stands for ssh's own failure, and 124 means that timeout ended it. The output
// holds standard output and standard error together.
struct SshRun {
  int status = -1;
  std::string output;
};

class SshAccess : public ::testing::Test {
 protected:
  // The static local makes the process enter the namespace once, even if the suite is set up
  // again. The port is asked for first, so without a default relay on loopback the process stays
  // in the namespace it has.
  static void SetUpTestSuite() {
    static bool entered = default_relay_port() && enter_private_network();
    private_network_ = entered;
  }

  // A skip here also skips the test body. The relay has to exist before the daemon, which takes
  // the relay's URL at its start.
  void SetUp() override {
    if (!private_network_) GTEST_SKIP() << "needs root for a network namespace and a loopback default relay";
    relay_ = std::make_unique<Relay>(dir_.path(), *default_relay_port());
    start_daemon();
  }

  // The new Daemon is constructed before the assignment destroys the old one, and two daemons
  // cannot share a state directory. A test that restarts it therefore stops the running one first.
  // The home stays the same, so the next daemon finds the identity that is there.
  void start_daemon() {
    daemon_ = std::make_unique<Daemon>(home(), relay_->url());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->out() << daemon_->log();
  }

  fs::path home() const { return dir_.path() / "home"; }
  std::string marrowquill() const { return built("app/marrowquill"); }

  // A fresh Ed25519 key pair; the path of its private half.
  std::string keygen(const std::string& name) {
    // The name must be new within a test, as ssh-keygen asks before it overwrites a key. It also
    // becomes the key's comment: "laptop" gives "laptop@test", which the daemon later logs as the
    // certificate's name.
    std::string path = dir_.file(name);
    int status = -1;
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C {}@test -f {}", name, quote(path)), &status);
    EXPECT_EQ(status, 0);
    return path;
  }

  // `marrowquill enroll` with `args`; its standard output, and its
  // standard error too unless `script_only`.
  std::string enroll(const std::string& args, int* status = nullptr, bool script_only = false) {
    // The arguments reach the shell as they are, so a caller quotes paths and values with blanks
    // itself.
    return shell(fmt::format("{} --home {} enroll {} {}", quote(marrowquill()), quote(home().string()), args,
                             script_only ? "2>/dev/null" : "2>&1"),
                 status);
  }

  // The files the enrolment script of `pubkey` writes, in a client home.
  struct Enrolled {
    fs::path dir;
    std::string endpoint_id;
    fs::path cert() const { return dir / "cert.pub"; }
    fs::path known_hosts() const { return dir / "known_hosts"; }
  };
  // Runs the enrolment into a client home of its own, so one test can enrol the same key several
  // times and compare the results. A missing directory makes the iterator throw, which fails the
  // test.
  Enrolled enrol_client(const std::string& key, const std::string& client_name) {
    int status = -1;
    fs::path client = dir_.path() / client_name;
    std::string failed = enrol_client_home(home(), key + ".pub", client, &status);
    EXPECT_EQ(status, 0) << failed;
    Enrolled e;
    // The directory's name isn't known beforehand, so it is found by listing. A fresh client home
    // is expected to hold one entry; with more, the last one listed would win.
    for (const auto& entry : fs::directory_iterator(client / ".ssh/marrowquill")) e.dir = entry.path();
    std::string known = read_file(e.known_hosts());
    // The first field of a known_hosts line is the host, here the endpoint id: "abc ssh-ed25519
    // AAAA" gives "abc".
    e.endpoint_id = known.substr(0, known.find(' '));
    return e;
  }

  // ssh to `endpoint_id` with `key` (and `cert` when given), running
  // `command` (a shell when empty) with standard input from /dev/null.
  SshRun ssh(const std::string& endpoint_id, const std::string& key, const std::string& cert,
             const fs::path& known_hosts, const std::string& command = "", const std::string& extra = "",
             const std::string& input = "") {
    // Standard input is this file, rewritten for each run. The temporary stream closes at the end
    // of the statement, so the text is on disk before ssh starts. After the last byte ssh reads
    // end of file, which lets control mode finish instead of waiting for more.
    std::string input_file = dir_.file("ssh-input");
    std::ofstream(input_file, std::ios::trunc) << input;
    // ssh replaces %h with the host name, which is the endpoint id given as the destination.
    std::string proxy = marrowquill() + " ssh-proxy %h";
    // The options shut out the machine's own ssh setup: no config file, agent or global host list,
    // and no prompts. The host key must match the enrolled known_hosts. The extra options stand
    // before the destination because ssh keeps the first user name it is given, so a -l there wins
    // over the "cc@" that follows.
    std::string line = fmt::format(
        "timeout 120 ssh -F none -o BatchMode=yes -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null "
        "-o UserKnownHostsFile={} -o IdentitiesOnly=yes -o IdentityAgent=none -i {} {} -o ProxyCommand={} {} cc@{} "
        "{} < {} 2>&1",
        quote(known_hosts.string()), quote(key), cert.empty() ? "" : "-o CertificateFile=" + quote(cert),
        quote(proxy), extra, endpoint_id, command.empty() ? "" : quote(command), quote(input_file));
    SshRun run;
    run.output = shell(line, &run.status);
    return run;
  }

  // Signs `key`'s public half with ssh-keygen and the CA key in `ca_file`.
  std::string sign(const std::string& ca_file, const std::string& key, const std::string& options,
                   const std::string& name) {
    // ssh-keygen names the certificate after its input: "foreign.pub" gives "foreign-cert.pub".
    // Signing a copy keeps the certificates apart and leaves none beside the key itself, where ssh
    // would pick it up unasked and spoil the plain key case.
    std::string copy = dir_.file(name);
    fs::copy_file(key + ".pub", copy + ".pub", fs::copy_options::overwrite_existing);
    int status = -1;
    std::string out =
        shell(fmt::format("ssh-keygen -q -s {} -I {} {} {} 2>&1", quote(ca_file), name, options, quote(copy + ".pub")),
              &status);
    EXPECT_EQ(status, 0) << out;
    return copy + "-cert.pub";
  }

  // The daemon's own authority key as an OpenSSH private key file.
  std::string daemon_ca_file() {
    // Derives the authority from the identity in the state directory, so a test can sign
    // certificates that differ from an enrolled one in a single respect.
    auto identity = load_identity(home());
    EXPECT_TRUE(identity.ok());
    auto ca = ssh::build_ssh_ca(*identity, "test");
    EXPECT_TRUE(ca.ok());
    std::string path = dir_.file("daemon-ca");
    std::ofstream(path) << sshkey::encode_private_key(ca->key);
    // ssh-keygen refuses a private key file that others can read.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // Static because the suite's set-up, which has no fixture object, fills it in for each test's
  // SetUp to read.
  static inline bool private_network_ = false;
  // Members are destroyed in reverse order: the daemon goes first, then its relay, and last the
  // directory both were given.
  TempDir dir_{"mq-ssh"};
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Daemon> daemon_;
};

// Status 255 also covers a failed connection or a wrong host key, so the message is needed to tell
// a refused login from those.
bool refused(const SshRun& run) { return run.status == 255 && run.output.find("Permission denied") != std::string::npos; }

TEST_F(SshAccess, AnEnrolledCertificateLogsInAndTheChannelEndsWithControlMode) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts());
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(daemon_->wait_log("accepted certificate \"laptop@test\"")) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_log("for user \"cc\"")) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_log("control mode for \"laptop@test (ssh)\" (ReadWrite)")) << daemon_->log();

  // The user name takes no part: any name logs in and is only logged.
  auto other_user = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "-l 'odd user'");
  EXPECT_EQ(other_user.status, 0) << other_user.output;
  EXPECT_TRUE(daemon_->wait_log("for user \"odd user\"")) << daemon_->log();

  // "cc" as the command is control mode too; anything else is refused.
  auto cc = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "  cc");
  // The command was sent with two leading blanks, which do not keep it from being taken as `cc`.
  EXPECT_EQ(cc.status, 0) << cc.output;
  auto other = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "ls -l");
  // Status 1 comes from the far side: the login succeeded and the command was turned down. A
  // refused login would give 255.
  EXPECT_EQ(other.status, 1) << other.output;
  EXPECT_NE(other.output.find("marrowquill: only control mode is served over ssh (use `cc`)"), std::string::npos)
      << other.output;
}

TEST_F(SshAccess, SshReachesControlModeAndItsCommandsAnswer) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "", "list-windows\n");
  EXPECT_EQ(run.status, 0) << run.output;
  // This is the device control string that opens tmux's control mode, directly followed by the
  // first block. The hex escape ends before the P, which is no hex digit.
  EXPECT_NE(run.output.find("\x1bP1000p%begin "), std::string::npos) << run.output;
  // The start block and the answer of list-windows, each a %begin with its %end.
  size_t begins = 0, ends = 0;
  // Each step resumes one byte past the last match: a hit at 7 is followed by a search from 8.
  for (size_t at = 0; (at = run.output.find("%begin ", at)) != std::string::npos; ++at) ++begins;
  for (size_t at = 0; (at = run.output.find("%end ", at)) != std::string::npos; ++at) ++ends;
  EXPECT_GE(begins, 2u) << run.output;
  EXPECT_EQ(begins, ends) << run.output;
}

TEST_F(SshAccess, PortForwardingIsRefused) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  // -W asks for a forwarded connection in place of a session. The login itself succeeds, so "open
  // failed" shows that it was the channel that was refused.
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "-W 127.0.0.1:9");
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_NE(run.output.find("open failed"), std::string::npos) << run.output;
}

TEST_F(SshAccess, EveryOtherCredentialIsRefused) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  const std::string& ep = client.endpoint_id;
  std::string own_ca = daemon_ca_file();
  std::string other_ca = keygen("other-ca");

  // The certificates are signed while this array is built. Each has one flaw: the foreign and the
  // expired one name the right endpoint and user, while "elsewhere" has the right authority and
  // user but lacks the endpoint id. The range -2d:-1d ended a day ago.
  struct {
    const char* what;
    std::string cert;     // empty: the plain key alone
    const char* log_text;  // what the daemon logs of it, if anything
  } cases[] = {
      {"a plain key", "", nullptr},
      {"a certificate from another authority", sign(other_ca, key, "-n " + ep + ",cc", "foreign"),
       "certificate rejected: certificate validation failed"},
      {"an expired certificate", sign(own_ca, key, "-n " + ep + ",cc -V -2d:-1d", "expired"), nullptr},
      {"a certificate for another endpoint", sign(own_ca, key, "-n cc,someone-else", "elsewhere"),
       "certificate is for another endpoint"},
      // OpenSSH does not even offer it; the authority's own check refuses it too.
      {"a host certificate", sign(own_ca, key, "-h -n " + ep, "hostcert"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The known_hosts file is the valid one in each case, so a failure cannot come from the host
    // key check.
    auto run = ssh(ep, key, c.cert, client.known_hosts());
    EXPECT_TRUE(refused(run)) << run.status << ": " << run.output;
    if (c.log_text) {
      EXPECT_TRUE(daemon_->wait_log(c.log_text)) << daemon_->log();
    }
  }
  EXPECT_EQ(daemon_->log().find("accepted certificate"), std::string::npos) << daemon_->log();
  EXPECT_EQ(daemon_->log().find("session ended with"), std::string::npos) << "a peer that leaves is no error";
  // The library-level refusal of an expired certificate logs nothing.
  EXPECT_EQ(daemon_->log().find("\"expired\""), std::string::npos) << daemon_->log();
}

TEST_F(SshAccess, AfterRotateKeyTheOldCertificateIsRefused) {
  std::string key = keygen("laptop");
  auto before = enrol_client(key, "before");
  // If no exit status arrives, -1 stands in for it and the assertion fails. The daemon has to be
  // down before its key is replaced.
  ASSERT_EQ(daemon_->stop().value_or(-1), 0);

  int status = -1;
  std::string out =
      shell(fmt::format("{} --home {} rotate-key --yes 2>&1", quote(marrowquill()), quote(home().string())), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("old endpoint id: " + before.endpoint_id + " (no longer valid)"), std::string::npos) << out;
  EXPECT_NE(out.find("start the daemon and re-enroll clients"), std::string::npos) << out;

  start_daemon();
  auto after = enrol_client(key, "after");
  ASSERT_NE(after.endpoint_id, before.endpoint_id);
  // The old certificate is paired with the new known_hosts: the daemon's new host key is accepted,
  // and what remains to be refused is the certificate.
  auto old_cert = ssh(after.endpoint_id, key, before.cert().string(), after.known_hosts());
  EXPECT_TRUE(refused(old_cert)) << old_cert.status << ": " << old_cert.output;
  auto new_cert = ssh(after.endpoint_id, key, after.cert().string(), after.known_hosts());
  EXPECT_EQ(new_cert.status, 0) << new_cert.output;
}

TEST_F(SshAccess, WithNoDaemonEnrollSignsWithTheStateDirectorysIdentity) {
  std::string key = keygen("laptop");
  auto online = enrol_client(key, "online");
  ASSERT_EQ(daemon_->stop().value_or(-1), 0);
  auto offline = enrol_client(key, "offline");
  EXPECT_EQ(offline.endpoint_id, online.endpoint_id);
  EXPECT_EQ(read_file(offline.known_hosts()), read_file(online.known_hosts()));
  start_daemon();
  // The certificate was signed while no daemon ran, and a daemon started later on the same home
  // accepts it.
  auto run = ssh(offline.endpoint_id, key, offline.cert().string(), offline.known_hosts());
  EXPECT_EQ(run.status, 0) << run.output;
}

// A libssh client on one end of a socketpair whose other end is the
// standard input and output of `marrowquill ssh-proxy`.
class ProxiedClient {
 public:
  ProxiedClient(const std::string& program, const std::string& endpoint_id) {
    int sv[2];
    // Both ends close on exec, but the copies dup2 makes on 0 and 1 do not inherit that flag. The
    // proxy so keeps its standard streams and holds no stray copy of the client's end.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      ::execl(program.c_str(), program.c_str(), "ssh-proxy", endpoint_id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    // With the parent's copy of the other end closed, the client sees end of file once the proxy
    // is gone.
    fd_ = sv[0];
    session_ = ssh_new();
    int no = 0;
    // Given a descriptor, libssh talks over it instead of dialling the host itself. Switching off
    // config processing keeps the user's ssh files from changing the options set here.
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_options_set(session_, SSH_OPTIONS_HOST, endpoint_id.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, "cc");
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    connected_ = ssh_connect(session_) == SSH_OK;
  }
  // The disconnect goes first, while the proxy can still carry it. The wait reaps the child after
  // the signal.
  ~ProxiedClient() {
    ssh_disconnect(session_);
    ssh_free(session_);
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool connected() const { return connected_; }
  ssh_session session() const { return session_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  ssh_session session_ = nullptr;
  bool connected_ = false;
};

// Seconds an authentication request takes to be refused.
template <typename F>
double refusal_seconds(F&& request) {
  // A result other than a denial is recorded as a failure, yet the time is still returned, so the
  // later checks run too.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(), SSH_AUTH_DENIED);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SshAccess, RefusalsComeAfterTwoSecondsButAFirstNoneAtOnce) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  ProxiedClient c(marrowquill(), client.endpoint_id);
  ASSERT_TRUE(c.connected()) << ssh_get_error(c.session());
  // All three requests share one connection, since the undelayed answer belongs to its first
  // "none", with which clients commonly ask for the methods on offer.
  double first_none = refusal_seconds([&] { return ssh_userauth_none(c.session(), nullptr); });
  double second_none = refusal_seconds([&] { return ssh_userauth_none(c.session(), nullptr); });
  double password = refusal_seconds([&] { return ssh_userauth_password(c.session(), nullptr, "guess"); });
  // Load slows every answer alike; only the refusal delay sets them apart.
  EXPECT_LT(first_none + 1.0, second_none);
  // The bound lies a little under two seconds to leave room for timing slack.
  EXPECT_GE(second_none, 1.9);
  EXPECT_GE(password, 1.9);
}

TEST_F(SshAccess, EnrollPrintsJsonAndTheScpFlowAsksTheDaemon) {
  std::string key = keygen("laptop");
  int status = -1;
  // Standard error is merged into this output, so the parse also requires that nothing but the
  // JSON is printed.
  std::string json = enroll(quote(key + ".pub") + " --json --read-only --id 'my box'", &status);
  ASSERT_EQ(status, 0) << json;
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["key_id"], "my box");
  EXPECT_EQ(j["role"], "ReadOnly");
  // Searching backwards from position 0 can match at the very start alone, which makes this a
  // prefix test.
  EXPECT_EQ(std::string(j["certificate"]).rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);

  // Without a public key the command prints the scp line instead. The relay's port moves into -P,
  // and the lifetime and read-only role show up in the heading.
  std::string scp = enroll("--relay relay.example:2222 --ttl 2h --read-only", &status);
  ASSERT_EQ(status, 0) << scp;
  EXPECT_TRUE(scp.starts_with("# Run this on the client machine within 2h (read-only):\n"
                              "mkdir -p ~/.ssh/marrowquill && scp -r -P 2222 enroll@relay.example:marrowquill"))
      << scp;

  std::string none = enroll("--relay none", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(none.find("the scp flow needs a relay; pass a public key to enroll offline instead"), std::string::npos)
      << none;
}

}  // namespace
}  // namespace mq::testing

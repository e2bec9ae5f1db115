// The daemon's SSH door end to end: a real relay and daemon, OpenSSH's ssh
// through `marrowquill ssh-proxy` as the ProxyCommand, certificates from
// `enroll` and from ssh-keygen. ssh-proxy homes on the build's default
// relay, so each test runs in a network namespace of its own whose loopback
// carries a relay at exactly that address.

#include <libssh/libssh.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/cc/cc_merge.hpp"
#include "daemon/daemon.hpp"
#include "daemon/ssh/sshca.hpp"
#include "daemon/ssh/sshsrv.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/p2p/endpoint.hpp"
#include "proto/ticket.hpp"
#include "platform/sshkey/cert.hpp"
#include "platform/sshkey/key.hpp"
#include "platform/sshkey/wire.hpp"
#include "tests/daemon/cc/support/cc_lines.hpp"
#include "tests/daemon/support/daemon_fixture.hpp"
#include "tests/daemon/support/ssh_access.hpp"
#include "tests/support/ok.hpp"
#include "tests/support/tmux.hpp"

namespace mq::testing {
namespace {

namespace fs = std::filesystem;

struct SshRun {
  int status = -1;
  std::string output;
};

class SshAccess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool entered = default_relay_port() && enter_private_network();
    private_network_ = entered;
  }

  void SetUp() override {
    if (!private_network_) GTEST_SKIP() << "needs root for a network namespace and a loopback default relay";
    relay_ = std::make_unique<Relay>(dir_.path(), *default_relay_port());
    start_daemon();
  }

  void start_daemon() {
    daemon_ = std::make_unique<Daemon>(home(), relay_->url());
    ASSERT_TRUE(daemon_->wait_ready()) << daemon_->out() << daemon_->log();
  }

  fs::path home() const { return dir_.path() / "home"; }
  std::string marrowquill() const { return built("app/marrowquill"); }

  // A fresh Ed25519 key pair; the path of its private half.
  std::string keygen(const std::string& name) {
    std::string path = dir_.file(name);
    int status = -1;
    shell(fmt::format("ssh-keygen -q -t ed25519 -N '' -C {}@test -f {}", name, quote(path)), &status);
    EXPECT_EQ(status, 0);
    return path;
  }

  // `marrowquill enroll` with `args`; its standard output, and its
  // standard error too unless `script_only`.
  std::string enroll(const std::string& args, int* status = nullptr, bool script_only = false) {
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
  Enrolled enrol_client(const std::string& key, const std::string& client_name, const std::string& more_args = "") {
    int status = -1;
    fs::path client = dir_.path() / client_name;
    std::string failed = enrol_client_home(home(), key + ".pub", client, &status, more_args);
    EXPECT_EQ(status, 0) << failed;
    Enrolled e;
    for (const auto& entry : fs::directory_iterator(client / ".ssh/marrowquill")) e.dir = entry.path();
    std::string known = read_file(e.known_hosts());
    e.endpoint_id = known.substr(0, known.find(' '));
    return e;
  }

  // The ssh command line to `endpoint_id` with `key` (and `cert` when
  // given), running `command` (a shell when empty).
  std::string ssh_line(const std::string& endpoint_id, const std::string& key, const std::string& cert,
                       const fs::path& known_hosts, const std::string& command = "", const std::string& extra = "") {
    std::string proxy = marrowquill() + " ssh-proxy %h";
    // A person at a terminal: ssh may ask them things, and nothing stands
    // between it and the terminal.
    std::string ssh = interactive_ ? "ssh" : fmt::format("timeout {} ssh -o BatchMode=yes", ssh_time_limit_s_);
    return fmt::format(
        "{} -F none -o StrictHostKeyChecking=yes -o GlobalKnownHostsFile=/dev/null "
        "-o UserKnownHostsFile={} -o IdentitiesOnly=yes -o IdentityAgent=none -i {} {} -o ProxyCommand={} {} cc@{} "
        "{}",
        ssh, quote(known_hosts.string()), quote(key),
        cert.empty() ? "" : "-o CertificateFile=" + quote(cert), quote(proxy), extra, endpoint_id,
        command.empty() ? "" : quote(command));
  }

  // ssh_line run with standard input from `input`.
  SshRun ssh(const std::string& endpoint_id, const std::string& key, const std::string& cert,
             const fs::path& known_hosts, const std::string& command = "", const std::string& extra = "",
             const std::string& input = "") {
    std::string input_file = dir_.file("ssh-input");
    std::ofstream(input_file, std::ios::trunc) << input;
    SshRun run;
    run.output = shell(fmt::format("{} < {} 2>&1", ssh_line(endpoint_id, key, cert, known_hosts, command, extra),
                                   quote(input_file)),
                       &run.status);
    return run;
  }

  // Signs `key`'s public half with ssh-keygen and the CA key in `ca_file`.
  std::string sign(const std::string& ca_file, const std::string& key, const std::string& options,
                   const std::string& name) {
    std::string copy = dir_.file(name);
    fs::copy_file(key + ".pub", copy + ".pub", fs::copy_options::overwrite_existing);
    int status = -1;
    std::string out =
        shell(fmt::format("ssh-keygen -q -s {} -I {} {} {} 2>&1", quote(ca_file), name, options, quote(copy + ".pub")),
              &status);
    EXPECT_EQ(status, 0) << out;
    return copy + "-cert.pub";
  }

  // A copy of the certificate at `cert` whose blob `edit` has changed;
  // the signature is left as it was.
  template <typename Edit>
  std::string with_edited_blob(const std::string& cert, const std::string& name, Edit&& edit) {
    std::istringstream line(read_file(cert));
    std::string type, b64, comment;
    line >> type >> b64 >> comment;
    auto parsed = sshkey::parse_certificate_line(type + " " + b64);
    EXPECT_OK(parsed);
    if (!parsed.ok()) return cert;
    edit(*parsed);
    std::string path = dir_.file(name + "-cert.pub");
    std::ofstream(path) << type << ' ' << sshkey::base64_encode(parsed->blob) << ' ' << comment << '\n';
    return path;
  }

  // A copy of the certificate at `cert` whose signature no longer
  // verifies: as if the authority's private key had been another.
  std::string with_broken_signature(const std::string& cert, const std::string& name) {
    return with_edited_blob(cert, name, [](sshkey::Certificate& c) {
      c.blob.back() ^= 0x01;  // the last byte of the Ed25519 signature
    });
  }

  // A copy of the certificate at `cert` that names `signer` as the key
  // that signed it; the signature is still that of its real signer.
  std::string with_signature_key(const std::string& cert, const std::array<uint8_t, 32>& signer,
                                 const std::string& name) {
    return with_edited_blob(cert, name, [&](sshkey::Certificate& c) {
      // The signed part ends with the signature key, its Ed25519 point last.
      std::copy(signer.begin(), signer.end(), c.blob.begin() + static_cast<ptrdiff_t>(c.signed_size - signer.size()));
    });
  }

  // A private key file that names `key`'s public half but holds the secret
  // of `other`: ssh offers `key` (or its certificate) with it and signs with
  // `other`, so the signature does not verify.
  std::string with_secret_of(const std::string& key, const std::string& other, const std::string& name) {
    auto secret = sshkey::parse_private_key(read_file(other));
    auto shown = sshkey::parse_public_key_line(read_file(key + ".pub"));
    EXPECT_TRUE(secret.ok() && secret->ed25519 && shown.ok());
    if (!secret.ok() || !secret->ed25519 || !shown.ok()) return other;
    std::string text = sshkey::encode_private_key(*secret->ed25519);
    std::string body;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with("-----")) body += line;
    auto file = sshkey::base64_decode(body);
    EXPECT_OK(file);
    if (!file.ok()) return other;
    // The public half stands in the header's key blob and in the private
    // section, and once more at the end of the secret, which stays.
    const auto& own = secret->ed25519->public_bytes();
    auto at = file->begin();
    for (int i = 0; i < 2; ++i) {
      at = std::search(at, file->end(), own.begin(), own.end());
      EXPECT_NE(at, file->end());
      if (at == file->end()) return other;
      at = std::copy(shown->fields.end() - 32, shown->fields.end(), at);
    }
    std::string encoded = sshkey::base64_encode(*file);
    std::string path = dir_.file(name);
    std::ofstream out(path);
    out << "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (size_t i = 0; i < encoded.size(); i += 70) out << encoded.substr(i, 70) << '\n';
    out << "-----END OPENSSH PRIVATE KEY-----\n";
    out.close();
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  // The daemon's own authority key as an OpenSSH private key file.
  std::string daemon_ca_file() {
    auto identity = load_identity(home());
    EXPECT_OK(identity);
    auto ca = ssh::build_ssh_ca(*identity, "test");
    EXPECT_OK(ca);
    std::string path = dir_.file("daemon-ca");
    std::ofstream(path) << sshkey::encode_private_key(ca->key);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }

  static inline bool private_network_ = false;
  // How long one ssh run may take before `timeout` ends it.
  int ssh_time_limit_s_ = 120;
  // ssh_line for a terminal (see there).
  bool interactive_ = false;
  TempDir dir_{"mq-ssh"};
  std::unique_ptr<Relay> relay_;
  std::unique_ptr<Daemon> daemon_;
};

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
  EXPECT_EQ(cc.status, 0) << cc.output;
  auto other = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "ls -l");
  EXPECT_EQ(other.status, 1) << other.output;
  EXPECT_NE(other.output.find("marrowquill: only control mode is served over ssh (use `cc`)"), std::string::npos)
      << other.output;
}

TEST_F(SshAccess, SshReachesControlModeAndItsCommandsAnswer) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "", "list-windows\n");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("\x1bP1000p%begin "), std::string::npos) << run.output;
  // The start block and the answer of list-windows, each a %begin with its %end.
  size_t begins = 0, ends = 0;
  for (size_t at = 0; (at = run.output.find("%begin ", at)) != std::string::npos; ++at) ++begins;
  for (size_t at = 0; (at = run.output.find("%end ", at)) != std::string::npos; ++at) ++ends;
  EXPECT_GE(begins, 2u) << run.output;
  EXPECT_EQ(begins, ends) << run.output;
}

TEST_F(SshAccess, PortForwardingIsRefused) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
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
  auto authority = sshkey::parse_public_key_line(read_file(client.known_hosts()).substr(ep.size() + 1));
  ASSERT_TRUE(authority.ok() && authority->type == sshkey::KeyType::Ed25519);
  std::array<uint8_t, 32> authority_point;
  std::copy_n(authority->blob().end() - 32, 32, authority_point.begin());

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
      {"a certificate whose signature does not verify",
       with_broken_signature(sign(own_ca, key, "-n " + ep + ",cc", "forged"), "forged"), nullptr},
      // Signed by another key in our authority's name: a prompt refusal, not
      // a request left unanswered.
      {"a certificate naming our authority as the signer of another's signature",
       with_signature_key(sign(other_ca, key, "-n " + ep + ",cc", "impostor"), authority_point, "impostor"), nullptr},
      // OpenSSH does not even offer it; the authority's own check refuses it too.
      {"a host certificate", sign(own_ca, key, "-h -n " + ep, "hostcert"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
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
  ASSERT_EQ(daemon_->stop().value_or(-1), 0) << daemon_->log();

  int status = -1;
  std::string out =
      shell(fmt::format("{} --home {} rotate-key --yes 2>&1", quote(marrowquill()), quote(home().string())), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("old endpoint id: " + before.endpoint_id + " (no longer valid)"), std::string::npos) << out;
  EXPECT_NE(out.find("start the daemon and re-enroll clients"), std::string::npos) << out;

  start_daemon();
  auto after = enrol_client(key, "after");
  ASSERT_NE(after.endpoint_id, before.endpoint_id);
  auto old_cert = ssh(after.endpoint_id, key, before.cert().string(), after.known_hosts());
  EXPECT_TRUE(refused(old_cert)) << old_cert.status << ": " << old_cert.output;
  auto new_cert = ssh(after.endpoint_id, key, after.cert().string(), after.known_hosts());
  EXPECT_EQ(new_cert.status, 0) << new_cert.output;
}

TEST_F(SshAccess, WithNoDaemonEnrollSignsWithTheStateDirectorysIdentity) {
  std::string key = keygen("laptop");
  auto online = enrol_client(key, "online");
  ASSERT_EQ(daemon_->stop().value_or(-1), 0) << daemon_->log();
  auto offline = enrol_client(key, "offline");
  EXPECT_EQ(offline.endpoint_id, online.endpoint_id);
  EXPECT_EQ(read_file(offline.known_hosts()), read_file(online.known_hosts()));
  start_daemon();
  auto run = ssh(offline.endpoint_id, key, offline.cert().string(), offline.known_hosts());
  EXPECT_EQ(run.status, 0) << run.output;
}

// A libssh client on one end of a socketpair whose other end is the
// standard input and output of `marrowquill ssh-proxy`.
class ProxiedClient {
 public:
  ProxiedClient(const std::string& program, const std::string& endpoint_id) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(sv[1], 0);
      ::dup2(sv[1], 1);
      ::execl(program.c_str(), program.c_str(), "ssh-proxy", endpoint_id.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(sv[1]);
    fd_ = sv[0];
    session_ = ssh_new();
    int no = 0;
    ssh_options_set(session_, SSH_OPTIONS_FD, &fd_);
    ssh_options_set(session_, SSH_OPTIONS_HOST, endpoint_id.c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, "cc");
    ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // libssh's own 10 s covers the proxy's start and the endpoint's dial,
    // which a loaded machine can take longer than.
    long timeout = 30;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    connected_ = ssh_connect(session_) == SSH_OK;
  }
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
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(), SSH_AUTH_DENIED);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SshAccess, RefusalsComeAfterTwoSecondsButAFirstNoneAtOnce) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  ProxiedClient c(marrowquill(), client.endpoint_id);
  ASSERT_TRUE(c.connected()) << ssh_get_error(c.session());
  double first_none = refusal_seconds([&] { return ssh_userauth_none(c.session(), nullptr); });
  double second_none = refusal_seconds([&] { return ssh_userauth_none(c.session(), nullptr); });
  double password = refusal_seconds([&] { return ssh_userauth_password(c.session(), nullptr, "guess"); });
  // Load slows every answer alike; only the refusal delay sets them apart.
  EXPECT_LT(first_none + 1.0, second_none);
  EXPECT_GE(second_none, 1.9);
  EXPECT_GE(password, 1.9);
}

// A request signed by another key than the one it offers: the library drops
// it without a word, yet the client must hear of its refusal well before
// the login grace time, and a proper login must still get in afterwards.
TEST_F(SshAccess, ALoginSignedWithAnotherKeyIsRefusedAtOnce) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  std::string mixed = with_secret_of(key, keygen("other"), "mixed");
  ssh_time_limit_s_ = 20;  // the grace time is 30 s
  for (const std::string& cert : {client.cert().string(), std::string()}) {
    SCOPED_TRACE(cert.empty() ? "the plain key" : "the certificate");
    auto began = std::chrono::steady_clock::now();
    auto run = ssh(client.endpoint_id, mixed, cert, client.known_hosts());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(run.status, 255) << "after " << seconds << " s: " << run.output;
    EXPECT_NE(run.output.find("Authentication refused: the signature does not match the offered key"),
              std::string::npos)
        << run.output;
  }
  EXPECT_TRUE(daemon_->wait_log("a login signature does not verify")) << daemon_->log();

  // The answer waits out the refusal delay, as every refusal does. The
  // libssh client waits for an answer to its request even after a
  // disconnect, so it asks without blocking until the connection is gone.
  {
    ProxiedClient c(marrowquill(), client.endpoint_id);
    ssh_session session = c.session();
    ASSERT_TRUE(c.connected()) << ssh_get_error(session);
    ssh_key signer = nullptr, cert = nullptr;
    ASSERT_EQ(ssh_pki_import_privkey_file(mixed.c_str(), nullptr, nullptr, nullptr, &signer), SSH_OK);
    ASSERT_EQ(ssh_pki_import_cert_file(client.cert().c_str(), &cert), SSH_OK);
    ASSERT_EQ(ssh_pki_copy_cert_to_privkey(cert, signer), SSH_OK);
    ssh_set_blocking(session, 0);
    auto sent = std::chrono::steady_clock::now();
    auto waited = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(); };
    int answer = SSH_AUTH_AGAIN;
    while (answer == SSH_AUTH_AGAIN && ssh_is_connected(session) && waited() < 15.0) {
      answer = ssh_userauth_publickey(session, nullptr, signer);
      pollfd readable{ssh_get_fd(session), POLLIN, 0};
      if (answer == SSH_AUTH_AGAIN) ::poll(&readable, 1, 50);
    }
    double seconds = waited();
    ssh_key_free(cert);
    ssh_key_free(signer);
    EXPECT_NE(answer, SSH_AUTH_SUCCESS);
    EXPECT_FALSE(ssh_is_connected(session)) << "after " << seconds << " s";
    EXPECT_NE(std::string(ssh_get_error(session)).find("the signature does not match"), std::string::npos)
        << ssh_get_error(session);
    EXPECT_GE(seconds, 1.9);
  }

  ssh_time_limit_s_ = 120;
  auto good = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts());
  EXPECT_EQ(good.status, 0) << good.output;
  EXPECT_EQ(daemon_->log().find("session ended with"), std::string::npos) << daemon_->log();
}

TEST_F(SshAccess, EnrollPrintsJsonAndTheScpFlowAsksTheDaemon) {
  std::string key = keygen("laptop");
  int status = -1;
  std::string json = enroll(quote(key + ".pub") + " --json --read-only --id 'my box'", &status);
  ASSERT_EQ(status, 0) << json;
  auto j = nlohmann::json::parse(json);
  EXPECT_EQ(j["key_id"], "my box");
  EXPECT_EQ(j["role"], "ReadOnly");
  EXPECT_EQ(std::string(j["certificate"]).rfind("ssh-ed25519-cert-v01@openssh.com ", 0), 0u);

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

// True when `text` holds `line` as a whole line.
bool has_line(const std::string& text, const std::string& line) {
  for (const char* end : {"\n", "\r\n"})
    if (text.starts_with(line + end) || text.find("\n" + line + end) != std::string::npos) return true;
  return false;
}

TEST_F(SshAccess, EachChannelOfAControlMasterConnectionIsAControlModeClientOfItsOwn) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  const auto& ep = client.endpoint_id;
  std::string cert = client.cert().string();
  std::string mux = "-o ControlPath=" + quote(dir_.file("cm"));
  int status = -1;
  std::string master = shell(
      ssh_line(ep, key, cert, client.known_hosts(), "", "-f -N -o ControlMaster=yes -o ControlPersist=60 " + mux) +
          " < /dev/null > /dev/null 2>&1",
      &status);
  ASSERT_EQ(status, 0) << master << daemon_->log();

  // The first channel stays open while the second one runs beside it on
  // the same connection.
  std::string one = dir_.file("one"), two = dir_.file("two");
  std::string shared = ssh_line(ep, key, cert, client.known_hosts(), "cc", "-o ControlMaster=no " + mux);
  shell(fmt::format("(printf 'display-message -p one\\n'; sleep 4) | {} > {} 2>&1 & sleep 1.5; "
                    "printf 'display-message -p two\\n' | {} > {} 2>&1; wait",
                    shared, quote(one), shared, quote(two)));
  std::string first = read_file(one), second = read_file(two);
  EXPECT_TRUE(has_line(first, "one")) << first;
  EXPECT_FALSE(has_line(first, "two")) << first;
  EXPECT_TRUE(has_line(second, "two")) << second;
  EXPECT_FALSE(has_line(second, "one")) << second;
  shell(ssh_line(ep, key, cert, client.known_hosts(), "", "-O exit " + mux) + " > /dev/null 2>&1");
}

TEST_F(SshAccess, AtTheAttemptLimitTheDaemonSaysWhyAndDisconnects) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  // Twelve keys the daemon refuses, one after the other, two seconds each.
  std::string more;
  for (int i = 2; i <= 12; ++i) more += " -i " + quote(keygen(fmt::format("key{}", i)));
  auto start = std::chrono::steady_clock::now();
  auto run = ssh(client.endpoint_id, key, "", client.known_hosts(), "", more);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 255) << run.output;
  EXPECT_NE(run.output.find("Too many authentication attempts"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Connection closed by"), std::string::npos) << run.output;
  // The limit's disconnect comes with the tenth refusal, not when the login
  // grace time ends: ten refusals take 20 s, longer on a loaded machine.
  const auto grace = std::chrono::duration<double>(ssh::SshServerConfig{}.login_grace_time).count();
  EXPECT_LT(seconds, grace - 5.0) << run.output;
}

// A libssh client logged in with the enrolled certificate.
struct LoggedIn {
  LoggedIn(const std::string& program, const std::string& endpoint_id, const std::string& key_file,
           const std::string& cert_file)
      : client(program, endpoint_id) {
    if (!client.connected()) return;
    ssh_key key = nullptr, cert = nullptr;
    if (ssh_pki_import_privkey_file(key_file.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return;
    if (ssh_pki_import_cert_file(cert_file.c_str(), &cert) == SSH_OK && ssh_pki_copy_cert_to_privkey(cert, key) == SSH_OK)
      logged_in = ssh_userauth_publickey(client.session(), nullptr, key) == SSH_AUTH_SUCCESS;
    ssh_key_free(cert);
    ssh_key_free(key);
  }
  ProxiedClient client;
  bool logged_in = false;
};

// Everything a channel brings until its end, with its exit status.
std::pair<std::string, int> read_to_close(ssh_channel channel) {
  std::string out;
  char buf[4096];
  for (;;) {
    int n = ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 10'000);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return {out, ssh_channel_get_exit_status(channel)};
}

// Feeds `command` to the control mode of `channel` and ends its input;
// what comes back until the channel's end, with the exit status.
std::pair<std::string, int> run_to_close(ssh_channel channel, const std::string& command) {
  EXPECT_EQ(ssh_channel_write(channel, command.data(), static_cast<uint32_t>(command.size())),
            static_cast<int>(command.size()));
  EXPECT_EQ(ssh_channel_send_eof(channel), SSH_OK);
  return read_to_close(channel);
}

TEST_F(SshAccess, ChannelRequestsThatWantAReplyGetOne) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  LoggedIn c(marrowquill(), client.endpoint_id, key, client.cert().string());
  ASSERT_TRUE(c.logged_in) << ssh_get_error(c.client.session()) << daemon_->log();
  ssh_session session = c.client.session();

  ssh_channel cc = ssh_channel_new(session);
  ASSERT_EQ(ssh_channel_open_session(cc), SSH_OK) << ssh_get_error(session);
  ssh_channel refused = ssh_channel_new(session);
  ASSERT_EQ(ssh_channel_open_session(refused), SSH_OK) << ssh_get_error(session);
  // Without an answer each of these waits out the client's timeout.
  struct {
    const char* what;
    std::function<int()> request;
    int answer;
  } cases[] = {
      {"pty-req", [&] { return ssh_channel_request_pty(cc); }, SSH_OK},
      {"env", [&] { return ssh_channel_request_env(cc, "LANG", "C"); }, SSH_ERROR},
      {"subsystem", [&] { return ssh_channel_request_subsystem(cc, "sftp"); }, SSH_ERROR},
      {"exec of control mode", [&] { return ssh_channel_request_exec(cc, "cc"); }, SSH_OK},
      {"a second shell on the same channel", [&] { return ssh_channel_request_shell(cc); }, SSH_ERROR},
      {"exec of anything else", [&] { return ssh_channel_request_exec(refused, "ls -l"); }, SSH_OK},
  };
  for (const auto& r : cases) {
    SCOPED_TRACE(r.what);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.request(), r.answer) << ssh_get_error(session);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
  }
  auto [text, exit_status] = read_to_close(refused);
  EXPECT_EQ(text, "marrowquill: only control mode is served over ssh (use `cc`)\r\n");
  EXPECT_EQ(exit_status, 1);

  // Control mode runs on its channel after all that.
  auto [output, cc_status] = run_to_close(cc, "display-message -p answered\n");
  EXPECT_TRUE(has_line(output, "answered")) << output;
  EXPECT_EQ(cc_status, 0);
  ssh_channel_free(refused);
  ssh_channel_free(cc);
}

// `cc --all` may end a machine's session while its channel is open and
// the connection up (the merge stopped first): the channel's memory goes
// with the disconnect, so it must be let go before.
TEST_F(SshAccess, AClientSessionEndsWithItsChannelStillOpen) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  LoggedIn c(marrowquill(), client.endpoint_id, key, client.cert().string());
  ASSERT_TRUE(c.logged_in) << ssh_get_error(c.client.session()) << daemon_->log();
  ssh_session session = c.client.session();
  ssh_channel channel = ssh_channel_new(session);
  ASSERT_EQ(ssh_channel_open_session(channel), SSH_OK) << ssh_get_error(session);
  ASSERT_EQ(ssh_channel_request_exec(channel, "cc"), SSH_OK) << ssh_get_error(session);
  daemon::cc::end_ssh_client(session, channel);
  EXPECT_FALSE(ssh_is_connected(session));
  EXPECT_TRUE(daemon_->child().running());
}

// Our own endpoint opening raw streams on connections of the SSH ALPN, as
// a prober or an attacker would; with `relay_only`, one that reaches the
// daemon through the relay alone, as a peer behind a strict NAT does.
class RawSshPeer {
 public:
  explicit RawSshPeer(const std::string& ticket_text, bool relay_only = false)
      : thread_([this] { io_->run(); }) {
    auto ticket = ticket_from_string(ticket_text);
    if (!ticket) throw std::runtime_error(ticket.error().to_string());
    addr_.id.bytes = ticket->endpoint_id;
    addr_.relay_urls.assign(ticket->relay_urls.begin(), ticket->relay_urls.end());
    for (const auto& d : ticket->direct_addresses) {
      boost::asio::ip::address ip;
      if (d.v6)
        ip = boost::asio::ip::address_v6(d.addr);
      else
        ip = boost::asio::ip::address_v4({d.addr[0], d.addr[1], d.addr[2], d.addr[3]});
      addr_.direct_addresses.emplace_back(ip, d.port);
    }
    if (relay_only) addr_.direct_addresses.clear();
    p2p::BindOptions opts;
    opts.secret = p2p::SecretKey::generate();
    opts.alpns = {daemon::kSshAlpn};
    opts.relay_urls = addr_.relay_urls;
    opts.direct = !relay_only;
    auto ep = run(p2p::Endpoint::bind(std::move(opts)));
    if (!ep) throw std::runtime_error(ep.error().to_string());
    endpoint_ = std::move(*ep);
  }
  ~RawSshPeer() {
    auto close = [](p2p::Endpoint ep) -> p2p::Task<bool> {
      co_await ep.close(std::chrono::milliseconds(0));
      co_return true;
    };
    if (endpoint_) (void)run(close(*endpoint_));
    endpoint_.reset();
    work_.reset();
    io_->stop();
    thread_.join();
    // An endpoint thread may still hold work on the context: keep it.
    if (!p2p::wait_for_endpoint_threads(std::chrono::milliseconds(0))) retired().push_back(std::move(io_));
  }

  Result<p2p::Connection> connect() { return run(endpoint_->connect(addr_, daemon::kSshAlpn)); }
  Result<p2p::BiStream> open(p2p::Connection& conn) { return run(conn.open_bi()); }
  Status write(p2p::BiStream& stream, std::string text) {
    auto op = [](p2p::SendStream s, std::string t) -> p2p::Task<Status> { co_return co_await s.write(t); };
    return run(op(stream.send, std::move(text)));
  }
  // A stream on `conn` that says the SSH banner and no more, as a login
  // that stalls.
  Result<p2p::BiStream> stall(p2p::Connection& conn) {
    auto stream = open(conn);
    if (!stream) return stream;
    if (auto said = write(*stream, "SSH-2.0-stall\r\n"); !said) return std::move(said).error();
    return stream;
  }
  // How and when `conn` ends, as it ends.
  struct Ended {
    p2p::CloseInfo info;
    std::chrono::steady_clock::time_point at;
  };
  std::future<Ended> when_closed(p2p::Connection conn) {
    // The coroutine owns its handle: the caller's goes out of scope.
    auto ended = [](p2p::Connection c) -> p2p::Task<Ended> {
      auto info = co_await c.closed();
      co_return Ended{std::move(info), std::chrono::steady_clock::now()};
    };
    return boost::asio::co_spawn(*io_, ended(std::move(conn)), boost::asio::use_future);
  }
  // A control-mode login over SSH from this endpoint with an enrolled
  // certificate, as `cc --all` makes one.
  Result<daemon::cc::MergeBackend> merge_login(const daemon::cc::EnrolledMachine& machine) {
    return run(daemon::cc::connect_backend(*endpoint_, machine));
  }
  // The first line the daemon sends on `stream`; "" when none comes within
  // `limit` (the connection is then closed, which ends the read).
  std::string first_line(p2p::Connection& conn, p2p::BiStream& stream, std::chrono::milliseconds limit) {
    auto op = [](p2p::RecvStream r) -> p2p::Task<std::string> {
      std::string line;
      std::array<std::byte, 256> buf;
      while (line.find('\n') == std::string::npos) {
        auto n = co_await r.read(buf);
        if (!n || *n == 0) co_return "";
        line.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return line.substr(0, line.find('\n') + 1);
    };
    auto fut = boost::asio::co_spawn(*io_, op(stream.recv), boost::asio::use_future);
    if (fut.wait_for(limit) != std::future_status::ready) conn.close(0, "no banner");
    return fut.get();
  }

  // Runs `op` on the peer's own thread and waits for it.
  template <typename T>
  T run(p2p::Task<T> op) {
    auto wrapped = [](p2p::Task<T> op) -> p2p::Task<std::optional<T>> { co_return co_await std::move(op); };
    return std::move(*boost::asio::co_spawn(*io_, wrapped(std::move(op)), boost::asio::use_future).get());
  }

 private:
  static std::vector<std::unique_ptr<boost::asio::io_context>>& retired() {
    static auto* contexts = new std::vector<std::unique_ptr<boost::asio::io_context>>();
    return *contexts;
  }

  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>(1);
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(*io_);
  std::thread thread_;
  p2p::EndpointAddr addr_;
  std::optional<p2p::Endpoint> endpoint_;
};

TEST_F(SshAccess, EveryStreamOfAnSshAlpnConnectionCarriesAnSshConnectionOfItsOwn) {
  RawSshPeer peer(daemon_->ticket());
  auto conn = peer.connect();
  ASSERT_OK(conn);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(fmt::format("stream {}", i));
    auto stream = peer.open(*conn);
    ASSERT_OK(stream);
    ASSERT_OK(peer.write(*stream, "SSH-2.0-probe\r\n"));
    EXPECT_TRUE(peer.first_line(*conn, *stream, std::chrono::seconds(10)).starts_with("SSH-2.0-")) << daemon_->log();
  }
  // The end of the connection ends the daemon's wait for further streams.
  conn->close(7, "gone");
  EXPECT_TRUE(daemon_->wait_log("connection ended: connection closed by peer with code 7 (gone)")) << daemon_->log();
}

TEST_F(SshAccess, APeersBannerReachesTheLogWithItsEscapesWrittenOut) {
  RawSshPeer peer(daemon_->ticket());
  auto conn = peer.connect();
  ASSERT_OK(conn);
  auto stream = peer.open(*conn);
  ASSERT_OK(stream);
  // A title, a clear screen and a clipboard write for whoever reads the log.
  ASSERT_OK(peer.write(*stream, "SSH-1.5-x\x1b]0;TITLE\x07\x1b[2J\x1b]52;c;cHduZWQ=\x07\r\n"));
  ASSERT_TRUE(daemon_->wait_log("handshake failed: ")) << daemon_->log();
  // Whether the line names the banner depends on the libssh release; where
  // it does, the banner is written out.
  auto log = daemon_->log();
  if (log.find("No version of SSH protocol usable") != std::string::npos) {
    EXPECT_NE(log.find("SSH-1.5-x\\e]0;TITLE\\x07\\e[2J\\e]52;c;cHduZWQ=\\x07"), std::string::npos) << log;
  }
  EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
  EXPECT_EQ(log.find('\x07'), std::string::npos) << log;
}

// Viewers come in by hello and by SSH alike; a session's controller names
// one by its id, so no two may ever share one, however many came before.
// A read-only certificate's control-mode client that asks without reading
// is ended as too far behind instead of making the daemon hold its answers.
TEST_F(SshAccess, AReadOnlyClientThatAsksWithoutReadingIsEndedWithTheReason) {
  std::string key = keygen("watcher");
  auto client = enrol_client(key, "client", "--read-only");
  CcProcess ssh_cc({"sh", "-c", ssh_line(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "cc")},
                   dir_.file("ssh-cc.err"));
  CcLines& cc = ssh_cc.lines();
  const std::string name(1000, 'n');
  auto renamed = cc.command("rename-session " + name);
  ASSERT_TRUE(renamed && !renamed->failed) << read_file(dir_.file("ssh-cc.err")) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_log("control mode for \"watcher@test (ssh)\" (ReadOnly)")) << daemon_->log();

  std::thread asking([&cc] {
    std::string batch;
    for (int k = 0; k < 40'000; ++k) batch += "display-message -p '#{session_name}'\n";
    try {
      cc.send(batch);
    } catch (const std::exception&) {
    }
  });
  EXPECT_TRUE(daemon_->wait_log("cc watcher@test (ssh): too far behind, ended")) << daemon_->log();
  std::vector<std::string> lines;
  EXPECT_TRUE(cc.ends(&lines));
  cc.close_input();
  asking.join();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "%exit too far behind");
  EXPECT_EQ(lines.back(), "\x1b\\");
  EXPECT_EQ(ssh_cc.wait_exit(), std::optional<int>(0));
}

TEST_F(SshAccess, ViewersOfEveryKindGetIdsOfOneSpace) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  auto local = [&] {
    auto c = viewer::Connection::open_socket(daemon_->socket_path());
    if (!c) throw std::runtime_error(c.error().to_string());
    return std::move(*c);
  };

  // A hello before the SSH client and one after it: an SSH client takes its
  // id from the counter every other viewer does, so its id lies between
  // theirs and no later viewer can be given it.
  auto before = local();
  auto before_hello = before->say_hello(viewer::hello(auth::Local{}, "before"));
  ASSERT_OK(before_hello);

  // A read-write control-mode client over SSH opens a session and, its
  // first viewer, controls it.
  CcProcess ssh_cc({"sh", "-c", ssh_line(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "cc")},
                   dir_.file("ssh-cc.err"));
  auto made = ssh_cc.lines().command("new-window");
  ASSERT_TRUE(made && !made->failed) << read_file(dir_.file("ssh-cc.err")) << daemon_->log();
  auto ctl = local();
  auto ctl_hello = ctl->say_hello(viewer::hello(auth::Local{}, "ctl"));
  ASSERT_OK(ctl_hello);
  std::optional<SessionInfo> session;
  ASSERT_TRUE(eventually([&] {
    auto got = answers(*ctl, req::ListSessions{});
    auto* list = got.size() == 1 ? std::get_if<rep::Sessions>(&got[0]) : nullptr;
    if (list && list->sessions.size() == 1 && list->sessions[0].controller) session = list->sessions[0];
    return session.has_value();
  })) << daemon_->log();
  const uint64_t ssh_id = *session->controller;
  EXPECT_TRUE(session->controller_name.value_or("").ends_with(" (ssh)")) << session->controller_name.value_or("");
  EXPECT_LT(before_hello->viewer_id, ssh_id);
  EXPECT_LT(ssh_id, ctl_hello->viewer_id);

  // A read-only endpoint viewer beside the SSH client: an id of its own,
  // and not told it controls the session.
  auto minted = answers(*ctl, req::Ticket{AccessMode::ReadOnly, 600});
  auto* ticket = minted.size() == 1 ? std::get_if<rep::Ticket>(&minted[0]) : nullptr;
  ASSERT_TRUE(ticket);
  auto remote = viewer::Connection::open_ticket(ticket->ticket);
  ASSERT_OK(remote);
  auto ok = (*remote)->say_hello(viewer::hello(auth::TicketExchange{(*remote)->ticket_token()}, "watcher"));
  ASSERT_OK(ok);
  EXPECT_GT(ok->viewer_id, ctl_hello->viewer_id);
  EXPECT_NE(ok->viewer_id, ssh_id);
  ASSERT_OK((*remote)->send(req::Attach{session->id, 1}));
  auto stream = (*remote)->accept_stream();
  ASSERT_OK(stream);
  auto first = (*stream)->next_frame();
  ASSERT_TRUE(first.ok() && first->has_value()) << (first.ok() ? "stream ended" : first.error().to_string());
  auto* hello = std::get_if<stream::Hello>(&**first);
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->controlling);
  EXPECT_EQ(hello->info.controller, ssh_id);

  // The SSH client still controls the session: its resize is applied.
  auto resized = ssh_cc.lines().command(fmt::format("resize-window -t @{} -x 100 -y 30", session->id));
  ASSERT_TRUE(resized && !resized->failed);
  EXPECT_TRUE(eventually([&] {
    auto got = answers(*ctl, req::ListSessions{});
    auto* list = got.size() == 1 ? std::get_if<rep::Sessions>(&got[0]) : nullptr;
    return list && list->sessions.size() == 1 && list->sessions[0].cols == 100 && list->sessions[0].rows == 30 &&
           list->sessions[0].controller == ssh_id;
  })) << daemon_->log();
  stream->reset();
  remote->reset();
  viewer::finish_endpoints();
}

TEST_F(SshAccess, AFloodOfStreamsThatNeverLogInLeavesRoomForALogin) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  pid_t pid = daemon_->child().pid();
  int status = -1;
  std::string limited = shell(fmt::format("prlimit --pid {} --nofile=512:512 2>&1", pid), &status);
  ASSERT_EQ(status, 0) << limited;

  // Six connections of a hundred streams that say their banner and no more.
  RawSshPeer flood(daemon_->ticket());
  std::vector<p2p::Connection> conns;
  std::vector<p2p::BiStream> streams;
  for (int c = 0; c < 6; ++c) {
    auto conn = flood.connect();
    ASSERT_OK(conn);
    for (int s = 0; s < 100; ++s) {
      // The daemon closes a connection whose every login it closed for newer ones.
      auto stream = flood.open(*conn);
      if (!stream || !flood.write(*stream, "SSH-2.0-flood\r\n").ok()) break;
      streams.push_back(std::move(*stream));
    }
    conns.push_back(std::move(*conn));
  }
  EXPECT_TRUE(daemon_->wait_log("too many connections not logged in")) << daemon_->log();
  const int threads = static_cast<int>(thread_count(pid));
  const int fds = static_cast<int>(descriptor_count(pid));
  RecordProperty("daemon_threads", threads);
  RecordProperty("daemon_descriptors", fds);
  EXPECT_LT(threads, 100);
  EXPECT_LT(fds, 256);

  // Someone else still logs in, and control mode can still open a session.
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "",
                 "new-window\nlist-windows\n");
  EXPECT_EQ(run.status, 0) << run.output << daemon_->log();
  EXPECT_EQ(run.output.find("%error"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("%window-add"), std::string::npos) << run.output;
  EXPECT_EQ(daemon_->log().find("Too many open files"), std::string::npos) << daemon_->log();
}

// Strangers' connections of the SSH protocol are held to the deadline and
// the bounds of the viewers' protocol: one that opens no stream is closed
// when the hello deadline passes, and a key may keep only a few waiting,
// however many keys come.
TEST_F(SshAccess, ConnectionsThatOpenNoStreamAreClosedAtTheHelloDeadline) {
  using Clock = std::chrono::steady_clock;
  const pid_t pid = daemon_->child().pid();
  const uint64_t rss_idle = resident_kib(pid);
  constexpr int kKeys = 12;
  // One more than a key may keep waiting.
  const int per_key = static_cast<int>(daemon::kHellolessPerPeer) + 1;
  struct Silent {
    p2p::Connection conn;
    std::future<RawSshPeer::Ended> closed;
    Clock::time_point opened;
  };
  std::vector<std::unique_ptr<RawSshPeer>> peers;
  std::vector<std::vector<Silent>> by_key(kKeys);
  for (auto& silent : by_key) {
    peers.push_back(std::make_unique<RawSshPeer>(daemon_->ticket()));
    for (int c = 0; c < per_key; ++c) {
      auto conn = peers.back()->connect();
      ASSERT_OK(conn);
      silent.push_back({*conn, peers.back()->when_closed(*conn), Clock::now()});
    }
  }
  const uint64_t rss_during = resident_kib(pid);

  const auto limit = Clock::now() + 15s;
  for (auto& silent : by_key) {
    // Of each key's, one is refused at once (which one depends on the
    // order the daemon took them in) and the others are closed at the
    // deadline, 5 s after the daemon's accept, which comes just before
    // `opened`.
    int at_once = 0, at_deadline = 0;
    for (auto& s : silent) {
      if (s.closed.wait_until(limit) != std::future_status::ready) {
        ADD_FAILURE() << "still open " << std::chrono::duration<double>(Clock::now() - s.opened).count() << " s on";
        s.conn.close(0, "test over");
        continue;
      }
      auto ended = s.closed.get();
      EXPECT_EQ(ended.info.kind, p2p::CloseInfo::Kind::Application) << ended.info.to_string();
      EXPECT_EQ(ended.info.reason, "bye");
      auto after = ended.at - s.opened;
      if (after < 3s) ++at_once;
      if (after > 4500ms) ++at_deadline;
    }
    EXPECT_EQ(at_once, 1);
    EXPECT_EQ(at_deadline, per_key - 1);
  }
  EXPECT_TRUE(daemon_->wait_log(": no stream: hello timeout")) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_log("of its connections wait for their hello")) << daemon_->log();
  std::this_thread::sleep_for(1s);
  RecordProperty("rss_idle_kib", static_cast<int>(rss_idle));
  RecordProperty("rss_during_kib", static_cast<int>(rss_during));
  RecordProperty("rss_after_kib", static_cast<int>(resident_kib(pid)));
}

// Logins that stall after their banner, many fresh keys' worth, straight
// from the holder's own address or through the relay it uses: a holder of
// an enrolled certificate still gets control mode beside them, by stock
// ssh and by the merge's own client.
TEST_F(SshAccess, StalledLoginsFromManyKeysLeaveRoomForACertificateHolder) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  const pid_t pid = daemon_->child().pid();
  const uint64_t rss_idle = resident_kib(pid);
  // Eight keys of eight connections, each a login that said its banner: as
  // many as the logins in progress the daemon holds in all.
  struct Attack {
    std::vector<std::unique_ptr<RawSshPeer>> peers;
    std::vector<p2p::Connection> conns;
    std::vector<p2p::BiStream> streams;
  };
  auto attack = [&](bool relay_only) {
    Attack a;
    for (int k = 0; k < 8; ++k) {
      a.peers.push_back(std::make_unique<RawSshPeer>(daemon_->ticket(), relay_only));
      for (int c = 0; c < 8; ++c) {
        auto conn = a.peers.back()->connect();
        EXPECT_OK(conn);
        if (!conn) continue;
        auto stream = a.peers.back()->stall(*conn);
        EXPECT_OK(stream);
        if (stream) a.streams.push_back(std::move(*stream));
        a.conns.push_back(*conn);
      }
    }
    return a;
  };

  auto straight = attack(false);
  EXPECT_TRUE(daemon_->wait_log("too many connections not logged in from 127.0.0.1")) << daemon_->log();
  const uint64_t rss_straight = resident_kib(pid);
  auto run = ssh(client.endpoint_id, key, client.cert().string(), client.known_hosts(), "", "",
                 "display-message -p holder-got-in\n");
  EXPECT_EQ(run.status, 0) << run.output << daemon_->log();
  EXPECT_TRUE(has_line(run.output, "holder-got-in")) << run.output;

  // Through the relay, as from behind a strict NAT: the relay is all the
  // daemon knows of where such a login comes from.
  auto relayed = attack(true);
  EXPECT_TRUE(daemon_->wait_log("too many connections not logged in from relay ")) << daemon_->log();
  const uint64_t rss_relayed = resident_kib(pid);
  RawSshPeer holder(daemon_->ticket(), true);
  daemon::cc::EnrolledMachine machine;
  machine.host = "laptop";
  machine.hostname = client.endpoint_id;
  machine.identity_file = key;
  machine.certificate_file = client.cert();
  auto backend = holder.merge_login(machine);
  ASSERT_OK(backend) << daemon_->log();
  auto first_line = [](async::Receiver<std::string>& lines) -> p2p::Task<std::optional<std::string>> {
    auto won = co_await async::select(lines.recv(), async::sleep_for(20s));
    if (won.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(won));
  };
  auto line = holder.run(first_line(backend->lines));
  ASSERT_TRUE(line.has_value()) << daemon_->log();
  EXPECT_NE(line->find("%begin"), std::string::npos) << *line;

  RecordProperty("rss_idle_kib", static_cast<int>(rss_idle));
  RecordProperty("rss_straight_attack_kib", static_cast<int>(rss_straight));
  RecordProperty("rss_relayed_attack_kib", static_cast<int>(rss_relayed));
}

// Streams cost nothing to open: an endpoint connection that has logged in
// nowhere gets only four logins at once, and a stream beyond them is
// refused before any SSH work.
TEST_F(SshAccess, AConnectionThatHasNotLoggedInTriesFourLoginsAtOnce) {
  RawSshPeer peer(daemon_->ticket());
  auto conn = peer.connect();
  ASSERT_OK(conn);
  std::vector<p2p::BiStream> streams;
  for (int i = 0; i < 6; ++i) {
    auto stream = peer.stall(*conn);
    ASSERT_OK(stream);
    streams.push_back(std::move(*stream));
  }
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(fmt::format("stream {}", i));
    std::string banner = peer.first_line(*conn, streams[static_cast<size_t>(i)], 10s);
    EXPECT_EQ(banner.starts_with("SSH-2.0-"), i < 4) << banner;
  }
}

// One SSH connection may have ten channels open, as sshd allows by
// default: the eleventh is refused at once, and a channel closed makes
// room for another.
TEST_F(SshAccess, AConnectionHasAtMostTenChannelsOpen) {
  std::string key = keygen("laptop");
  auto client = enrol_client(key, "client");
  LoggedIn c(marrowquill(), client.endpoint_id, key, client.cert().string());
  ASSERT_TRUE(c.logged_in) << ssh_get_error(c.client.session()) << daemon_->log();
  ssh_session session = c.client.session();
  std::vector<ssh_channel> open;
  int refused = 0;
  for (int i = 0; i < 20; ++i) {
    ssh_channel channel = ssh_channel_new(session);
    auto start = std::chrono::steady_clock::now();
    if (ssh_channel_open_session(channel) == SSH_OK) {
      open.push_back(channel);
      continue;
    }
    ++refused;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 5.0);
    ssh_channel_free(channel);
  }
  EXPECT_EQ(open.size(), ssh::SshServerConfig{}.max_channels);
  EXPECT_EQ(refused, 20 - static_cast<int>(ssh::SshServerConfig{}.max_channels));
  EXPECT_TRUE(daemon_->wait_log("refused a channel: 10 are open, as many as one connection may have"))
      << daemon_->log();

  ASSERT_EQ(ssh_channel_close(open.back()), SSH_OK);
  ssh_channel_free(open.back());
  open.pop_back();
  ssh_channel again = ssh_channel_new(session);
  ASSERT_EQ(ssh_channel_open_session(again), SSH_OK) << ssh_get_error(session);
  open.push_back(again);
  // The connection is whole: control mode runs on the new channel.
  ASSERT_EQ(ssh_channel_request_exec(again, "cc"), SSH_OK) << ssh_get_error(session);
  auto [output, status] = run_to_close(again, "display-message -p answered\n");
  EXPECT_TRUE(has_line(output, "answered")) << output;
  EXPECT_EQ(status, 0);
  for (ssh_channel channel : open) ssh_channel_free(channel);
}

// Only certificates log in: stock ssh at a terminal with a key that is not
// enrolled is refused once, and never asked for a password that could not
// succeed anyway.
TEST_F(SshAccess, AKeyThatIsNotEnrolledIsRefusedOnceWithoutAPasswordPrompt) {
  auto client = enrol_client(keygen("laptop"), "client");
  std::string stranger = keygen("stranger");
  interactive_ = true;
  TmuxPane pane(ssh_line(client.endpoint_id, stranger, "", client.known_hosts()), 200, 24);
  ASSERT_TRUE(pane.wait_dead(20s)) << pane.screen();
  // What ssh printed may have scrolled off by the time the pane is dead.
  std::string screen = pane.screen_and_history();
  EXPECT_EQ(pane.exit_status(), 255) << screen;
  EXPECT_EQ(screen.find("assword"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Permission denied (publickey)."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Permission denied"), screen.rfind("Permission denied")) << screen;
}

}  // namespace
}  // namespace mq::testing

#pragma once
// `cc --all`: one control-mode session made of the control-mode sessions of
// every daemon this machine was enrolled with. The machines come from the
// ssh configuration that enrolment leaves under ~/.ssh/marrowquill; each is
// reached over the peer-to-peer endpoint as an SSH client with its
// certificate, and its window and pane numbers are shifted into a range of
// their own so that one terminal application can tell them apart.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <libssh/libssh.h>

#include "daemon/cc/parse.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/base/error.hpp"
#include "platform/p2p/endpoint.hpp"

namespace mq::daemon::cc {

// ---- enrolled machines ----

// One `Host` block of an enrolled daemon's ssh configuration.
struct EnrolledMachine {
  std::string host;      // the whole value of the Host line; names the machine
  std::string hostname;  // the daemon's endpoint id (64 hexadecimal digits)
  std::string user = "cc";
  std::filesystem::path identity_file;
  std::filesystem::path certificate_file;
  bool operator==(const EnrolledMachine&) const = default;
};

inline constexpr std::string_view kNoEnrolledMachines =
    "no enrolled machines under ~/.ssh/marrowquill (run `marrowquill enroll` on a machine and follow its scp "
    "command)";

// The whole file as UTF-8 text; "reading {path}" over the cause.
Result<std::string> read_utf8_file(const std::filesystem::path& path);
// "~/rest" under $HOME; every other text unchanged.
std::filesystem::path expand_home_path(std::string_view text);
// The entries of `dir` that are directories, links followed; nothing when
// it cannot be listed.
std::vector<std::filesystem::path> list_enrolled_dirs(const std::filesystem::path& dir);
// The "config" of every enrolled daemon's directory in byte order of the
// names, then ~/.ssh/marrowquill/config.
std::vector<std::filesystem::path> list_enrolled_configs();
// The enrolled daemons a configuration text describes, in file order.
std::vector<EnrolledMachine> parse_enrolled_text(std::string_view text);
Result<std::vector<EnrolledMachine>> parse_enrolled_config(const std::filesystem::path& path);
// True when some HOSTS argument, alone or followed by ".marrowquill", is
// the machine's `host`.
bool is_enrolled_host(const std::vector<std::string>& hosts, std::string_view host);
// The private key to sign with: IdentityFile when it exists, else the key
// in ~/.ssh whose public half the certificate certifies.
Result<std::filesystem::path> find_identity_key(const EnrolledMachine& machine);

// ---- identifier rewriting ----

// Machine i's windows and panes appear as i * kMachineIdRange + own id.
inline constexpr uint64_t kMachineIdRange = 10'000;

// A machine's line as the merged session shows it.
std::string rewrite_backend_line(std::size_t index, std::string_view line);
// `line` with the number after `prefix` shifted by `offset`; nothing when
// the line does not start with `prefix` followed by a number.
std::optional<std::string> offset_prefixed_id(std::string_view line, std::string_view prefix, uint64_t offset);
// A word of a command with merged identifiers turned back into the
// machine's own.
std::string rewrite_ids(std::string_view text);

// ---- the exchange with one machine ----

struct BackendReply {
  bool ok = false;
  std::vector<std::string> lines;
  bool operator==(const BackendReply&) const = default;
};

// The commands of one machine waiting for their replies, oldest first. A
// machine answers in the order it was asked, so the n-th reply block is
// the oldest slot's.
class ReplyQueue {
 public:
  void push(async::OneshotSender<BackendReply> slot);
  std::optional<async::OneshotSender<BackendReply>> take_oldest();

 private:
  std::mutex mutex_;
  std::deque<async::OneshotSender<BackendReply>> slots_;
};

// Writes command lines into a machine's SSH channel.
class BackendWriter {
 public:
  virtual ~BackendWriter() = default;
  // The whole text, pushed out; fails once the channel is gone.
  virtual boost::asio::awaitable<Status> write_all(std::string text) = 0;
};

// One connected machine.
struct MergeBackend {
  std::string label;
  std::shared_ptr<BackendWriter> writer;
  async::Receiver<std::string> lines;
  // Completes once the machine's SSH session has ended and been freed.
  std::optional<async::OneshotReceiver<bool>> finished;
};

// Dials the machine's daemon, logs in with its certificate and starts
// control mode there. The error names the step that failed.
boost::asio::awaitable<Result<MergeBackend>> connect_backend(p2p::Endpoint endpoint, EnrolledMachine machine);

// The word as it stands on a command line that the machine's tokenizer
// reads back as exactly that word, within one command of one line.
std::string quote_merge_arg(std::string_view word);

// Sends one command and waits for its reply; a failed exchange is a reply
// that is not ok.
boost::asio::awaitable<BackendReply> send_backend_command(BackendWriter& writer, std::shared_ptr<ReplyQueue> replies,
                                                          std::vector<std::string> words);

// Reads a machine's lines: reply blocks go to the waiting commands, every
// other line, rewritten, to `notifications`.
boost::asio::awaitable<void> process_backend_lines(std::string label, std::size_t index,
                                                   async::Receiver<std::string> lines,
                                                   std::shared_ptr<ReplyQueue> replies,
                                                   async::UnboundedSender<std::string> notifications);

// ---- the merged loop ----

// The machine whose merged identifier the command's -t names; nothing
// without a pane or window target.
std::optional<std::size_t> merge_target_lookup(const CommandArgs& args);

// `cc --all`: control mode on standard input and output over every
// enrolled machine (or those of `hosts`), read from `config` when given.
boost::asio::awaitable<Status> run_merged_control_mode(std::vector<std::string> hosts,
                                                       std::optional<std::filesystem::path> config);

// ---- the end of a machine's ssh session ----

// Ends a client session and its channel, which may be null, without
// freeing the session. The channel goes first: disconnecting frees every
// channel of the session, and a channel freed after that would be freed
// memory.
void end_ssh_client(ssh_session session, ssh_channel channel);

}  // namespace mq::daemon::cc

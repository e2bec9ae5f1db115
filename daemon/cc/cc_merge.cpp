// The merged control mode on the client: which machines, how their
// identifiers are shifted, how commands and replies are paired, and the
// loop that speaks control mode to the terminal application. Connecting a
// machine over SSH is in cc_merge_ssh.cpp.
#include "daemon/cc/cc_merge.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <re2/re2.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "daemon/cc/output.hpp"
#include "daemon/core/stdin.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/spawn.hpp"
#include "platform/base/clock.hpp"
#include "platform/base/utf8.hpp"
#include "platform/sshkey/cert.hpp"
#include "proto/constants.hpp"
#include "proto/frame.hpp"

namespace mq::daemon::cc {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using asio::awaitable;

// ---- enrolled machines ----

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the keyword of a configuration line ends: the first white space
// character or "=".
size_t keyword_end(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    if (line[i] == '=') return i;
    size_t at = i;
    auto cp = utf8::decode(line, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (utf8::is_white_space(*cp)) return at;
  }
  return line.size();
}

// The value after a keyword: blanks, an optional "=", blanks; then without
// surrounding blanks and double quotes.
std::string_view keyword_value(std::string_view rest) {
  rest = ssh::trim_unicode(rest);
  if (!rest.empty() && rest.front() == '=') rest = ssh::trim_unicode(rest.substr(1));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return rest;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

Result<std::string> read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::from_errno(fmt::format("reading {}", path.string()));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::from_errno(fmt::format("reading {}", path.string()));
  std::string s = std::move(text).str();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  if (auto utf8 = check_utf8(bytes); !utf8) return std::move(utf8).error().context(fmt::format("reading {}", path.string()));
  return s;
}

fs::path expand_home_path(std::string_view text) {
  if (!text.starts_with("~/")) return fs::path(text);
  const char* home = std::getenv("HOME");
  if (!home) return fs::path(text);
  std::string_view home_text(home);
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(home_text.data()), home_text.size());
  if (!check_utf8(bytes).ok()) return fs::path(text);
  return fs::path(home_text) / fs::path(text.substr(2));
}

std::vector<fs::path> list_enrolled_dirs(const fs::path& dir) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    if (fs::is_directory(it->path(), kind)) dirs.push_back(it->path());
  }
  return dirs;
}

std::vector<fs::path> list_enrolled_configs() {
  const fs::path root = expand_home_path("~/.ssh/marrowquill");
  auto dirs = list_enrolled_dirs(root);
  std::sort(dirs.begin(), dirs.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  std::vector<fs::path> configs;
  for (const auto& d : dirs)
    if (regular_file(d / "config")) configs.push_back(d / "config");
  if (fs::path top = expand_home_path("~/.ssh/marrowquill/config"); regular_file(top)) configs.push_back(top);
  return configs;
}

std::vector<EnrolledMachine> parse_enrolled_text(std::string_view text) {
  std::vector<EnrolledMachine> machines;
  std::optional<EnrolledMachine> block;
  auto close_block = [&] {
    if (block && block->hostname.size() == 64 && !block->certificate_file.empty()) machines.push_back(*block);
    block.reset();
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = ssh::trim_unicode(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t kw_end = keyword_end(line);
    std::string_view keyword = line.substr(0, kw_end);
    std::string_view rest = line.substr(kw_end);
    if (rest.empty()) continue;
    std::string value(keyword_value(rest));
    if (ascii_iequals(keyword, "host")) {
      close_block();
      block.emplace();
      block->host = std::move(value);
      continue;
    }
    if (!block) continue;
    std::string key = ascii_lower(keyword);
    if (key == "user")
      block->user = std::move(value);
    else if (key == "hostname")
      block->hostname = std::move(value);
    else if (key == "identityfile")
      block->identity_file = expand_home_path(value);
    else if (key == "certificatefile")
      block->certificate_file = expand_home_path(value);
  }
  close_block();
  return machines;
}

Result<std::vector<EnrolledMachine>> parse_enrolled_config(const fs::path& path) {
  auto text = MQ_TRY(read_utf8_file(path));
  return parse_enrolled_text(text);
}

bool is_enrolled_host(const std::vector<std::string>& hosts, std::string_view host) {
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return h == host || h + ".marrowquill" == host; });
}

Result<fs::path> find_identity_key(const EnrolledMachine& machine) {
  if (!machine.identity_file.empty() && regular_file(machine.identity_file)) return machine.identity_file;
  auto cert_text = MQ_TRY(read_utf8_file(machine.certificate_file));
  auto cert = MQ_TRY_CTX(sshkey::parse_certificate_line(ssh::trim_unicode(cert_text)), "parsing certificate");
  std::error_code ec;
  fs::directory_iterator it(expand_home_path("~/.ssh"), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& entry = it->path();
    std::string name = entry.filename().string();
    // The extension is what follows the last "."; a name that is only
    // ".pub" has none.
    if (!name.ends_with(".pub") || name == ".pub") continue;
    auto text = read_utf8_file(entry);
    if (!text) continue;
    auto key = sshkey::parse_public_key_line(ssh::trim_unicode(*text));
    if (!key || !key->same_key(cert.key)) continue;
    fs::path candidate = entry;
    candidate.replace_extension();
    if (regular_file(candidate)) return candidate;
  }
  return err("no private key in ~/.ssh matches the certificate {} (add IdentityFile to its config)",
             machine.certificate_file.string());
}

// ---- identifier rewriting ----

namespace {

const re2::RE2& id_token_pattern() {
  static const re2::RE2 pattern("([@%])(\\d+)");
  return pattern;
}

const re2::RE2& layout_pattern() {
  static const re2::RE2 pattern("([0-9a-f]{4}),(\\d+x\\d+,\\d+,\\d+,)(\\d+)");
  return pattern;
}

// A run of ASCII digits as a number; 0 when it does not fit in 64 bits.
uint64_t digits_value(std::string_view digits) {
  uint64_t value = 0;
  for (char c : digits) {
    auto d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

// A machine's own number in the merged session. A number from 10000 on
// cannot be told apart from the next machine's range, so it stands as the
// machine's own 0: a command for it then reaches the machine that printed
// it (which knows no such window) and never another one.
uint64_t merged_id(uint64_t own, uint64_t offset) { return (own < kMachineIdRange ? own : 0) + offset; }

// Every match of `pattern` in `text` replaced by what `replace` appends for
// its groups (group 0 the whole match).
template <typename Replace>
std::string replace_matches(const re2::RE2& pattern, std::string_view text, Replace&& replace) {
  constexpr int kGroups = 4;
  re2::StringPiece groups[kGroups];
  const int wanted = std::min(kGroups, pattern.NumberOfCapturingGroups() + 1);
  const re2::StringPiece whole(text.data(), text.size());
  std::string out;
  size_t pos = 0;
  while (pos < text.size() && pattern.Match(whole, pos, text.size(), re2::RE2::UNANCHORED, groups, wanted)) {
    const auto start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    replace(groups, out);
    pos = start + groups[0].size();
  }
  if (pos == 0) return std::string(text);
  out.append(text.substr(pos));
  return out;
}

std::string_view view(const re2::StringPiece& piece) { return {piece.data(), piece.size()}; }

}  // namespace

std::optional<std::string> offset_prefixed_id(std::string_view line, std::string_view prefix, uint64_t offset) {
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  size_t space = rest.find(' ');
  std::string_view number = rest.substr(0, space);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t value = digits_value(number);
  if (value == 0 && number.find_first_not_of('0') != std::string_view::npos) return std::nullopt;  // overflow
  std::string out = fmt::format("{}{}", prefix, merged_id(value, offset));
  if (space != std::string_view::npos) {
    out += ' ';
    out.append(rest.substr(space + 1));
  }
  return out;
}

std::string rewrite_backend_line(std::size_t index, std::string_view line) {
  const uint64_t offset = index * kMachineIdRange;
  // Output lines carry escaped pane bytes after the pane number: those stay
  // exactly as they are.
  if (auto out = offset_prefixed_id(line, "%output %", offset)) return std::move(*out);
  if (auto out = offset_prefixed_id(line, "%extended-output %", offset)) return std::move(*out);
  std::string text(line);
  if (text.find(',') != std::string::npos) {
    text = replace_matches(layout_pattern(), text, [offset](const re2::StringPiece* g, std::string& out) {
      std::string body = fmt::format("{}{}", view(g[2]), merged_id(digits_value(view(g[3])), offset));
      out += fmt::format("{:04x},{}", layout_checksum(body), body);
    });
  }
  if (text.find_first_of("@%") == std::string::npos) return text;
  return replace_matches(id_token_pattern(), text, [offset](const re2::StringPiece* g, std::string& out) {
    out += fmt::format("{}{}", view(g[1]), merged_id(digits_value(view(g[2])), offset));
  });
}

std::string rewrite_ids(std::string_view text) {
  if (text.find_first_of("@%") == std::string_view::npos) return std::string(text);
  return replace_matches(id_token_pattern(), text, [](const re2::StringPiece* g, std::string& out) {
    out += fmt::format("{}{}", view(g[1]), digits_value(view(g[2])) % kMachineIdRange);
  });
}

// ---- the exchange with one machine ----

namespace {

constexpr std::chrono::seconds kReplyLimit{15};

bool needs_quoting(std::string_view word) {
  if (word.empty()) return true;
  for (size_t i = 0; i < word.size();) {
    char c = word[i];
    if (c == '"' || c == '\'' || c == '#' || c == ';' || c == '\\') return true;
    auto cp = utf8::decode(word, i);
    if (!cp) {
      ++i;
      continue;
    }
    if (utf8::is_white_space(*cp)) return true;
  }
  return false;
}

BackendReply failed_reply(std::string line) { return BackendReply{false, {std::move(line)}}; }

}  // namespace

void ReplyQueue::push(async::OneshotSender<BackendReply> slot) {
  std::lock_guard lock(mutex_);
  slots_.push_back(std::move(slot));
}

std::optional<async::OneshotSender<BackendReply>> ReplyQueue::take_oldest() {
  std::lock_guard lock(mutex_);
  if (slots_.empty()) return std::nullopt;
  auto slot = std::move(slots_.front());
  slots_.pop_front();
  return slot;
}

std::string quote_merge_arg(std::string_view word) {
  if (!needs_quoting(word)) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '$': out += "\\$"; break;
      case '`': out += "\\`"; break;
      // A raw line feed would end the command line in the middle of the
      // word; the machine's tokenizer reads "\n" back as one.
      case '\n': out += "\\n"; break;
      default: out.push_back(c);
    }
  }
  out += '"';
  return out;
}

awaitable<BackendReply> send_backend_command(BackendWriter& writer, std::shared_ptr<ReplyQueue> replies,
                                             std::vector<std::string> words) {
  auto [slot, reply] = async::oneshot<BackendReply>();
  // Queued before anything is written, so that the reply always finds it.
  replies->push(std::move(slot));
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line += ' ';
    line += quote_merge_arg(w);
  }
  line += '\n';
  if (!(co_await writer.write_all(std::move(line))).ok()) co_return failed_reply("backend write failed");
  constexpr size_t kReplied = 0;
  auto won = co_await async::select(reply.recv(), async::sleep_for(kReplyLimit));
  if (won.index() == kReplied) {
    auto& got = std::get<kReplied>(won);
    if (got.ok()) co_return std::move(*got);
  }
  // The slot stays queued: a late reply is consumed by it and dropped, and
  // later commands still get their own replies.
  co_return failed_reply("backend did not answer");
}

awaitable<void> process_backend_lines(std::string label, std::size_t index, async::Receiver<std::string> lines,
                                      std::shared_ptr<ReplyQueue> replies,
                                      async::UnboundedSender<std::string> notifications) {
  std::optional<std::vector<std::string>> block;
  auto complete = [&](bool ok) {
    BackendReply reply{ok, std::move(*block)};
    block.reset();
    if (auto slot = replies->take_oldest()) (void)slot->send(std::move(reply));
  };
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return;
    if (block) {
      if (line->starts_with("%end "))
        complete(true);
      else if (line->starts_with("%error "))
        complete(false);
      else
        block->push_back(rewrite_backend_line(index, *line));
      continue;
    }
    if (line->starts_with("%begin ")) {
      block.emplace();
    } else if (line->starts_with("%exit")) {
      (void)notifications.send(fmt::format("%message {}: disconnected", label));
      co_return;
    } else if (line->starts_with("%session-changed") || line->starts_with("%sessions-changed") ||
               line->starts_with("%session-renamed")) {
      // The merged session has a name of its own.
    } else {
      (void)notifications.send(rewrite_backend_line(index, *line));
    }
  }
}

// ---- the merged loop ----

namespace {

constexpr std::size_t kStdinChunkBytes = 8192;
constexpr std::chrono::seconds kHelloLimit{10};
constexpr std::chrono::seconds kOutputDrainLimit{2};
constexpr std::chrono::seconds kSessionEndLimit{5};

struct Machine {
  std::string label;
  std::shared_ptr<BackendWriter> writer;
  std::shared_ptr<ReplyQueue> replies;
};


bool write_stdout_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What is waiting goes out in one write, up to this much: the batch is
// written as soon as the queue is momentarily empty.
constexpr std::size_t kOutputBatchBytes = 1 << 16;

// A failed write ends the writer; later items are dropped with the queue.
awaitable<void> write_merged_output(async::Receiver<std::string> output, async::OneshotSender<bool> done) {
  std::string batch;
  for (;;) {
    auto item = co_await output.recv();
    if (!item) break;
    batch = std::move(*item);
    while (batch.size() < kOutputBatchBytes) {
      auto more = output.try_recv();
      if (!more) break;
      batch += *more.value;
    }
    if (!write_stdout_all(batch)) break;
  }
  (void)done.send(true);
}

// The loop's end and the forwarder agree under this lock, so that no
// notification is written after the closing string terminator.
struct OutputGate {
  std::mutex mutex;
  bool closed = false;
};

awaitable<void> forward_lines(async::Receiver<std::string> notifications, async::UnboundedSender<std::string> output,
                              std::shared_ptr<OutputGate> gate) {
  for (;;) {
    auto line = co_await notifications.recv();
    if (!line) co_return;
    std::lock_guard lock(gate->mutex);
    if (gate->closed || !output.send(*line + "\n").ok()) co_return;
  }
}

// Reads and drops a machine's start block: up to its "%session-changed"
// after an "%end ".
awaitable<Status> skip_start_block(async::Receiver<std::string>& lines) {
  bool ended = false;
  for (;;) {
    auto line = co_await lines.recv();
    if (!line) co_return Error("backend closed");
    if (line->starts_with("%end ")) ended = true;
    if (ended && line->starts_with("%session-changed")) co_return ok();
  }
}

awaitable<Status> await_start_block(async::Receiver<std::string>& lines) {
  constexpr size_t kStarted = 0, kTimedOut = 1;
  auto won = co_await async::select(skip_start_block(lines), async::sleep_for(kHelloLimit));
  if (won.index() == kTimedOut) co_return Error("backend hello timeout");
  co_return std::move(std::get<kStarted>(won));
}

std::string text_after_colon_target(const std::optional<std::string>& value) {
  if (!value) return {};
  size_t colon = value->find(':');
  return colon == std::string::npos ? std::string() : value->substr(0, colon);
}

class MergedLoop {
 public:
  MergedLoop(std::vector<Machine> machines, async::UnboundedSender<std::string> output)
      : machines_(std::move(machines)), output_(std::move(output)) {}

  // Runs every command of one input line; false after a detach.
  awaitable<bool> run_line(std::string_view line) {
    auto commands = parse_command_line(line);
    if (!commands) {
      // As a single daemon answers it: one error, nothing sent on.
      queue_block(unix_seconds_or_zero(), counter_++, failed_reply("parse error: " + commands.error().to_string()), false);
      co_return true;
    }
    for (auto& words : *commands) {
      const uint64_t time = unix_seconds_or_zero();
      const uint64_t number = counter_++;
      bool detach = false;
      BackendReply reply = co_await handle(words, detach);
      queue_block(time, number, reply, detach);
      if (detach) co_return false;
    }
    co_return true;
  }

  // A line too long to take is answered like a command that failed.
  void refuse_line() { queue_block(unix_seconds_or_zero(), counter_++, BackendReply{false, {line_too_long_error()}}, false); }

 private:
  awaitable<BackendReply> send(std::size_t machine, std::vector<std::string> words) {
    Machine& m = machines_[machine];
    co_return co_await send_backend_command(*m.writer, m.replies, std::move(words));
  }

  awaitable<BackendReply> send_mapped(std::size_t machine, const std::vector<std::string>& words) {
    std::vector<std::string> mapped;
    mapped.reserve(words.size());
    for (const auto& w : words) mapped.push_back(rewrite_ids(w));
    co_return co_await send(machine, std::move(mapped));
  }

  // A merged number that names no connected machine is refused rather than
  // sent to a machine that does not own it.
  std::optional<BackendReply> beyond_machines(std::size_t machine) const {
    if (machine < machines_.size()) return std::nullopt;
    return failed_reply(fmt::format("no machine {} in this merge ({} connected)", machine, machines_.size()));
  }

  awaitable<BackendReply> to_target_or(std::size_t fallback, const CommandArgs& args,
                                       const std::vector<std::string>& words) {
    std::size_t machine = merge_target_lookup(args).value_or(fallback);
    if (auto refused = beyond_machines(machine)) co_return std::move(*refused);
    co_return co_await send_mapped(machine, words);
  }

  // Every machine in order; the replies' lines together, ok when all were.
  awaitable<BackendReply> to_every(const std::vector<std::string>& words, bool mapped, bool keep_lines) {
    BackendReply all{true, {}};
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      // Not a conditional expression around the two awaits: GCC 12
      // miscompiles that.
      BackendReply r;
      if (mapped)
        r = co_await send_mapped(i, words);
      else
        r = co_await send(i, words);
      all.ok = all.ok && r.ok;
      if (keep_lines) all.lines.insert(all.lines.end(), r.lines.begin(), r.lines.end());
    }
    co_return all;
  }

  awaitable<BackendReply> handle(const std::vector<std::string>& words, bool& detach) {
    const std::string& name = words.front();
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    if (name == "ls" || name == "list-sessions" || name == "lsc" || name == "list-clients") {
      BackendReply r = co_await send(0, words);
      if (name == "ls" || name == "list-sessions") {
        const std::string& label = machines_[0].label;
        for (auto& l : r.lines) {
          for (size_t at = 0; !label.empty() && (at = l.find(label, at)) != std::string::npos;) {
            l.replace(at, label.size(), "marrowquill");
            at += std::string_view("marrowquill").size();
          }
        }
      }
      co_return r;
    }
    if (name == "lsw" || name == "list-windows" || name == "lsp" || name == "list-panes") {
      CommandArgs args = parse_command_args(rest, "Ft");
      if (args.flag('a') || args.flag('s') || !merge_target_lookup(args)) co_return co_await to_every(words, true, true);
      co_return co_await to_target_or(0, args, words);
    }
    if (name == "neww" || name == "new-window" || name == "selectw" || name == "select-window") {
      CommandArgs args = parse_command_args(rest, "tcnFe");
      std::size_t machine = merge_target_lookup(args).value_or(current_);
      if (auto refused = beyond_machines(machine)) co_return std::move(*refused);
      if (name.starts_with("select")) current_ = machine;
      BackendReply r = co_await send_mapped(machine, words);
      if (name.starts_with("new") && r.ok) current_ = machine;
      co_return r;
    }
    if (name == "detach" || name == "detach-client") {
      (void)co_await to_every(words, false, false);
      detach = true;
      co_return BackendReply{true, {}};
    }
    if (name == "refresh" || name == "refresh-client") co_return co_await refresh(words, rest);
    co_return co_await to_target_or(0, parse_command_args(rest, "tFcxyN"), words);
  }

  awaitable<BackendReply> refresh(const std::vector<std::string>& words, const std::vector<std::string>& rest) {
    CommandArgs args = parse_command_args(rest, "fCABlrt");
    if (args.value('B')) co_return failed_reply("subscriptions are not supported");
    // A pane's continue, or one window's size, concerns only its machine.
    CcTarget pane = parse_target(text_after_colon_target(args.value('A')));
    if (args.value('A') && args.value('A')->find(':') != std::string::npos &&
        std::holds_alternative<CcTarget::Pane>(pane.value)) {
      co_return co_await to_machine_of(*pane.pane_or_window(), words);
    }
    CcTarget sized = parse_target(text_after_colon_target(args.value('C')));
    if (args.value('C') && args.value('C')->find(':') != std::string::npos && sized.pane_or_window())
      co_return co_await to_machine_of(*sized.pane_or_window(), words);
    co_return co_await to_every(words, false, false);
  }

  awaitable<BackendReply> to_machine_of(uint64_t merged, const std::vector<std::string>& words) {
    auto machine = static_cast<std::size_t>(merged / kMachineIdRange);
    if (auto refused = beyond_machines(machine)) co_return std::move(*refused);
    co_return co_await send_mapped(machine, words);
  }

  void queue_block(uint64_t time, uint64_t number, const BackendReply& reply, bool detach) {
    std::string block = fmt::format("%begin {} {} 1\n", time, number);
    for (const auto& l : reply.lines) block += l + "\n";
    block += fmt::format("{} {} {} 1\n", reply.ok ? "%end" : "%error", time, number);
    if (detach) block += "%exit detached\n";
    (void)output_.send(std::move(block));
  }

  std::vector<Machine> machines_;
  async::UnboundedSender<std::string> output_;
  uint64_t counter_ = 2;
  std::size_t current_ = 0;
};

// The lines of standard input, cut as the daemon's own control mode cuts
// them (CR LF is one line end). Nothing at the end of input; bytes after the
// last line end are not a line. A line past the limit is given as nothing
// in the line's place, to be answered as refused.
class InputLines {
 public:
  InputLines() : chunks_(local::read_stdin_chunks(kStdinChunkBytes)), lines_(kInputLineLimit) {}

  awaitable<Result<std::optional<LineCutter::Cut>>> next() {
    for (;;) {
      if (auto cut = lines_.next()) co_return std::move(cut);
      auto chunk = co_await chunks_.recv();
      if (!chunk) co_return std::optional<LineCutter::Cut>();
      if (!*chunk) co_return std::move(*chunk).error();
      if ((*chunk)->empty()) co_return std::optional<LineCutter::Cut>();
      lines_.feed(std::string_view(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size()));
    }
  }

 private:
  async::Receiver<Result<Bytes>> chunks_;
  LineCutter lines_;
};


awaitable<Result<std::vector<EnrolledMachine>>> load_machines(const std::vector<std::string>& hosts,
                                                             const std::optional<fs::path>& config) {
  std::vector<fs::path> files = config ? std::vector<fs::path>{*config} : list_enrolled_configs();
  std::vector<EnrolledMachine> machines;
  for (const auto& f : files) {
    auto parsed = MQ_CO_TRY(parse_enrolled_config(f));
    machines.insert(machines.end(), parsed.begin(), parsed.end());
  }
  if (!hosts.empty())
    std::erase_if(machines, [&](const EnrolledMachine& m) { return !is_enrolled_host(hosts, m.host); });
  if (machines.empty()) co_return Error(std::string(kNoEnrolledMachines));
  co_return machines;
}

awaitable<void> wait_for(async::OneshotReceiver<bool>& done, std::chrono::seconds limit) {
  (void)co_await async::select(done.recv(), async::sleep_for(limit));
}

}  // namespace

std::optional<std::size_t> merge_target_lookup(const CommandArgs& args) {
  auto target = args.value('t');
  if (!target) return std::nullopt;
  CcTarget parsed = parse_target(*target);
  if (!std::holds_alternative<CcTarget::Pane>(parsed.value) && !std::holds_alternative<CcTarget::Window>(parsed.value))
    return std::nullopt;
  return static_cast<std::size_t>(*parsed.pane_or_window() / kMachineIdRange);
}

awaitable<Status> run_merged_control_mode(std::vector<std::string> hosts, std::optional<fs::path> config) {
  MQ_CO_TRY_LET(auto enrolled, co_await load_machines(hosts, config));

  p2p::BindOptions options;
  options.secret = p2p::SecretKey::generate();
  // The endpoint needs a protocol to offer; it dials only and never accepts.
  options.alpns = {kSshAlpn};
  // Above the merge's own limit on a dial, so that a slow dial ends as
  // "timeout" from here.
  options.dial_timeout = std::chrono::seconds(25);
  MQ_CO_TRY_LET(auto bound, co_await p2p::Endpoint::bind(std::move(options)));
  p2p::Endpoint endpoint = bound;

  std::vector<MergeBackend> backends;
  for (const auto& m : enrolled) {
    auto backend = co_await connect_backend(endpoint, m);
    if (!backend) {
      fmt::print(stderr, "marrowquill: {}: {}\n", m.host, backend.error().to_string());
      std::fflush(stderr);
      continue;
    }
    backends.push_back(std::move(*backend));
  }
  if (backends.empty()) {
    co_await endpoint.close();
    co_return Error("could not reach any machine");
  }
  for (auto& b : backends) {
    if (auto hello = co_await await_start_block(b.lines); !hello) {
      co_await endpoint.close();
      co_return hello;
    }
  }

  local::RawStdin raw;
  auto [output, output_rx] = async::unbounded<std::string>();
  auto [writer_done, writer_done_rx] = async::oneshot<bool>();
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, "write_merged_output", write_merged_output(std::move(output_rx), std::move(writer_done)));
  const uint64_t now = unix_seconds_or_zero();
  (void)output.send(fmt::format("\x1bP1000p%begin {0} 1 0\n%end {0} 1 0\n%session-changed $0 marrowquill\n", now));

  std::vector<Machine> machines;
  std::vector<async::OneshotReceiver<bool>> finished;
  auto gate = std::make_shared<OutputGate>();
  {
    // The line processors hold the only senders: the forwarder ends when
    // every machine has gone.
    auto [notifications, notifications_rx] = async::unbounded<std::string>();
    for (std::size_t i = 0; i < backends.size(); ++i) {
      auto replies = std::make_shared<ReplyQueue>();
      machines.push_back(Machine{backends[i].label, backends[i].writer, replies});
      async::spawn(ex, "process_backend_lines",
                   process_backend_lines(backends[i].label, i, std::move(backends[i].lines), replies, notifications));
      if (backends[i].finished) finished.push_back(std::move(*backends[i].finished));
    }
    async::spawn(ex, "forward_lines", forward_lines(std::move(notifications_rx), output, gate));
  }

  MergedLoop loop(std::move(machines), output);
  InputLines input;
  Status result = ok();
  for (;;) {
    auto line = co_await input.next();
    if (!line) {
      raw.restore();
      result = std::move(line).error();
      break;
    }
    if (!*line) break;
    auto* text = std::get_if<std::string>(&**line);
    if (!text) {
      loop.refuse_line();
      continue;
    }
    if (ssh::trim_unicode(*text).empty()) break;
    if (!co_await loop.run_line(*text)) break;
  }
  if (result.ok()) {
    std::lock_guard lock(gate->mutex);
    gate->closed = true;
    (void)output.send("\x1b\\");
  }
  output.close();
  co_await wait_for(writer_done_rx, kOutputDrainLimit);
  co_await endpoint.close();
  // The SSH sessions end with their streams; they are let go before the
  // process tears down the libraries they use.
  for (auto& f : finished) co_await wait_for(f, kSessionEndLimit);
  raw.restore();
  co_return result;
}

}  // namespace mq::daemon::cc

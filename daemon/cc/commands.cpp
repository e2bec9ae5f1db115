#include "daemon/cc/commands.hpp"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "daemon/cc/format.hpp"
#include "daemon/cc/keys.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sleep.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr const char* kReadOnlyClient = "read-only client";
constexpr const char* kListWindowsFormat =
    "#{window_index}: #{window_name} (#{window_panes} panes) [#{window_width}x#{window_height}] "
    "[layout #{window_layout}] #{window_id}#{?window_active, (active),}";
constexpr const char* kListPanesFormat = "#{pane_index}: [#{pane_width}x#{pane_height}] #{pane_id}#{?pane_active, (active),}";
constexpr const char* kNewWindowFormat = "#{session_name}:#{window_index}";
constexpr const char* kBreakPaneFormat = "#{session_name}:#{window_index}.#{pane_index}";
constexpr uint16_t kDefaultCols = 120;
constexpr uint16_t kDefaultRows = 36;

bool named(const std::string& name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One or more decimal digits after an optional "+", without overflow.
template <typename T>
std::optional<T> parse_unsigned(std::string_view text, int base = 10) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A session's one-shot answer, or nothing when it does not come in time.
template <typename T>
awaitable<std::optional<T>> await_answer(async::OneshotReceiver<T>& rx, std::chrono::milliseconds limit) {
  constexpr size_t kAnswered = 0;
  auto won = co_await async::select(rx.recv(), async::sleep_for(limit));
  if (won.index() != kAnswered || !std::get<kAnswered>(won)) co_return std::nullopt;
  co_return std::move(*std::get<kAnswered>(won));
}

// What formats read of the client; `flags` is the text of some client's
// flags and must outlive the result.
FormatClient format_client(const CcClient& client, std::string_view flags) {
  return FormatClient{client.current_window, client.session_name, client.windows.size(),
                      [&client](uint64_t id) -> const SessionInfo* {
                        auto it = client.windows.find(id);
                        return it == client.windows.end() ? nullptr : &it->second.info;
                      },
                      flags};
}

Result<std::string> expand(const CcClient& client, std::string_view format, std::optional<uint64_t> window,
                           std::optional<PaneState> pane_state = std::nullopt, size_t limit = kFormatOutputLimit) {
  const std::string flags = client_flags_text(client.flags());
  const FormatClient fc = format_client(client, flags);
  return expand_format(format, FormatContext{window, fc, std::move(pane_state)}, limit);
}

// One format's expansion as a command's whole reply: one line, also when
// it expands to nothing, since a client counts the lines it asked for.
CommandResult expanded_lines(Result<std::string> text) {
  if (!text) return CommandResult::error(text.error().to_string());
  return CommandResult::output(std::move(*text) + '\n');
}

std::string join_words(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += separator;
    out += words[i];
  }
  return out;
}

// The window a target names: a pane or a window, or a window index after
// a session's colon (":2", "main:2"), an index being the window's number.
std::optional<uint64_t> window_of(std::string_view text) {
  const CcTarget target = parse_target(text);
  if (auto id = target.pane_or_window()) return id;
  const auto* other = std::get_if<CcTarget::Other>(&target.value);
  const size_t colon = other ? other->text.rfind(':') : std::string::npos;
  if (colon == std::string::npos) return std::nullopt;
  const std::string_view index = std::string_view(other->text).substr(colon + 1);
  if (index.empty() || index.front() == '+') return std::nullopt;
  return parse_unsigned<uint64_t>(index);
}

std::optional<uint64_t> target_window(const CommandArgs& args) {
  if (auto t = args.value('t')) return window_of(*t);
  return std::nullopt;
}

// "0x41" and the like: the character with that code, when it is one.
std::optional<char32_t> code_point_word(std::string_view word) {
  if (word.size() <= 2 || word[0] != '0' || (word[1] != 'x' && word[1] != 'X')) return std::nullopt;
  auto value = parse_unsigned<uint32_t>(word.substr(2), 16);
  if (!value || !utf8::is_scalar(*value)) return std::nullopt;
  return char32_t(*value);
}

std::string key_text(const CommandArgs& args, bool extended_keys) {
  std::string bytes;
  if (args.flag('H')) {
    for (const auto& a : args.positional)
      if (auto b = parse_unsigned<uint32_t>(a, 16); b && *b <= 0xFF) bytes += char(*b);
  } else if (args.flag('l')) {
    bytes = join_words(args.positional, " ");
  } else {
    for (const auto& a : args.positional) {
      if (auto c = code_point_word(a))
        utf8::append(bytes, *c);
      else
        bytes += key_bytes(a, extended_keys);
    }
  }
  return bytes;
}

std::vector<uint64_t> window_ids(const CcClient& client) {
  std::vector<uint64_t> ids;
  for (const auto& [id, entry] : client.windows) ids.push_back(id);
  return ids;
}

// How long a command waits for a session to apply a size the clients'
// group asked for: a session applies at most one resize per 50 ms and holds
// the latest back meanwhile, so a few of those intervals.
constexpr std::chrono::milliseconds kGroupSizeSettle{250};
constexpr std::chrono::milliseconds kGroupSizePoll{10};

// Waits until each of the windows' sessions has taken the resizes sent
// before (a session runs its commands in order) and keeps the sizes they
// now have, so that the commands after a resize list them. A session that
// one of the clients controls is waited for until it has `asked`, else the
// group's size.
awaitable<void> settle_sizes(CcClient& client, const std::vector<uint64_t>& ids,
                             std::optional<WindowSize> asked = std::nullopt) {
  const ControlGroup& group = *client.daemon->control_group;
  const std::vector<uint64_t> viewers = group.viewer_ids();
  for (uint64_t id : ids) {
    const auto deadline = std::chrono::steady_clock::now() + kGroupSizeSettle;
    for (;;) {
      auto state = co_await query_pane(client, id);
      auto it = client.windows.find(id);
      if (!state || it == client.windows.end()) break;
      it->second.info.cols = state->cols;
      it->second.info.rows = state->rows;
      const auto want = asked ? asked : group.size_for(id);
      const auto controller = it->second.info.controller;
      const bool ours = controller && std::find(viewers.begin(), viewers.end(), *controller) != viewers.end();
      if (!want || !ours || WindowSize{state->cols, state->rows} == *want) break;
      if (std::chrono::steady_clock::now() >= deadline) break;
      co_await async::sleep_for(kGroupSizePoll);
    }
  }
}

// ---- the commands ----

awaitable<CommandResult> list_windows(CcClient& client, const std::vector<std::string>& words, bool panes) {
  auto args = parse_command_args(words, "Ft");
  std::vector<uint64_t> ids;
  auto one = target_window(args);
  if (one && !(panes && (args.flag('s') || args.flag('a')))) {
    ids.push_back(*one);
  } else {
    for (const auto& [id, entry] : client.windows) ids.push_back(id);
  }
  const std::string format = args.value('F').value_or(panes ? kListPanesFormat : kListWindowsFormat);
  // A window's list asks its pane only for what it has of its own, the
  // title and the program's pid: its other pane variables (window_flags
  // matches "_flag") would cost a query each.
  const bool query = panes ? needs_pane_state(format)
                           : format.find("pane_title") != std::string::npos ||
                                 format.find("pane_pid") != std::string::npos;
  std::string lines;
  // The limit holds for the whole reply, not for each line of it.
  size_t left = kFormatOutputLimit;
  for (uint64_t id : ids) {
    if (!client.windows.contains(id)) continue;
    std::optional<PaneState> state;
    if (query) state = co_await query_pane(client, id);
    auto line = expand(client, format, id, std::move(state), left);
    if (!line && line.error().is(ErrorKind::TooLarge))
      co_return CommandResult::error(format_too_long_error(kFormatOutputLimit));
    if (!line) co_return CommandResult::error(line.error().to_string());
    left -= std::min(left, line->size() + 1);
    // Each line ends in its own line feed, so an empty last one is kept.
    lines += *line;
    lines += '\n';
  }
  co_return CommandResult::output(std::move(lines));
}

awaitable<CommandResult> display_message(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "tFc");
  std::optional<uint64_t> window = target_window(args);
  if (!window) window = client.current_window;
  std::string format = !args.positional.empty() ? args.positional.front() : args.value('F').value_or("");
  std::optional<PaneState> state;
  if (window && needs_pane_state(format)) state = co_await query_pane(client, *window);
  co_return expanded_lines(expand(client, format, window, std::move(state)));
}

awaitable<CommandResult> send_keys(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "tN");
  auto pane = resolve_pane(client, args);
  if (!pane) co_return CommandResult::error("no target");
  if (!client.windows.contains(*pane)) co_return CommandResult::error(fmt::format("can't find pane: %{}", *pane));
  // Only a key that extended keys alone can carry asks the pane whether
  // its program turned them on.
  bool extended = false;
  if (!args.flag('H') && !args.flag('l') && std::any_of(args.positional.begin(), args.positional.end(), needs_extended_keys))
    if (auto state = co_await query_pane(client, *pane)) extended = state->modify_other_keys;
  auto it = client.windows.find(*pane);
  if (it == client.windows.end()) co_return CommandResult::error(fmt::format("can't find pane: %{}", *pane));
  const std::string once = key_text(args, extended);
  uint64_t count = 1;
  if (auto n = args.value('N'))
    if (auto v = parse_unsigned<uint64_t>(*n); v && *v > 0) count = *v;
  if (once.empty()) co_return CommandResult::output();
  if (count > kSendKeysMaxBytes / once.size()) co_return CommandResult::error("send-keys: repeat count too large");
  std::string bytes;
  bytes.reserve(once.size() * count);
  for (uint64_t i = 0; i < count; ++i) bytes += once;

  auto& queue = client.prompt_queue.requests;
  if (client.prompt_window == *pane && !queue.empty()) {
    // The prompt over this pane takes the keys: only a lone y or n decides.
    const uint64_t id = queue.front().id;
    if (bytes == "y" || bytes == "Y") (void)client.daemon->approvals->resolve_approval(id, true, client.label);
    if (bytes == "n" || bytes == "N") (void)client.daemon->approvals->resolve_approval(id, false, client.label);
    co_return CommandResult::output();
  }
  auto shared = std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end());
  if (auto sent = send_input(it->second.handle, std::move(shared), client.viewer_id); !sent)
    co_return CommandResult::error(sent.error().to_string());
  co_return CommandResult::output();
}

awaitable<CommandResult> new_window(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "tcnFe");
  uint16_t cols = kDefaultCols, rows = kDefaultRows;
  // The size the clients' windows take, as the latest client with one asked.
  if (auto size = client.daemon->control_group->size_for(std::nullopt)) {
    cols = std::max<uint16_t>(size->first, 2);
    rows = std::max<uint16_t>(size->second, 1);
  }
  std::optional<std::string> cwd = args.value('c');
  // A tmux format such as the pane's current path is not expanded here.
  if (cwd && (cwd->empty() || cwd->find("#{") != std::string::npos)) cwd.reset();
  std::vector<std::string> argv;
  for (const auto& a : args.positional)
    for (auto& w : split_command_words(a)) argv.push_back(std::move(w));

  // Spawning blocks on the launcher: it runs on the blocking pool.
  auto create = [registry = client.registry, argv = std::move(argv), cwd, cols, rows]() mutable {
    return registry->create_session(std::move(argv), cols, rows, std::move(cwd));
  };
  auto created = co_await async::run_blocking(client.daemon->blocking, std::move(create));
  if (!created) co_return CommandResult::error(fmt::format("spawn failed: {}", created.error().to_string()));
  SessionInfo info = std::move(*created);
  const uint64_t id = info.id;
  if (!client.windows.contains(id)) add_window(client, std::move(info), true);
  select_current_window(client, id);
  if (!args.flag('P')) co_return CommandResult::output();
  co_return expanded_lines(expand(client, args.value('F').value_or(kNewWindowFormat), id));
}

// A capture-pane line number: "-" is the end of the range (absent), a
// number is a line (negative ones in the history), anything else the
// default, as tmux reads them.
std::optional<int64_t> capture_line(const std::optional<std::string>& value, std::optional<int64_t> fallback) {
  if (!value) return fallback;
  if (*value == "-") return std::nullopt;
  std::string_view text = *value;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  auto n = parse_unsigned<uint32_t>(text);
  if (!n) return fallback;
  return negative ? -int64_t(*n) : int64_t(*n);
}

// Bytes below 0x20 other than tab, line feed and escape are dropped.
std::string printable_capture(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\x1b') kept += c;
  return utf8::lossy(kept, utf8::Replace::MaximalSubpart);
}

// Each line of `text` without the spaces at its end.
std::string without_trailing_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t blanks = 0;
  for (char c : text) {
    if (c == ' ') {
      ++blanks;
      continue;
    }
    if (c != '\n') out.append(blanks, ' ');
    blanks = 0;
    out += c;
  }
  return out;
}

awaitable<CommandResult> capture_pane(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "tSEb");
  auto pane = resolve_pane(client, args);
  if (!pane) co_return CommandResult::error("no target");
  const bool quiet = args.flag('q');
  auto it = client.windows.find(*pane);
  if (it == client.windows.end())
    co_return quiet ? CommandResult::output() : CommandResult::error(fmt::format("can't find pane: %{}", *pane));

  if (args.flag('P')) {
    auto state = co_await query_pane(client, *pane);
    if (!state) co_return CommandResult::output();
    std::string out;
    if (args.flag('C'))
      escape_output(state->pending_input, out);
    else
      out = utf8::lossy(state->pending_input, utf8::Replace::MaximalSubpart);
    co_return CommandResult::output(std::move(out));
  }

  CaptureRange range;
  range.other_screen = args.flag('a');
  range.join = args.flag('J');
  range.keep_trailing_spaces = args.flag('N');
  range.start = capture_line(args.value('S'), 0);
  range.end = capture_line(args.value('E'), std::nullopt);
  if (range.other_screen) {
    // As in tmux, the other screen is there only while the alternate one
    // is shown.
    // A quiet one answers one empty line then, as tmux's does.
    auto state = co_await query_pane(client, *pane);
    if (!state || state->active_screen == 0)
      co_return quiet ? CommandResult::output("\n") : CommandResult::error("no alternate screen");
  }
  it = client.windows.find(*pane);
  if (it == client.windows.end())
    co_return quiet ? CommandResult::output() : CommandResult::error(fmt::format("can't find pane: %{}", *pane));
  auto [tx, rx] = async::oneshot<std::string>();
  cmd::CaptureText request{0, std::make_shared<async::OneshotSender<std::string>>(std::move(tx)), false, range};
  std::optional<std::string> text;
  if (send_command(it->second.handle, std::move(request))) text = co_await await_answer(rx, kCaptureLimit);
  if (!text) co_return quiet ? CommandResult::output() : CommandResult::error("capture failed");
  if (args.flag('C')) {
    // Each line escaped on its own; the line ends stay.
    std::string out;
    std::string_view rest = *text;
    for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      escape_output(rest.substr(0, nl), out);
      out += '\n';
    }
    escape_output(rest, out);
    co_return CommandResult::output(std::move(out));
  }
  std::string out = printable_capture(*text);
  if (!args.flag('e')) {
    out = strip_escape_sequences(out);
    // A blank keeps its style only in escapes: as plain text it is a
    // trailing space like any other, and tmux trims those.
    if (!range.keep_trailing_spaces && !range.join) out = without_trailing_blanks(out);
  }
  co_return CommandResult::output(std::move(out));
}

CommandResult select_window(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "t");
  if (auto id = target_window(args); id && client.windows.contains(*id))
    select_current_window(client, *id);
  else
    update_prompt_pane(client);
  return CommandResult::output();
}

// A -t that names no window of the client, in tmux's words: the pane or
// the window as written (the part after a session's colon).
CommandResult missing_target(std::string_view text) {
  const CcTarget target = parse_target(text);
  if (auto* pane = std::get_if<CcTarget::Pane>(&target.value))
    return CommandResult::error(fmt::format("can't find pane: %{}", pane->id));
  if (auto* window = std::get_if<CcTarget::Window>(&target.value))
    return CommandResult::error(fmt::format("can't find window: @{}", window->id));
  std::string_view shown = ssh::trim_unicode(text);
  if (size_t colon = shown.rfind(':'); colon != std::string_view::npos && colon + 1 < shown.size())
    shown.remove_prefix(colon + 1);
  return CommandResult::error(fmt::format("can't find window: {}", shown));
}

CommandResult kill_window(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "t");
  uint64_t id = 0;
  if (auto t = args.value('t')) {
    auto n = window_of(*t);
    if (!n || !client.windows.contains(*n)) return missing_target(*t);
    id = *n;
  } else if (client.current_window) {
    id = *client.current_window;
  } else {
    return CommandResult::error("no current window");
  }
  // The window goes at once, so that the commands after this one no longer
  // see it; the session's removal then finds nothing left to remove.
  if (client.registry->kill_session(id)) forget_window(client, id);
  return CommandResult::output();
}

CommandResult rename_window(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "t");
  std::string title = args.positional.empty() ? std::string() : args.positional.front();
  std::optional<uint64_t> id = target_window(args);
  if (!id) id = client.current_window;
  auto it = id ? client.windows.find(*id) : client.windows.end();
  if (it == client.windows.end()) {
    if (auto t = args.value('t')) return missing_target(*t);
    return CommandResult::error("can't find window");
  }
  // The session takes the title as given: the commands after this one
  // see it before the session's notification comes back.
  it->second.info.title = title;
  (void)send_command(it->second.handle, cmd::SetTitle{std::move(title)});
  return CommandResult::output();
}

awaitable<CommandResult> resize_window(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "txy");
  auto x = args.value('x'), y = args.value('y');
  auto cols = x ? parse_unsigned<uint16_t>(*x) : std::nullopt;
  auto rows = y ? parse_unsigned<uint16_t>(*y) : std::nullopt;
  if (!cols || !rows) co_return CommandResult::output();
  if (auto id = target_window(args)) {
    if (auto it = client.windows.find(*id); it != client.windows.end())
      (void)send_command(it->second.handle, cmd::Resize{client.viewer_id, *cols, *rows, 0, 0});
    const std::vector<uint64_t> one{*id};
    co_await settle_sizes(client, one, WindowSize{*cols, *rows});
  } else {
    resize_all_windows(client, *cols, *rows);
    co_await settle_sizes(client, window_ids(client), WindowSize{*cols, *rows});
  }
  co_return CommandResult::output();
}

// A window of one pane cannot be broken up: as in tmux, it stays as it is
// and -P prints the format for it.
CommandResult break_pane(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "stnF");
  std::optional<uint64_t> id;
  if (auto source = args.value('s')) id = parse_target(*source).pane_or_window();
  if (!id) id = client.current_window;
  if (!id) return CommandResult::error("no target");
  if (!client.windows.contains(*id)) return CommandResult::error(fmt::format("can't find pane: %{}", *id));
  if (!args.flag('P')) return CommandResult::output();
  return expanded_lines(expand(client, args.value('F').value_or(kBreakPaneFormat), *id));
}

// The commands that change sessions, refused to a read-only client.
bool changes_sessions(const std::string& name) {
  return named(name, {"send", "send-keys", "neww", "new-window", "killp", "killw", "kill-pane", "kill-window",
                      "unlinkw", "unlink-window", "renamew", "rename-window", "resizew", "resize-window"});
}

}  // namespace

awaitable<std::optional<PaneState>> query_pane(CcClient& client, uint64_t window) {
  auto it = client.windows.find(window);
  if (it == client.windows.end()) co_return std::nullopt;
  auto [tx, rx] = async::oneshot<PaneState>();
  cmd::PaneState request{std::make_shared<async::OneshotSender<PaneState>>(std::move(tx))};
  if (!send_command(it->second.handle, std::move(request))) co_return std::nullopt;
  co_return co_await await_answer(rx, kPaneStateLimit);
}

namespace {

using Words = std::vector<std::string>;
using Handler = awaitable<CommandResult> (*)(CcClient&, const Words&);

// A command answered at once, as a handler.
template <CommandResult (*Run)(CcClient&, const Words&)>
awaitable<CommandResult> at_once(CcClient& client, const Words& words) {
  co_return Run(client, words);
}

template <CommandResult (*Text)()>
awaitable<CommandResult> fixed(CcClient&, const Words&) {
  co_return Text();
}

CommandResult empty_output() { return CommandResult::output(); }
CommandResult single_pane() { return CommandResult::error("marrowquill sessions have a single pane; use new-window"); }
CommandResult no_buffers() { return CommandResult::error("no buffers"); }

awaitable<CommandResult> list_window_lines(CcClient& client, const Words& words) {
  co_return co_await list_windows(client, words, false);
}
awaitable<CommandResult> list_pane_lines(CcClient& client, const Words& words) {
  co_return co_await list_windows(client, words, true);
}

CommandResult list_sessions(CcClient& client, const Words& words) {
  auto args = parse_command_args(words, "F");
  return expanded_lines(
      expand(client, args.value('F').value_or("#{session_name}: #{session_windows} windows"), client.current_window));
}

CommandResult rename_session(CcClient& client, const Words& words) {
  std::string renamed = words.empty() ? std::string() : words.back();
  if (renamed.size() > kSessionNameLimit)
    return CommandResult::error(fmt::format("session name longer than {} bytes", kSessionNameLimit));
  client.session_name = std::move(renamed);
  return CommandResult::output();
}

// detach-client: this client; with -a every other one; with -s the session
// every client shows, so all of them, this one with them.
CommandResult detach(CcClient& client, const Words& words) {
  auto args = parse_command_args(words, "st");
  if (auto session = args.value('s')) {
    const CcTarget target = parse_target(*session);
    const auto* id = std::get_if<CcTarget::Session>(&target.value);
    const auto* name = std::get_if<CcTarget::Other>(&target.value);
    // As tmux, a session that is not this one detaches nobody.
    if (!(id && id->id == 0) && !(name && (name->text == client.session_name || name->text == client.session_name + ":")))
      return CommandResult::output();
  }
  if (client.member && (args.flag('a') || args.value('s'))) client.member->detach_others();
  if (!args.flag('a')) set_exit_reason(client, "");
  return CommandResult::output();
}

// One line per client of the daemon, oldest first, each with its flags.
CommandResult list_clients(CcClient& client, const Words& words) {
  auto args = parse_command_args(words, "Ft");
  const std::string format = args.value('F').value_or("#{client_name}: $0");
  std::string lines;
  for (const ClientFlags& flags : client.daemon->control_group->flags()) {
    const std::string text = client_flags_text(flags);
    const FormatClient fc = format_client(client, text);
    auto line = expand_format(format, FormatContext{client.current_window, fc, std::nullopt},
                              kFormatOutputLimit - std::min(kFormatOutputLimit, lines.size()));
    if (!line) return CommandResult::error(line.error().to_string());
    lines += *line;
    lines += '\n';
  }
  return CommandResult::output(std::move(lines));
}

struct Command {
  std::vector<std::string_view> names;
  Handler run;
};

// Every command a client may send. The session commands and the
// rearranging ones answer with the name as it was typed, so they are
// handled before the table is consulted.
const Command kCommands[] = {
    {{"ls", "list-sessions"}, at_once<list_sessions>},
    {{"lsw", "list-windows"}, list_window_lines},
    {{"lsp", "list-panes"}, list_pane_lines},
    {{"lsc", "list-clients"}, at_once<list_clients>},
    {{"display", "display-message"}, display_message},
    {{"send", "send-keys"}, send_keys},
    {{"neww", "new-window"}, new_window},
    {{"capturep", "capture-pane"}, capture_pane},
    {{"set", "setw", "set-option", "set-window-option"}, at_once<set_option>},
    {{"show", "showw", "show-option", "show-options", "show-window-options"}, at_once<show_options>},
    {{"refresh", "refresh-client"}, refresh_client},
    {{"selectw", "select-window"}, at_once<select_window>},
    {{"killp", "killw", "kill-pane", "kill-window", "unlinkw", "unlink-window"}, at_once<kill_window>},
    {{"renamew", "rename-window"}, at_once<rename_window>},
    {{"rename", "rename-session"}, at_once<rename_session>},
    {{"resizew", "resize-window"}, resize_window},
    {{"detach", "detach-client"}, at_once<detach>},
    {{"splitw", "split-window"}, fixed<single_pane>},
    {{"breakp", "break-pane"}, at_once<break_pane>},
    // Every window holds one pane in a layout of its own: rearranging panes
    // and windows changes nothing here, and a client that asks is answered
    // as if it had, so the user's action shows no effect instead of an error.
    {{"swapp", "swap-pane", "swapw", "swap-window", "movep", "move-pane", "movew", "move-window", "linkw", "link-window",
      "joinp", "join-pane", "selectl", "select-layout"},
     fixed<empty_output>},
    {{"setb", "set-buffer", "showb", "show-buffer", "loadb", "load-buffer", "pasteb", "paste-buffer", "lsb",
      "list-buffers"},
     fixed<no_buffers>},
    {{"lsk", "list-keys", "has", "has-session", "selectp", "select-pane", "resizep", "resize-pane", "copy-mode",
      "clearhist", "clear-history", "kill-pane-all"},
     fixed<empty_output>},
};

constexpr std::string_view kSessionCommands[] = {"new",         "new-session", "kill-session",
                                                "kill-server", "attach",      "attach-session"};

const Command* find_command(std::string_view name) {
  for (const auto& command : kCommands)
    if (std::find(command.names.begin(), command.names.end(), name) != command.names.end()) return &command;
  return nullptr;
}

}  // namespace

bool known_command(std::string_view name) {
  return find_command(name) || std::ranges::find(kSessionCommands, name) != std::end(kSessionCommands);
}

awaitable<CommandResult> run_command(CcClient& client, std::vector<std::string> words) {
  if (words.empty()) co_return CommandResult::output();
  const std::string name = words.front();
  words.erase(words.begin());
  if (changes_sessions(name) && client.read_only()) co_return CommandResult::error(kReadOnlyClient);
  if (std::ranges::find(kSessionCommands, name) != std::end(kSessionCommands))
    co_return CommandResult::error(fmt::format("{}: marrowquill serves one session", name));
  const Command* command = find_command(name);
  if (!command) co_return CommandResult::error(unknown_command_error(name));
  co_return co_await command->run(client, words);
}

std::string unknown_command_error(std::string_view name) { return fmt::format("unknown command: {}", name); }

// ---- options and refresh-client ----

namespace {

// What one entry costs its table: its texts and the map's own node, so
// that a great many empty options count too.
constexpr std::size_t kOptionEntryWeight = 64;

std::string_view option_name(const std::string& key) { return key; }
std::string_view option_name(const std::pair<uint64_t, std::string>& key) { return key.second; }

// Stores `value` under `key` unless the option or the table would grow past
// its limit; the error text then.
template <typename Key>
std::optional<std::string> store_option(std::map<Key, std::string>& table, Key key, std::string value) {
  const auto weight = [](std::string_view name, std::string_view text) {
    return name.size() + text.size() + kOptionEntryWeight;
  };
  if (option_name(key).size() + value.size() > kOptionLimit)
    return fmt::format("option longer than {} bytes", kOptionLimit);
  std::size_t total = weight(option_name(key), value);
  for (const auto& [k, v] : table)
    if (k != key) total += weight(option_name(k), v);
  if (total > kOptionTableLimit) return fmt::format("options would take more than {} bytes", kOptionTableLimit);
  table.insert_or_assign(std::move(key), std::move(value));
  return std::nullopt;
}

}  // namespace

CommandResult set_option(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "t");
  if (args.positional.empty()) return CommandResult::output();
  const std::string& name = args.positional[0];
  std::string value = args.positional.size() > 1 ? args.positional[1] : std::string();
  // tmux's own options have fixed values here.
  if (!name.starts_with('@')) return CommandResult::output();
  std::optional<std::string> refused;
  if (args.flag('p')) {
    if (auto pane = resolve_pane(client, args))
      refused = store_option(client.pane_options, std::pair{*pane, name}, std::move(value));
  } else if (client.read_only()) {
    refused = store_option(client.own_options, name, std::move(value));
  } else {
    refused = client.daemon->control_mode_options.with(
        [&](auto& options) { return store_option(options, name, std::move(value)); });
  }
  return refused ? CommandResult::error(std::move(*refused)) : CommandResult::output();
}

CommandResult show_options(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "t");
  if (args.positional.empty() || args.positional[0].empty()) return CommandResult::output();
  const std::string& name = args.positional[0];
  std::optional<std::string> value;
  if (name.starts_with('@')) {
    if (args.flag('p')) {
      if (auto pane = resolve_pane(client, args))
        if (auto it = client.pane_options.find({*pane, name}); it != client.pane_options.end()) value = it->second;
    } else if (auto own = client.own_options.find(name); own != client.own_options.end()) {
      value = own->second;
    } else {
      client.daemon->control_mode_options.with([&](const auto& options) {
        if (auto it = options.find(name); it != options.end()) value = it->second;
      });
    }
    if (!value) return CommandResult::output();
  } else {
    value = option_value(name);
    if (!value)
      return args.flag('q') ? CommandResult::output() : CommandResult::error(fmt::format("unknown option: {}", name));
  }
  return CommandResult::output(args.flag('v') ? *value : fmt::format("{} {}", name, *value));
}

std::vector<uint16_t> parse_size_list(std::string_view text) {
  std::vector<uint16_t> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != 'x' && text[i] != ',') continue;
    if (auto n = parse_unsigned<uint16_t>(text.substr(start, i - start))) out.push_back(*n);
    start = i + 1;
  }
  return out;
}

namespace {

// Splits at the first ":"; no ":" gives no first part.
std::pair<std::optional<std::string_view>, std::string_view> split_target(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {std::nullopt, text};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

void apply_client_flags(CcClient& client, std::string_view flags) {
  constexpr std::string_view kPauseAfter = "pause-after=";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= flags.size(); ++i) {
    if (i < flags.size() && flags[i] != ',') continue;
    std::string_view piece = flags.substr(start, i - start);
    start = i + 1;
    // A "!" before a flag clears it.
    if (piece == "wait-exit" || piece == "!wait-exit") client.wait_exit = piece.front() != '!';
    if (!piece.starts_with(kPauseAfter)) continue;
    auto n = parse_unsigned<uint32_t>(piece.substr(kPauseAfter.size()));
    client.pause_after = n && *n > 0 ? n : std::nullopt;
  }
  if (client.member) client.member->set_flags(client.flags());
}

// The windows it resized. A size for one window stays the client's for it
// until it is cleared with a target and no size ("@1:").
std::vector<uint64_t> apply_client_size(CcClient& client, std::string_view value) {
  auto [target, size] = split_target(value);
  auto numbers = parse_size_list(size);
  std::optional<WindowSize> asked;
  if (numbers.size() == 2) asked = WindowSize{numbers[0], numbers[1]};
  std::optional<uint64_t> window = target ? parse_target(*target).pane_or_window() : std::nullopt;
  if (!window) {
    if (!asked) return {};
    client.client_size = *asked;
    if (client.member) client.member->set_client_size(*asked);
    apply_group_sizes(client, window_ids(client));
    return window_ids(client);
  }
  if (!client.windows.contains(*window)) return {};
  if (client.member) client.member->set_window_size(*window, asked);
  const std::vector<uint64_t> one{*window};
  apply_group_sizes(client, one);
  return one;
}

// Pauses or resumes a pane's output; "pause" and "continue" are answered
// with "%pause %{}" and "%continue %{}" when they change the pane, inside the
// command's reply as tmux writes them.
std::string apply_pane_output(CcClient& client, std::string_view value) {
  auto [target, state] = split_target(value);
  if (!target) return {};
  const CcTarget parsed = parse_target(*target);
  auto* pane = std::get_if<CcTarget::Pane>(&parsed.value);
  if (!pane) return {};
  auto it = client.windows.find(pane->id);
  if (it == client.windows.end()) return {};
  const bool was_paused = it->second.paused;
  if (state == "on" || state == "continue") resume_pane(client, pane->id);
  if (state == "off" || state == "pause") pause_pane(client, pane->id);
  if (state == "continue" && was_paused) return fmt::format("%continue %{}\n", pane->id);
  if (state == "pause" && !was_paused) return fmt::format("%pause %{}\n", pane->id);
  return {};
}

}  // namespace

awaitable<CommandResult> refresh_client(CcClient& client, const std::vector<std::string>& words) {
  auto args = parse_command_args(words, "fCABlrt");
  if (args.values.empty()) co_return CommandResult::output();
  // A size resizes sessions, which a read-only client may not do.
  if (args.value('C') && client.read_only()) co_return CommandResult::error(kReadOnlyClient);
  if (auto f = args.value('f')) apply_client_flags(client, *f);
  if (auto c = args.value('C')) co_await settle_sizes(client, apply_client_size(client, *c));
  std::string notes;
  if (auto a = args.value('A')) notes = apply_pane_output(client, *a);
  if (args.value('B')) co_return CommandResult::error("subscriptions are not supported");
  co_return CommandResult::output(std::move(notes));
}

std::string strip_escape_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !((text[j] >= 'A' && text[j] <= 'Z') || (text[j] >= 'a' && text[j] <= 'z'))) ++j;
      i = j;  // the letter itself is dropped too
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace mq::daemon::cc

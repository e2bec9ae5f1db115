#include "daemon/cc/format.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/cc/output.hpp"
#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

constexpr std::array<Entry, 13> kOptions{{
    {"status", "off"},
    {"set-titles", "off"},
    {"aggressive-resize", "off"},
    {"pane-border-status", "off"},
    {"status-left", ""},
    {"status-right", ""},
    {"get-clipboard", ""},
    {"set-clipboard", ""},
    {"pane-border-format", ""},
    {"message-style", "fg=black,bg=yellow"},
    {"history-limit", "20000"},
    {"status-interval", "15"},
    {"default-terminal", "xterm-256color"},
}};

// Variables whose answer never changes: one tmux session of single-pane
// windows with no modes, marks, alerts or copy mode; the one pane fills its
// window from the top left corner.
constexpr std::array<Entry, 38> kFixed{{
    {"version", "3.4"},
    {"session_id", "$0"},
    {"client_name", "marrowquill"},
    {"socket_path", "/tmp/marrowquill"},
    {"pane_tty", "/dev/pts/0"},
    {"history_limit", "20000"},
    {"client_control_mode", "1"},
    {"session_attached", "1"},
    {"pane_active", "1"},
    {"window_panes", "1"},
    {"pane_index", "0"},
    {"pane_in_mode", "0"},
    {"window_zoomed_flag", "0"},
    {"pane_key_mode", ""},
    {"pane_left", "0"},
    {"pane_top", "0"},
    {"pane_at_left", "1"},
    {"pane_at_right", "1"},
    {"pane_at_top", "1"},
    {"pane_at_bottom", "1"},
    {"pane_last", "0"},
    {"pane_marked", "0"},
    {"pane_marked_set", "0"},
    {"pane_synchronized", "0"},
    {"pane_input_off", "0"},
    {"pane_pipe", "0"},
    {"pane_mode", ""},
    {"window_last_flag", "0"},
    {"window_bigger", "0"},
    {"window_activity_flag", "0"},
    {"window_bell_flag", "0"},
    {"window_silence_flag", "0"},
    {"window_linked", "0"},
    {"window_marked_flag", "0"},
    {"session_grouped", "0"},
    {"session_many_attached", "0"},
    {"session_marked", "0"},
    {"session_alerts", ""},
}};

// What tmux shows for a saved cursor position it does not have.
constexpr std::string_view kNoPosition = "4294967295";

std::optional<std::string_view> find(std::string_view name, const auto& table) {
  for (const auto& [key, value] : table)
    if (key == name) return value;
  return std::nullopt;
}

// The first word of a command line, words separated by Unicode white space.
std::string_view first_word(std::string_view s) {
  size_t i = 0, begin = std::string_view::npos;
  while (i < s.size()) {
    size_t at = i;
    auto cp = utf8::decode(s, i);
    if (!cp) ++i;  // an invalid byte is part of a word
    const bool space = cp && utf8::is_white_space(*cp);
    if (begin == std::string_view::npos && !space) begin = at;
    if (begin != std::string_view::npos && space) return s.substr(begin, at - begin);
  }
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

std::optional<std::string> session_variable(std::string_view name, const SessionInfo* info) {
  auto need = [&](auto make) -> std::optional<std::string> { return info ? make(*info) : std::string(); };
  // Titles, paths and commands come from users and programs: escaped, so
  // none of them can end the control-mode line it goes into.
  if (name == "window_name") return need([](const SessionInfo& s) { return window_name_text(s.title); });
  // The title the program set, which a rename leaves alone; the window's
  // own name until the program sets one.
  if (name == "pane_title") return need([](const SessionInfo& s) { return octal_escape_controls(s.title); });
  if (name == "window_width" || name == "pane_width")
    return need([](const SessionInfo& s) { return std::to_string(s.cols); });
  if (name == "window_height" || name == "pane_height")
    return need([](const SessionInfo& s) { return std::to_string(s.rows); });
  if (name == "pane_right") return need([](const SessionInfo& s) { return std::to_string(s.cols > 0 ? s.cols - 1 : 0); });
  if (name == "pane_bottom") return need([](const SessionInfo& s) { return std::to_string(s.rows > 0 ? s.rows - 1 : 0); });
  if (name == "pane_start_command") return need([](const SessionInfo& s) { return octal_escape_controls(s.command); });
  if (name == "window_layout" || name == "window_visible_layout")
    return need([](const SessionInfo& s) { return layout_string(s.cols, s.rows, s.id); });
  if (name == "pane_current_path") return need([](const SessionInfo& s) { return octal_escape_controls(s.cwd.value_or("")); });
  if (name == "pane_current_command") {
    return need([](const SessionInfo& s) {
      std::string_view word = first_word(s.command);
      size_t slash = word.rfind('/');
      return octal_escape_controls(slash == std::string_view::npos ? word : word.substr(slash + 1));
    });
  }
  if (name == "pane_dead") return need([](const SessionInfo& s) { return digit_string(s.exited.has_value()); });
  if (name == "pane_dead_status")
    return need([](const SessionInfo& s) { return s.exited ? std::to_string(*s.exited) : std::string(); });
  return std::nullopt;
}

std::optional<std::string> pane_state_variable(std::string_view name, const std::optional<PaneState>& state) {
  auto need = [&](auto make) -> std::optional<std::string> { return state ? make(*state) : std::string(); };
  using Flag = bool PaneState::*;
  static constexpr std::pair<std::string_view, Flag> kFlags[] = {
      {"cursor_flag", &PaneState::cursor_visible},
      {"insert_flag", &PaneState::insert},
      {"keypad_cursor_flag", &PaneState::app_cursor_keys},
      {"keypad_flag", &PaneState::app_keypad},
      {"wrap_flag", &PaneState::auto_wrap},
      {"mouse_standard_flag", &PaneState::mouse_button},
      {"mouse_button_flag", &PaneState::mouse_button_motion},
      {"mouse_all_flag", &PaneState::mouse_any_motion},
      {"origin_flag", &PaneState::origin},
      {"mouse_utf8_flag", &PaneState::mouse_utf8},
      {"mouse_sgr_flag", &PaneState::mouse_sgr},
      {"bracket_paste_flag", &PaneState::bracketed_paste},
  };
  for (const auto& entry : kFlags) {
    const Flag flag = entry.second;
    if (entry.first == name) return need([flag](const PaneState& s) { return digit_string(s.*flag); });
  }
  if (name == "cursor_x") return need([](const PaneState& s) { return std::to_string(s.cursor_x); });
  if (name == "cursor_y") return need([](const PaneState& s) { return std::to_string(s.cursor_y); });
  // Any of the mouse modes, as tmux counts it.
  if (name == "mouse_any_flag")
    return need([](const PaneState& s) { return digit_string(s.mouse_button || s.mouse_button_motion || s.mouse_any_motion); });
  if (name == "scroll_region_upper") return need([](const PaneState& s) { return std::to_string(s.scroll_top); });
  if (name == "scroll_region_lower") return need([](const PaneState& s) { return std::to_string(s.scroll_bottom); });
  if (name == "alternate_on") return need([](const PaneState& s) { return digit_string(s.active_screen != 0); });
  if (name == "alternate_saved_x" || name == "alternate_saved_y") {
    const bool x = name.back() == 'x';
    return need([x](const PaneState& s) {
      if (!s.alternate_saved) return std::string(kNoPosition);
      return std::to_string(x ? s.alternate_saved->first : s.alternate_saved->second);
    });
  }
  if (name == "pane_tabs") return need([](const PaneState& s) { return s.tabs; });
  if (name == "pane_pid") return need([](const PaneState& s) { return std::to_string(s.pid); });
  // Without a pane state the pane counts as having no history.
  if (name == "history_size") return state ? std::to_string(state->history_lines) : std::string("0");
  return std::nullopt;
}

std::string variable(std::string_view name, const FormatContext& ctx) {
  if (name == "pid") return std::to_string(getpid());
  if (auto fixed = find(name, kFixed)) return std::string(*fixed);

  const FormatClient& client = ctx.client;
  if (name == "session_name") return octal_escape_controls(client.session_name);
  if (name == "session_windows") return std::to_string(client.window_count);
  // Both absent counts as the current window.
  const bool active = ctx.window == client.current_window;
  if (name == "window_flags" || name == "window_raw_flags") return active ? "*" : "";
  if (name == "window_active") return digit_string(active);
  if (name == "active_window_index")
    return client.current_window ? std::to_string(*client.current_window) : std::string();
  if (name == "client_flags") return std::string(client.client_flags);

  if (name == "window_id") return ctx.window ? "@" + std::to_string(*ctx.window) : std::string();
  if (name == "pane_id") return ctx.window ? "%" + std::to_string(*ctx.window) : std::string();
  if (name == "window_index") return ctx.window ? std::to_string(*ctx.window) : std::string();

  const SessionInfo* info = ctx.window && client.window_info ? client.window_info(*ctx.window) : nullptr;
  if (name == "pane_title" && ctx.pane_state && !ctx.pane_state->title.empty())
    return octal_escape_controls(ctx.pane_state->title);
  if (auto value = session_variable(name, info)) return *value;
  if (auto value = pane_state_variable(name, ctx.pane_state)) return *value;
  // An option of the table whose name has no "-" (status) still answers, as
  // it does in tmux.
  return option_value(name).value_or("");
}

// Where every "{" of a format is closed, found once so that no part of the
// text is scanned again for each reference around it.
class Braces {
 public:
  explicit Braces(std::string_view text) {
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        open.push_back(pairs_.size());
        pairs_.emplace_back(i, std::string_view::npos);
      } else if (text[i] == '}' && !open.empty()) {
        pairs_[open.back()].second = i;
        open.pop_back();
      }
    }
  }
  // The index of the "}" closing the "{" at `at`, or npos when none does.
  size_t close(size_t at) const {
    auto it = std::lower_bound(pairs_.begin(), pairs_.end(), at,
                               [](const std::pair<size_t, size_t>& p, size_t v) { return p.first < v; });
    return it != pairs_.end() && it->first == at ? it->second : std::string_view::npos;
  }

 private:
  std::vector<std::pair<size_t, size_t>> pairs_;  // by the position of the "{"
};

// One expansion: appends to `out` while it stays within `limit` bytes and
// references nest at most kFormatDepthLimit deep; the first fault stops it.
class Expander {
 public:
  Expander(const FormatContext& ctx, std::string& out, size_t limit) : ctx_(ctx), out_(out), limit_(limit) {}

  Status run(std::string_view text) {
    expand(text, Braces(text), 0, text.size(), 0);
    over();
    return fault_ ? Status(*fault_) : ok();
  }

 private:
  // Expands text[begin, end), whose braces `braces` knows.
  void expand(std::string_view text, const Braces& braces, size_t begin, size_t end, int depth) {
    size_t i = begin;
    while (i < end && !over()) {
      const char c = text[i];
      const char next = i + 1 < end ? text[i + 1] : '\0';
      if (c == '#' && next == '#') {
        out_.push_back('#');
        i += 2;
        continue;
      }
      if (c == '#' && next == '{') {
        const size_t close = braces.close(i + 1);
        if (close != std::string_view::npos && close < end) {
          reference(text, braces, i + 2, close, depth + 1);
          i = close + 1;
          continue;
        }
        // Unclosed: the "#" is literal and the "{" is read as plain text.
      }
      out_.push_back(c);
      ++i;
    }
  }

  // The body text[begin, end) of one "#{...}".
  void reference(std::string_view text, const Braces& braces, size_t begin, size_t end, int depth) {
    if (depth > kFormatDepthLimit) {
      fail(kFormatTooDeep);
      return;
    }
    if (begin == end) return;
    if (text[begin] == '?') {
      choice(text, braces, begin + 1, end, depth);
      return;
    }
    append_name(text, braces, begin, end, depth);
  }

  // The first "," of text[begin, end) outside braces, or npos.
  static size_t next_comma(std::string_view text, const Braces& braces, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (text[i] == '{') {
        // A "{" inside a closed body is closed inside it too.
        i = braces.close(i);
        if (i == std::string_view::npos || i >= end) return std::string_view::npos;
      } else if (text[i] == ',') {
        return i;
      }
    }
    return std::string_view::npos;
  }

  // "#{?condition,if-true,if-false}": the parts split at commas outside
  // braces. The condition is read as a reference body.
  void choice(std::string_view text, const Braces& braces, size_t begin, size_t end, int depth) {
    std::array<std::pair<size_t, size_t>, 3> parts{};
    size_t count = 0, start = begin;
    while (count < 2) {
      const size_t comma = next_comma(text, braces, start, end);
      if (comma == std::string_view::npos) break;
      parts[count++] = {start, comma};
      start = comma + 1;
    }
    // The third part ends at the next comma; what follows it is ignored.
    const size_t last = count == 2 ? next_comma(text, braces, start, end) : std::string_view::npos;
    parts[count++] = {start, last == std::string_view::npos ? end : last};
    const auto [cond_begin, cond_end] = parts[0];
    bool truth = false;
    if (cond_begin < cond_end && text[cond_begin] != '?') {
      std::string condition;
      Expander inner(ctx_, condition, limit_);
      inner.append_name(text, braces, cond_begin, cond_end, depth);
      if (inner.fault_) {
        fault_ = inner.fault_;
        return;
      }
      stopped_ = inner.stopped_;
      if (stopped_) return;
      truth = is_true(condition);
    }
    const size_t chosen = truth ? 1 : 2;
    if (chosen < count) expand(text, braces, parts[chosen].first, parts[chosen].second, depth);
  }

  // tmux's truth of a text: anything but the empty text and "0".
  static bool is_true(std::string_view value) { return !value.empty() && value != "0"; }

  // "#{op:left,right}" with a comparison or a logical operator, as tmux
  // 3.3a evaluates it: both sides are formats, compared as texts byte by
  // byte; a body without the comma ends the whole expansion there, as in
  // tmux. False when the body is no such operation.
  bool operation(std::string_view text, const Braces& braces, size_t begin, size_t end, int depth) {
    static constexpr std::string_view kOperators[] = {"==", "!=", "<=", ">=", "<", ">", "||", "&&"};
    const std::string_view body = text.substr(begin, end - begin);
    std::string_view op;
    for (std::string_view candidate : kOperators) {
      if (body.size() > candidate.size() && body.starts_with(candidate) && body[candidate.size()] == ':') {
        op = candidate;
        break;
      }
    }
    if (op.empty()) return false;
    const size_t from = begin + op.size() + 1;
    const size_t comma = next_comma(text, braces, from, end);
    if (comma == std::string_view::npos) {
      stopped_ = true;
      return true;
    }
    std::string left, right;
    for (auto [side, range] : {std::pair{&left, std::pair{from, comma}}, std::pair{&right, std::pair{comma + 1, end}}}) {
      Expander inner(ctx_, *side, limit_);
      inner.expand(text, braces, range.first, range.second, depth);
      if (inner.fault_) {
        fault_ = inner.fault_;
        return true;
      }
      if (inner.stopped_) {
        stopped_ = true;
        return true;
      }
    }
    bool value = false;
    if (op == "==") value = left == right;
    else if (op == "!=") value = left != right;
    else if (op == "<") value = left < right;
    else if (op == ">") value = left > right;
    else if (op == "<=") value = left <= right;
    else if (op == ">=") value = left >= right;
    else if (op == "||") value = is_true(left) || is_true(right);
    else value = is_true(left) && is_true(right);
    out_ += digit_string(value);
    return true;
  }

  void append_name(std::string_view text, const Braces& braces, size_t begin, size_t end, int depth) {
    const std::string_view name = text.substr(begin, end - begin);
    if (name.substr(0, 2) == "T:") {
      out_ += option_value(name.substr(2)).value_or("");
    } else if (name.substr(0, 2) == "E:") {
      const std::string value = option_value(name.substr(2)).value_or("");
      expand(value, Braces(value), 0, value.size(), depth);
    } else if (operation(text, braces, begin, end, depth)) {
    } else if (name.find("#{") != std::string_view::npos) {
      // No variable's name holds a reference: tmux expands such a name as a
      // format, which is how a condition can be a comparison.
      expand(text, braces, begin, end, depth);
    } else if (name.find('-') != std::string_view::npos && name.find('_') == std::string_view::npos) {
      out_ += option_value(name).value_or("");
    } else {
      out_ += variable(name, ctx_);
    }
  }

  void fail(std::string_view message) {
    if (!fault_) fault_ = Error(std::string(message));
  }

  // True once expansion has to stop: a fault, more output than allowed, or
  // an operation that tmux gives up on.
  bool over() {
    if (!fault_ && out_.size() > limit_) fault_ = Error(format_too_long_error(limit_), ErrorKind::TooLarge);
    return fault_.has_value() || stopped_;
  }

  const FormatContext& ctx_;
  std::string& out_;
  size_t limit_;
  std::optional<Error> fault_;
  // tmux ends a whole expansion at an operation it cannot read and keeps
  // what came before it.
  bool stopped_ = false;
};

}  // namespace

Result<std::string> expand_format(std::string_view format, const FormatContext& context, size_t limit) {
  std::string out;
  if (auto done = Expander(context, out, limit).run(format); !done) return std::move(done).error();
  return out;
}

std::string format_too_long_error(size_t limit) { return fmt::format("format expands past {} bytes", limit); }

std::optional<std::string> option_value(std::string_view name) {
  if (auto value = find(name, kOptions)) return std::string(*value);
  return std::nullopt;
}

bool needs_pane_state(std::string_view format) {
  for (std::string_view part :
       {"cursor_", "alternate_", "_flag", "scroll_region", "pane_tabs", "history_size", "pane_title", "pane_pid"})
    if (format.find(part) != std::string_view::npos) return true;
  return false;
}

std::string digit_string(bool value) { return value ? "1" : "0"; }

}  // namespace mq::daemon::cc

#pragma once
// The words of a control-mode command line: splitting a line into commands
// and words the way tmux's command syntax does (blanks, ";", quotes and
// backslashes; no comments, variables or braces), sorting the words of one
// command into option letters, option values and positional arguments, and
// reading a "-t" target. Pure functions; malformed input degrades, never
// fails.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mq::daemon::cc {

// The commands of one line, each a non-empty list of non-empty words; the
// first word of a command is its name.
std::vector<std::vector<std::string>> tokenize_command_line(std::string_view line);

// The words of every command of `text` in order: a ";" inside the text only
// ends a word. Used for the shell command of new-window.
std::vector<std::string> split_command_words(std::string_view text);

// The parsed words of one command (without its name).
struct CommandArgs {
  std::vector<std::string> positional;
  std::set<char> flags;                // option letters that take no value
  std::map<char, std::string> values;  // option letters that take one; the last occurrence wins

  bool flag(char letter) const { return flags.count(letter) != 0; }
  // The value of `letter`, absent when the option was not given.
  std::optional<std::string> value(char letter) const;

  bool operator==(const CommandArgs&) const = default;
};

// Every word becomes a flag, a value or a positional argument; `value_flags`
// lists the letters that take a value (e.g. "tcnFe"). Unknown letters are
// flags, a missing value is the empty text.
CommandArgs parse_command_args(const std::vector<std::string>& words, std::string_view value_flags);

// `format` when given, else the value of -F, else nothing.
std::optional<std::string> format_flag(const std::optional<std::string>& format, const CommandArgs& args);

// A parsed -t target. Window and pane numbers are both session ids, so
// Pane N and Window N name the same session.
struct CcTarget {
  struct Pane {
    uint64_t id = 0;
    bool operator==(const Pane&) const = default;
  };
  struct Window {
    uint64_t id = 0;
    bool operator==(const Window&) const = default;
  };
  struct Session {
    uint64_t id = 0;
    bool operator==(const Session&) const = default;
  };
  struct Other {
    std::string text;  // the whole trimmed target
    bool operator==(const Other&) const = default;
  };
  std::variant<Pane, Window, Session, Other> value;

  // The session id of a Pane or Window target; nothing for the others.
  std::optional<uint64_t> pane_or_window() const;
  // The debug form used in messages: Window(7), Session(0), Other("main").
  std::string debug() const;

  bool operator==(const CcTarget&) const = default;
};

CcTarget parse_target(std::string_view text);

}  // namespace mq::daemon::cc

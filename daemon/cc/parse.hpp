#pragma once
// The words of a control-mode command line: splitting a line into commands
// and words the way tmux's command syntax does (blanks, ";", quotes and
// backslashes; no comments, variables or braces), sorting the words of one
// command into option letters, option values and positional arguments, and
// reading a "-t" target. Pure functions; malformed input degrades, never
// fails.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace mq::daemon::cc {

// The commands of one line, each a non-empty list of non-empty words; the
// first word of a command is its name.
using CommandLine = std::vector<std::vector<std::string>>;
// Fails as tmux does on an escape in double quotes it cannot read
// (a backslash-u escape without its four hexadecimal digits).
Result<CommandLine> parse_command_line(std::string_view line);
// The same, with no command at all for a line that does not parse.
CommandLine tokenize_command_line(std::string_view line);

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

namespace mq::daemon::cc {

// The longest input line a control-mode client may send (tmux takes 1 MiB
// lines), and the error that answers a longer one.
inline constexpr std::size_t kInputLineLimit = 4 * 1024 * 1024;
std::string line_too_long_error();

// Cuts a byte stream into control-mode input lines, for the daemon's line
// reader and for the merge's standard input alike: a carriage return, a
// line feed, or a carriage return directly followed by a line feed (even
// when the two arrive apart) ends a line; Ctrl-C bytes are removed and the
// line is decoded as UTF-8, invalid sequences becoming U+FFFD. Every byte is
// looked at once, however long a line grows. A line that grows past `limit`
// bytes is refused once with `TooLong` and its bytes are dropped up to its
// end.
class LineCutter {
 public:
  struct TooLong {};
  using Cut = std::variant<std::string, TooLong>;

  explicit LineCutter(std::size_t limit) : limit_(limit) {}

  void feed(std::string_view bytes) { buf_.append(bytes); }
  // The next line or refusal; nothing until more bytes are fed.
  std::optional<Cut> next();
  // True when the last line ended in a carriage return and the byte after
  // it has not come yet.
  bool after_cr() const { return after_cr_; }
  // The bytes not yet cut into lines, without the line feed that belongs to
  // a carriage return already cut.
  std::string take_rest();

 private:
  std::size_t limit_;
  std::string buf_;
  std::size_t start_ = 0;    // where the next line begins
  std::size_t scanned_ = 0;  // up to here no line end follows `start_`
  bool after_cr_ = false;
  bool discarding_ = false;
};

}  // namespace mq::daemon::cc

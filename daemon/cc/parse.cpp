#include "daemon/cc/parse.hpp"

#include <charconv>

#include <fmt/format.h>

#include "daemon/cc/output.hpp"
#include "daemon/core/sshtext.hpp"
#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// One word of the first pass and whether a ";" ended the command after it.
struct Piece {
  std::string word;
  bool ends_command = false;
};

// The code point of the `digits` hexadecimal digits at `at`, as tmux reads
// a backslash-u or backslash-U escape in double quotes: exactly that many,
// and a Unicode scalar value.
std::optional<char32_t> hex_escape(std::string_view line, size_t at, size_t digits) {
  if (line.size() - at < digits) return std::nullopt;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(line.data() + at, line.data() + at + digits, value, 16);
  if (ec != std::errc() || end != line.data() + at + digits || !utf8::is_scalar(value)) return std::nullopt;
  return char32_t(value);
}

// The control character a C escape letter in double quotes stands for.
std::optional<char> letter_escape(char letter) {
  switch (letter) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'e': return '\x1b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    default: return std::nullopt;
  }
}

// The first pass: words with their command ends. `started` is what keeps an
// explicitly quoted empty word apart from no word at all.
Result<std::vector<Piece>> split_pieces(std::string_view line) {
  std::vector<Piece> pieces;
  std::string word;
  bool started = false;
  auto flush = [&](bool ends_command) {
    pieces.push_back(Piece{std::move(word), ends_command});
    word.clear();
    started = false;
  };
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i++];
    if (blank(c)) {
      if (started) flush(false);
    } else if (c == ';' && (i == line.size() || blank(line[i]))) {
      flush(true);  // the blank after it is read as an ordinary blank
    } else if (c == '\\') {
      started = true;
      if (i < line.size()) word.push_back(line[i++]);
    } else if (c == '\'') {
      started = true;
      size_t close = line.find('\'', i);
      if (close == std::string_view::npos) close = line.size();
      word.append(line.substr(i, close - i));
      i = close == line.size() ? close : close + 1;
    } else if (c == '"') {
      started = true;
      while (i < line.size() && line[i] != '"') {
        const char d = line[i++];
        if (d != '\\') {
          word.push_back(d);
          continue;
        }
        if (i == line.size()) break;  // a trailing backslash is dropped
        const char e = line[i++];
        if (e == 'u' || e == 'U') {
          const size_t digits = e == 'u' ? 4 : 8;
          auto code = hex_escape(line, i, digits);
          if (!code) return err("invalid \\{} argument", e);
          // A NUL would end the text in tmux: nothing of it is kept.
          if (*code != 0) utf8::append(word, *code);
          i += digits;
        } else if (auto control = letter_escape(e)) {
          word.push_back(*control);
        } else if (e == '\\' || e == '`' || e == '"' || e == '$') {
          word.push_back(e);
        } else {
          word.push_back('\\');
          word.push_back(e);
        }
      }
      if (i < line.size()) ++i;  // the closing quote
    } else {
      // Includes a ";" glued to the next character: a;b is one word.
      started = true;
      word.push_back(c);
    }
  }
  if (started) flush(false);
  return pieces;
}

// One or more ASCII digits after an optional "+", within 64 bits.
std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// %N, @N or $N.
std::optional<CcTarget> parse_id_target(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto number = parse_u64(s.substr(1));
  if (!number) return std::nullopt;
  switch (s.front()) {
    case '%': return CcTarget{CcTarget::Pane{*number}};
    case '@': return CcTarget{CcTarget::Window{*number}};
    case '$': return CcTarget{CcTarget::Session{*number}};
    default: return std::nullopt;
  }
}

}  // namespace

Result<CommandLine> parse_command_line(std::string_view line) {
  CommandLine commands;
  std::vector<std::string> current;
  for (Piece& piece : MQ_TRY(split_pieces(line))) {
    // Quoted empty words ("" or '') start a word but never become one.
    if (!piece.word.empty()) current.push_back(std::move(piece.word));
    if (piece.ends_command && !current.empty()) {
      commands.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) commands.push_back(std::move(current));
  return commands;
}

CommandLine tokenize_command_line(std::string_view line) {
  auto commands = parse_command_line(line);
  return commands ? std::move(*commands) : CommandLine{};
}

std::vector<std::string> split_command_words(std::string_view text) {
  auto commands = parse_command_line(text);
  // A text that does not parse is run as it is, one word, rather than
  // dropped for the default program.
  if (!commands) return {std::string(text)};
  std::vector<std::string> words;
  for (auto& command : *commands)
    for (auto& word : command) words.push_back(std::move(word));
  return words;
}

std::optional<std::string> CommandArgs::value(char letter) const {
  auto it = values.find(letter);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

CommandArgs parse_command_args(const std::vector<std::string>& words, std::string_view value_flags) {
  CommandArgs args;
  bool options_ended = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (options_ended) {
      args.positional.push_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
      for (size_t k = 1; k < word.size(); ++k) {
        const char letter = word[k];
        if (value_flags.find(letter) == std::string_view::npos) {
          args.flags.insert(letter);
          continue;
        }
        // A value letter ends the cluster: the rest of it, else the next
        // word whatever it looks like, else the empty text.
        std::string value;
        if (k + 1 < word.size()) {
          value = word.substr(k + 1);
        } else if (i + 1 < words.size()) {
          value = words[++i];
        }
        args.values[letter] = std::move(value);
        break;
      }
    } else {
      // Plain words, a lone "-" and long options such as --foo; options may
      // still follow.
      args.positional.push_back(word);
    }
  }
  return args;
}

std::optional<std::string> format_flag(const std::optional<std::string>& format, const CommandArgs& args) {
  if (format) return format;
  return args.value('F');
}

std::optional<uint64_t> CcTarget::pane_or_window() const {
  if (auto* pane = std::get_if<Pane>(&value)) return pane->id;
  if (auto* window = std::get_if<Window>(&value)) return window->id;
  return std::nullopt;
}

std::string CcTarget::debug() const {
  struct Visitor {
    std::string operator()(const Pane& p) const { return fmt::format("Pane({})", p.id); }
    std::string operator()(const Window& w) const { return fmt::format("Window({})", w.id); }
    std::string operator()(const Session& s) const { return fmt::format("Session({})", s.id); }
    std::string operator()(const Other& o) const { return fmt::format("Other({})", ssh::quoted(o.text)); }
  };
  return std::visit(Visitor{}, value);
}

CcTarget parse_target(std::string_view text) {
  const std::string_view trimmed = ssh::trim_unicode(text);
  std::string_view examined = trimmed;
  if (size_t colon = trimmed.rfind(':'); colon != std::string_view::npos && colon + 1 < trimmed.size())
    examined = trimmed.substr(colon + 1);
  if (auto target = parse_id_target(examined)) return *target;
  // $3:+ and $3:- (next and previous window of a session) name the session.
  if ((examined == "+" || examined == "-") && trimmed.front() == '$') {
    auto number = parse_u64(trimmed.substr(1, trimmed.find(':') - 1));
    if (number) return CcTarget{CcTarget::Session{*number}};
  }
  return CcTarget{CcTarget::Other{std::string(trimmed)}};
}

}  // namespace mq::daemon::cc

namespace mq::daemon::cc {

std::string line_too_long_error() { return fmt::format("command line longer than {} bytes", kInputLineLimit); }

std::optional<LineCutter::Cut> LineCutter::next() {
  for (;;) {
    if (after_cr_) {
      if (start_ >= buf_.size()) return std::nullopt;
      if (buf_[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    const std::size_t end = buf_.find_first_of("\r\n", std::max(start_, scanned_));
    if (end == std::string::npos) {
      scanned_ = buf_.size();
      if (buf_.size() - start_ > limit_) {
        // Refused as soon as it is too long, so the client hears of it even
        // when no line end ever comes.
        buf_.clear();
        start_ = scanned_ = 0;
        if (!std::exchange(discarding_, true)) return Cut(TooLong{});
      }
      // Keep the buffer from growing with lines already cut.
      if (start_ > 0 && start_ >= buf_.size() / 2) {
        buf_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
      }
      return std::nullopt;
    }
    after_cr_ = buf_[end] == '\r';
    std::string_view raw = std::string_view(buf_).substr(start_, end - start_);
    start_ = scanned_ = end + 1;
    if (std::exchange(discarding_, false)) continue;
    if (raw.size() > limit_) return Cut(TooLong{});  // its end came in the same read
    std::string kept;
    kept.reserve(raw.size());
    for (char c : raw)
      if (c != '\x03') kept += c;
    return Cut(utf8::lossy(kept, utf8::Replace::MaximalSubpart));
  }
}

std::string LineCutter::take_rest() {
  std::size_t from = start_;
  if (after_cr_ && from < buf_.size() && buf_[from] == '\n') ++from;
  std::string rest = buf_.substr(from);
  buf_.clear();
  start_ = scanned_ = 0;
  return rest;
}

}  // namespace mq::daemon::cc

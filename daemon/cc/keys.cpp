#include "daemon/cc/keys.hpp"

#include <array>
#include <optional>
#include <utility>

namespace mq::daemon::cc {

namespace {

// Named keys; the cursor keys in their CSI forms whatever mode the pane's
// program has asked for.
constexpr std::array<std::pair<std::string_view, std::string_view>, 31> kNamedKeys{{
    {"Enter", "\r"},        {"KPEnter", "\r"},       {"Tab", "\t"},          {"BTab", "\x1b[Z"},
    {"Space", " "},         {"Escape", "\x1b"},      {"BSpace", "\x7f"},     {"Up", "\x1b[A"},
    {"Down", "\x1b[B"},     {"Right", "\x1b[C"},     {"Left", "\x1b[D"},     {"Home", "\x1b[H"},
    {"End", "\x1b[F"},      {"IC", "\x1b[2~"},       {"DC", "\x1b[3~"},      {"PPage", "\x1b[5~"},
    {"PageUp", "\x1b[5~"},  {"NPage", "\x1b[6~"},    {"PageDown", "\x1b[6~"}, {"F1", "\x1bOP"},
    {"F2", "\x1bOQ"},       {"F3", "\x1bOR"},        {"F4", "\x1bOS"},       {"F5", "\x1b[15~"},
    {"F6", "\x1b[17~"},     {"F7", "\x1b[18~"},      {"F8", "\x1b[19~"},     {"F9", "\x1b[20~"},
    {"F10", "\x1b[21~"},    {"F11", "\x1b[23~"},     {"F12", "\x1b[24~"},
}};

// The control byte of C-c or ^c; nothing when the word is no control key.
std::optional<char> control_key(std::string_view word) {
  std::string_view rest;
  if (word.size() > 1 && word.substr(0, 2) == "C-") {
    rest = word.substr(2);
  } else if (word.size() > 1 && word.front() == '^') {
    rest = word.substr(1);
  } else {
    return std::nullopt;
  }
  if (rest.size() != 1) return std::nullopt;
  char c = rest.front();
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c >= 0x40 && c <= 0x5F) return static_cast<char>(c - 0x40);
  if (c == '?') return '\x7f';
  return std::nullopt;
}

}  // namespace

std::string key_bytes(std::string_view word) {
  for (const auto& [name, bytes] : kNamedKeys)
    if (name == word) return std::string(bytes);
  if (auto control = control_key(word)) return std::string(1, *control);
  // A control prefix that names no control key is literal text: C-M-x stays
  // as it is.
  const bool control_prefix = word.size() > 1 && (word.substr(0, 2) == "C-" || word.front() == '^');
  if (!control_prefix && word.size() >= 2 && word.substr(0, 2) == "M-") return "\x1b" + key_bytes(word.substr(2));
  return std::string(word);
}

}  // namespace mq::daemon::cc

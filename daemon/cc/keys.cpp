#include "daemon/cc/keys.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/base/utf8.hpp"

namespace mq::daemon::cc {

namespace {

// How a named key carries modifiers: not at all, as the parameter of its
// CSI form (ESC [ 1 ; m A, ESC [ 15 ; m ~), or only through extended keys.
enum class Form : uint8_t { kPlain, kFinal, kTilde };

struct NamedKey {
  std::string_view name;
  std::string_view bytes;
  Form form;
  char final_or_number;  // the final letter, or the number before "~"
  char32_t code;         // the key's code in an extended-key sequence
};

// Named keys; the cursor keys in their CSI forms whatever mode the pane's
// program has asked for.
constexpr std::array<NamedKey, 31> kNamedKeys{{
    {"Enter", "\r", Form::kPlain, 0, 13},        {"KPEnter", "\r", Form::kPlain, 0, 13},
    {"Tab", "\t", Form::kPlain, 0, 9},           {"BTab", "\x1b[Z", Form::kPlain, 0, 0},
    {"Space", " ", Form::kPlain, 0, 32},         {"Escape", "\x1b", Form::kPlain, 0, 27},
    {"BSpace", "\x7f", Form::kPlain, 0, 127},    {"Up", "\x1b[A", Form::kFinal, 'A', 0},
    {"Down", "\x1b[B", Form::kFinal, 'B', 0},    {"Right", "\x1b[C", Form::kFinal, 'C', 0},
    {"Left", "\x1b[D", Form::kFinal, 'D', 0},    {"Home", "\x1b[H", Form::kFinal, 'H', 0},
    {"End", "\x1b[F", Form::kFinal, 'F', 0},     {"IC", "\x1b[2~", Form::kTilde, 2, 0},
    {"DC", "\x1b[3~", Form::kTilde, 3, 0},       {"PPage", "\x1b[5~", Form::kTilde, 5, 0},
    {"PageUp", "\x1b[5~", Form::kTilde, 5, 0},   {"NPage", "\x1b[6~", Form::kTilde, 6, 0},
    {"PageDown", "\x1b[6~", Form::kTilde, 6, 0}, {"F1", "\x1bOP", Form::kFinal, 'P', 0},
    {"F2", "\x1bOQ", Form::kFinal, 'Q', 0},      {"F3", "\x1bOR", Form::kFinal, 'R', 0},
    {"F4", "\x1bOS", Form::kFinal, 'S', 0},      {"F5", "\x1b[15~", Form::kTilde, 15, 0},
    {"F6", "\x1b[17~", Form::kTilde, 17, 0},     {"F7", "\x1b[18~", Form::kTilde, 18, 0},
    {"F8", "\x1b[19~", Form::kTilde, 19, 0},     {"F9", "\x1b[20~", Form::kTilde, 20, 0},
    {"F10", "\x1b[21~", Form::kTilde, 21, 0},    {"F11", "\x1b[23~", Form::kTilde, 23, 0},
    {"F12", "\x1b[24~", Form::kTilde, 24, 0},
}};

// Modifier bits as the xterm parameter counts them, less one.
constexpr unsigned kShift = 1, kMeta = 2, kCtrl = 4;

// A word read as a key: modifiers, then a named key or one character.
struct Key {
  unsigned mods = 0;
  unsigned extra_escapes = 0;  // for each M- after the first
  const NamedKey* named = nullptr;
  std::string_view text;  // the one character, when not named
  char32_t code = 0;
};

std::optional<Key> parse_key(std::string_view word) {
  Key key;
  std::string_view rest = word;
  for (;;) {
    if (rest.size() > 2 && rest[1] == '-') {
      const unsigned bit = rest[0] == 'C' ? kCtrl : rest[0] == 'M' ? kMeta : rest[0] == 'S' ? kShift : 0;
      if (bit == kMeta && (key.mods & kMeta)) {
        ++key.extra_escapes;
        rest.remove_prefix(2);
        continue;
      }
      if (bit != 0 && !(key.mods & bit)) {
        key.mods |= bit;
        rest.remove_prefix(2);
        continue;
      }
    }
    if (rest.size() > 1 && rest[0] == '^' && !(key.mods & kCtrl)) {
      key.mods |= kCtrl;
      rest.remove_prefix(1);
      continue;
    }
    break;
  }
  for (const auto& named : kNamedKeys) {
    if (named.name == rest) {
      key.named = &named;
      key.code = named.code;
      return key;
    }
  }
  // Anything but one well-formed character is no key: the word is sent as
  // text.
  std::size_t end = 0;
  auto code = utf8::decode(rest, end);
  if (!code || end != rest.size()) return std::nullopt;
  key.text = rest;
  key.code = *code;
  return key;
}

std::string csi_u(char32_t code, unsigned mods) { return fmt::format("\x1b[{};{}u", uint32_t(code), mods + 1); }

// The bytes of a key with modifiers, nothing when only extended keys can
// carry them.
std::optional<std::string> encode(const Key& key) {
  std::string prefix = (key.mods & kMeta) ? "\x1b" : "";
  if (key.named && key.named->form != Form::kPlain) {
    if (key.mods == 0) return std::string(key.named->bytes);
    const unsigned param = key.mods + 1;
    if (key.named->form == Form::kFinal) return fmt::format("\x1b[1;{}{}", param, key.named->final_or_number);
    return fmt::format("\x1b[{};{}~", int(key.named->final_or_number), param);
  }
  if (key.mods & kShift) return std::nullopt;
  if (key.named && key.named->name == "Space") return encode(Key{key.mods, 0, nullptr, " ", U' '});
  if (key.named) {
    if (key.mods & kCtrl) return std::nullopt;
    return prefix + std::string(key.named->bytes);
  }
  if (!(key.mods & kCtrl)) return prefix + std::string(key.text);
  // The control forms of ASCII; tmux drops the control of other
  // characters.
  char32_t c = key.code;
  if (c >= 0x80) return prefix + std::string(key.text);
  if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
  if (c == ' ') return prefix + std::string(1, '\0');
  if (c == '?') return prefix + "\x7f";
  if (c >= 0x40 && c <= 0x5F) return prefix + std::string(1, static_cast<char>(c - 0x40));
  return std::nullopt;
}

}  // namespace

std::string key_bytes(std::string_view word, bool extended_keys) {
  auto key = parse_key(word);
  if (!key) return std::string(word);
  if (auto bytes = encode(*key)) return std::string(key->extra_escapes, '\x1b') + *bytes;
  // Shift on a character or a plain key means nothing without extended
  // keys: tmux sends the word as text then.
  if (!extended_keys) return (key->mods & kShift) ? std::string(word) : std::string();
  return key->code != 0 ? csi_u(key->code, key->mods) : std::string();
}

bool needs_extended_keys(std::string_view word) {
  auto key = parse_key(word);
  return key && !encode(*key);
}

}  // namespace mq::daemon::cc

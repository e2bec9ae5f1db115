#include "daemon/cli/title_filter.hpp"

#include <fmt/format.h>

#include "daemon/session/terminal_text.hpp"

namespace mq::local {

namespace {

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';
// CAN and SUB end any sequence in progress.
constexpr char kCan = '\x18';
constexpr char kSub = '\x1a';
// A title's number or the title stack's parameters take a few bytes; a
// longer start is some other sequence, passed on without waiting for its end.
constexpr std::size_t kHeldLimit = 32;

}  // namespace

std::string window_title_sequence(std::string_view name) {
  return fmt::format("\x1b]2;{}\x07", daemon::escape_controls(name));
}

std::string TitleFilter::filter(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + pending_title_.size());
  auto show_pending = [&] {
    if (pending_title_.empty() || in_passed_string()) return;
    out += pending_title_;
    pending_title_.clear();
  };
  show_pending();
  for (char c : bytes) {
    step(c, out);
    show_pending();
  }
  return out;
}

void TitleFilter::reset() {
  state_ = State::kGround;
  held_.clear();
}

void TitleFilter::show_title(std::string_view name) { pending_title_ = window_title_sequence(name); }

bool TitleFilter::in_passed_string() const {
  return state_ == State::kOscString || state_ == State::kOscStringEscape || state_ == State::kDcsString ||
         state_ == State::kDcsStringEscape;
}

void TitleFilter::pass_held(std::string& out) {
  out += held_;
  held_.clear();
  state_ = State::kGround;
}

// CSI 22 t and CSI 23 t push and pop the window title and the icon name
// together (no second parameter, or 0) or the window title alone (2).
bool TitleFilter::is_title_stack(char final) const {
  if (final != 't') return false;
  // Between the introducer and the final byte, which is held already.
  const std::string_view params = std::string_view(held_).substr(2, held_.size() - 3);
  for (std::string_view stack : {"22", "23"}) {
    if (!params.starts_with(stack)) continue;
    const std::string_view rest = params.substr(stack.size());
    return rest.empty() || rest == ";" || rest == ";0" || rest == ";2";
  }
  return false;
}

void TitleFilter::step(char c, std::string& out) {
  switch (state_) {
    case State::kGround:
      if (c == kEsc) {
        held_ = c;
        state_ = State::kEscape;
      } else {
        out += c;
      }
      return;
    case State::kEscape:
      if (c == ']' || c == '[') {
        held_ += c;
        osc_number_ = 0;
        state_ = c == ']' ? State::kOscNumber : State::kCsi;
        return;
      }
      if (c == 'P' || c == 'X' || c == '^' || c == '_') {  // DCS, SOS, PM, APC
        held_ += c;
        pass_held(out);
        state_ = State::kDcsString;
        return;
      }
      pass_held(out);
      step(c, out);
      return;
    case State::kOscNumber:
      if (c >= '0' && c <= '9' && held_.size() < kHeldLimit) {
        held_ += c;
        osc_number_ = osc_number_ * 10 + uint32_t(c - '0');
        return;
      }
      if (c == ';' && held_.size() > 2 && (osc_number_ == 0 || osc_number_ == 2)) {
        held_.clear();
        state_ = State::kOscDropped;
        return;
      }
      pass_held(out);
      state_ = State::kOscString;
      step(c, out);
      return;
    case State::kOscString:
      if (c == kEsc) {
        state_ = State::kOscStringEscape;
        return;
      }
      out += c;
      if (c == kBel || c == kCan || c == kSub) state_ = State::kGround;
      return;
    case State::kOscStringEscape:
      // ST ends the string; any other escape ends it too and begins anew.
      if (c == '\\') {
        out += kEsc;
        out += c;
        state_ = State::kGround;
        return;
      }
      held_ = kEsc;
      state_ = State::kEscape;
      step(c, out);
      return;
    case State::kDcsString:
      if (c == kEsc) {
        state_ = State::kDcsStringEscape;
        return;
      }
      out += c;
      if (c == kCan || c == kSub) state_ = State::kGround;
      return;
    case State::kDcsStringEscape:
      out += kEsc;
      out += c;
      state_ = c == '\\' ? State::kGround : State::kDcsString;
      return;
    case State::kOscDropped:
      if (c == kBel) state_ = State::kGround;
      if (c == kEsc) state_ = State::kOscDroppedEscape;
      if (c == kCan || c == kSub) {
        state_ = State::kGround;
        out += c;
      }
      return;
    case State::kOscDroppedEscape:
      // ST ends the title; any other escape ends it too and begins anew.
      state_ = State::kGround;
      if (c != '\\') {
        held_ = kEsc;
        state_ = State::kEscape;
        step(c, out);
      }
      return;
    case State::kCsi:
      if (c == kEsc || c == kCan || c == kSub || held_.size() >= kHeldLimit) {
        pass_held(out);
        step(c, out);
        return;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        // The terminal runs a control inside a sequence at once and goes on
        // with the sequence, so it goes out at once and is no parameter.
        out += c;
        return;
      }
      held_ += c;
      if (c >= 0x40 && c <= 0x7e) {
        if (is_title_stack(c)) {
          held_.clear();
          state_ = State::kGround;
        } else {
          pass_held(out);
        }
      }
      return;
  }
}

}  // namespace mq::local

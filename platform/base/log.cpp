/*
 * Turns filter text into directives and applies them to a registry of spdlog loggers that share
 * one standard error sink. The process-wide state holds directives, sink and loggers under one
 * mutex, which init, set_filter and get take before touching them. A logger's level is worked out
 * when it is made and again at each filter change, so a log call compares against a stored level
 * and never parses or matches anything. Lines that pass go through the sink's formatter, which
 * pads the level and escapes the message.
 */
#include "platform/base/log.hpp"

#include "platform/base/escape.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace mq::log {
namespace {

struct State {
  std::mutex mu;
  // Filled from the start, so a logger asked for before init() follows the default filter instead
  // of being off.
  std::vector<Directive> directives = parse_filter(kDefaultFilter);
  std::shared_ptr<spdlog::sinks::sink> sink;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  static State* s = new State();  // never destroyed: loggers outlive statics
  return *s;
}

// Upper-case level names, as log readers expect ("INFO", "WARN").
class UpperLevel : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    // Indexed by spdlog's level number, trace 0 to off 6, so the order must follow that enum;
    // critical, 5, also prints as ERROR. Each name is five characters wide to keep the columns
    // aligned.
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    auto n = names[static_cast<int>(msg.level)];
    dest.append(n.data(), n.data() + n.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<UpperLevel>(); }
};

// The message with its control characters escaped: messages carry text
// from outside (a peer's banner, a client's label, a path), and a raw
// escape sequence would be obeyed by the terminal that shows the log.
class EscapedMessage : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    bool plain = true;
    // Only printable ASCII takes the short path. Text such as "é" goes through escape_controls
    // too, which leaves it unchanged.
    for (char ch : text) plain = plain && static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7F;
    if (plain) {
      dest.append(text.data(), text.data() + text.size());
      return;
    }
    std::string escaped = escape_controls(text);
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

bool colour_from_env() {
  const char* no_color = std::getenv("NO_COLOR");
  return !(no_color && *no_color);
}

std::shared_ptr<spdlog::sinks::sink> make_sink(bool colour) {
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  if (!colour || !isatty(STDERR_FILENO)) sink->set_color_mode(spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flags are added before set_pattern because the pattern is compiled there, against the
  // flags known by then.
  formatter->add_flag<UpperLevel>('*').add_flag<EscapedMessage>('&').set_pattern(
      "%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %&");
  sink->set_formatter(std::move(formatter));
  return sink;
}

bool target_covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  // The match must end at a "::" boundary: "a::b" covers "a::b::c" but not "a::bc".
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The caller holds s.mu.
void apply_locked(State& s) {
  for (auto& [name, logger] : s.loggers) logger->set_level(level_for(s.directives, name));
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text) {
  std::vector<std::string> rejected;
  return parse_filter(text, rejected);
}

std::vector<Directive> parse_filter(std::string_view text, std::vector<std::string>& rejected) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    // npos + 1 would wrap to 0 and hand back the same text, so the last item needs its own case to
    // end the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    Directive d;
    std::string_view level = item;
    if (auto eq = item.find('='); eq != std::string_view::npos) {
      d.target = std::string(item.substr(0, eq));
      level = item.substr(eq + 1);
    }
    std::string lv(level);
    if (lv == "warning") lv = "warn";
    if (lv == "error") lv = "err";
    auto parsed = spdlog::level::from_str(lv);
    // from_str maps anything unknown to off; only accept a real "off".
    if (parsed == spdlog::level::off && lv != "off") {
      // level == item holds only when there was no '=': "net" becomes a target, while "net=loud"
      // and "=loud" are rejected.
      if (d.target.empty() && level == item) {
        // A bare word that is not a level names a target at the most verbose level.
        d.target = std::string(item);
        parsed = spdlog::level::trace;
      } else {
        rejected.emplace_back(item);
        continue;
      }
    }
    d.level = parsed;
    out.push_back(std::move(d));
  }
  return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target_covers(d.target, target)) continue;
    // The >= lets the later of two equal targets win: "net=info,net=debug" gives debug. A bare
    // level has length 0, so it loses to a named target wherever it stands in the list.
    if (!best || d.target.size() >= best->target.size()) best = &d;
  }
  return best ? best->level : spdlog::level::off;
}

void init() {
  const char* env = std::getenv("SPDLOG_LEVEL");
  auto directives = env && *env ? parse_filter(env) : std::vector<Directive>{};
  // Also reached when every item was rejected, as with "net=loud", so that such a setting does not
  // turn all logging off.
  if (directives.empty()) directives = parse_filter(kDefaultFilter);
  init(std::move(directives), colour_from_env());
}

void init(std::vector<Directive> directives, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.directives = std::move(directives);
  s.sink = make_sink(colour);
  for (auto& [_, logger] : s.loggers) {
    // Callers keep the pointers get() gave them, so existing loggers are switched to the new sink
    // in place.
    logger->sinks().clear();
    logger->sinks().push_back(s.sink);
  }
  apply_locked(s);
}

void set_filter(std::string_view text) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Unlike init(), this has no fallback: an empty text leaves no directives and turns every logger
  // off.
  s.directives = parse_filter(text);
  apply_locked(s);
}

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  // Before init() the first logger makes the sink; a later init() replaces it.
  if (!s.sink) s.sink = make_sink(colour_from_env());
  auto logger = std::make_shared<spdlog::logger>(target, s.sink);
  logger->set_level(level_for(s.directives, target));
  // Flushes after every line, so the last ones before a crash are not left in a buffer.
  logger->flush_on(spdlog::level::trace);
  s.loggers.emplace(target, logger);
  return logger;
}

}  // namespace mq::log

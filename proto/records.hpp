#pragma once
// Session records and events in memory, the access mode of a grant, and
// their conversions to and from the wire structs. The conversion is lossy in
// one direction only: a present empty text or a present id of 0 comes back
// absent; everything else survives a write followed by a read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.hpp"
#include "proto/schema.capnp.h"

namespace mq {

enum class AccessMode : uint16_t { ReadWrite = 0, ReadOnly = 1 };

std::string_view access_mode_name(AccessMode mode);  // "ReadWrite", "ReadOnly"
// The wire value as an access mode; values above 1 are not in the schema.
Result<AccessMode> read_access_mode(wire::AccessMode raw);
inline wire::AccessMode to_wire(AccessMode m) { return static_cast<wire::AccessMode>(m); }

struct SessionInfo {
  uint64_t id = 0;
  std::string title;
  std::string command;
  std::optional<std::string> cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t created_unix_ms = 0;
  std::optional<uint64_t> controller;
  std::optional<std::string> controller_name;
  std::optional<int32_t> exited;
  std::optional<uint64_t> sandbox;
  std::optional<std::string> profile;
  // The title was given by a rename: the program's own titles no longer
  // replace it, and an attached terminal shows it in their place.
  bool renamed = false;

  bool operator==(const SessionInfo&) const = default;
};

namespace event {
struct Created {
  SessionInfo info;
  bool operator==(const Created&) const = default;
};
struct Resized {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool operator==(const Resized&) const = default;
};
struct TitleChanged {
  std::string title;
  bool operator==(const TitleChanged&) const = default;
};
struct CwdChanged {
  std::optional<std::string> cwd;
  bool operator==(const CwdChanged&) const = default;
};
struct ControllerChanged {
  std::optional<uint64_t> controller;
  std::optional<std::string> name;
  bool operator==(const ControllerChanged&) const = default;
};
struct Bell {
  bool operator==(const Bell&) const = default;
};
struct Exited {
  std::optional<int32_t> status;
  bool operator==(const Exited&) const = default;
};
struct Removed {
  bool operator==(const Removed&) const = default;
};
}  // namespace event

// One change of one session; the variant index is the wire discriminant.
using SessionEvent = std::variant<event::Created, event::Resized, event::TitleChanged, event::CwdChanged,
                                  event::ControllerChanged, event::Bell, event::Exited, event::Removed>;

// Fills a builder of 6 data words and 5 pointers; sets every field.
void write_session_info(const SessionInfo& info, wire::SessionInfo::Builder b);
Result<SessionInfo> read_session_info(wire::SessionInfo::Reader r);
// Reads the elements in order; the first failing element ends the read.
Result<std::vector<SessionInfo>> read_session_list(capnp::List<wire::SessionInfo>::Reader list);
void write_session_list(const std::vector<SessionInfo>& infos, capnp::List<wire::SessionInfo>::Builder b);

void write_session_event(const SessionEvent& ev, wire::SessionEvent::Builder b);
Result<SessionEvent> read_session_event(wire::SessionEvent::Reader r);

}  // namespace mq

template <>
struct fmt::formatter<mq::AccessMode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(mq::AccessMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(mq::access_mode_name(m), ctx);
  }
};

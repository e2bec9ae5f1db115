#pragma once
// Session records and events in memory and the access mode of a grant: the
// value types generated from the schema (proto/schema.capnp), under the names
// the rest of the code knows them by. The conversion is lossy in one
// direction only: a present empty text or a present id of 0 comes back
// absent; everything else survives a write followed by a read.

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "proto/schema.mirror.hpp"

namespace mq {

inline std::string_view access_mode_name(AccessMode mode) { return enum_name(mode); }  // "ReadWrite", ...

inline void write_session_info(const SessionInfo& info, wire::SessionInfo::Builder b) { write_wire(info, b); }
inline Result<SessionInfo> read_session_info(wire::SessionInfo::Reader r) { return read_wire(r); }
// Reads the elements in order; the first failing element ends the read.
Result<std::vector<SessionInfo>> read_session_list(capnp::List<wire::SessionInfo>::Reader list);
void write_session_list(const std::vector<SessionInfo>& infos, capnp::List<wire::SessionInfo>::Builder b);

inline Result<SessionEvent> read_session_event(wire::SessionEvent::Reader r) { return read_wire(r); }

}  // namespace mq

template <>
struct fmt::formatter<mq::AccessMode> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(mq::AccessMode m, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(mq::access_mode_name(m), ctx);
  }
};

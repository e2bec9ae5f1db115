/*
 * Converts lists of session records between their wire form and memory, one element at a time.
 */
#include "proto/records.hpp"

namespace mq {

Result<std::vector<SessionInfo>> read_session_list(capnp::List<wire::SessionInfo>::Reader list) {
  return guard_decode([&]() -> Result<std::vector<SessionInfo>> {
    MQ_TRY(check_struct_list(list));
    std::vector<SessionInfo> out;
    out.reserve(list.size());
    for (auto r : list) out.push_back(MQ_TRY(read_wire(r)));
    return out;
  });
}

void write_session_list(const std::vector<SessionInfo>& infos, capnp::List<wire::SessionInfo>::Builder b) {
  // The builder's size is already fixed, so the shorter side sets how many are written.
  for (unsigned i = 0; i < b.size() && i < infos.size(); ++i) write_wire(infos[i], b[i]);
}

}  // namespace mq

#include "daemon/cc/output.hpp"

namespace mq::daemon::cc {

void escape_output(std::string_view bytes, std::string& out) { out.append(bytes); }
std::string utf8_lossy(std::string_view bytes) { return std::string(bytes); }
bool format_output_line(uint64_t, bool, std::string_view, const OutputQueue&) { return false; }
OutputSink make_output_sink(OutputQueue output, uint64_t pane_id, bool extended) {
  return [output = std::move(output), pane_id, extended](std::string bytes) {
    return format_output_line(pane_id, extended, bytes, output);
  };
}
std::string layout_string(uint16_t, uint16_t, uint64_t) { return {}; }

}  // namespace mq::daemon::cc

// One control-mode input line through every pure layer a client's text
// reaches: the tokenizer, the argument parser, targets, key names, format
// expansion and the escaping of pane bytes. No crash, no leak, and the
// shapes each layer promises hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "daemon/cc/format.hpp"
#include "daemon/cc/keys.hpp"
#include "daemon/cc/output.hpp"
#include "daemon/cc/parse.hpp"
#include "platform/base/utf8.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mq::daemon::cc;
  const std::string line(reinterpret_cast<const char*>(data), size);

  std::map<uint64_t, mq::SessionInfo> windows;
  windows[1].id = 1;
  windows[1].title = line;
  windows[1].command = line;
  windows[1].cols = 80;
  windows[1].rows = 24;
  const FormatClient client{1, "host", windows.size(), [&](uint64_t id) -> const mq::SessionInfo* {
                              auto it = windows.find(id);
                              return it == windows.end() ? nullptr : &it->second;
                            }};
  const FormatContext context{1, client, mq::daemon::PaneState{}};

  for (const auto& command : tokenize_command_line(line)) {
    check(!command.empty(), "a command without words");
    for (const auto& word : command) {
      check(!word.empty(), "an empty word");
      check(key_bytes(word).size() > 0 || needs_extended_keys(word), "a word without key bytes");
      (void)expand_format(word, context);
    }
    CommandArgs args = parse_command_args({command.begin() + 1, command.end()}, "tFc");
    if (auto target = args.value('t')) (void)parse_target(*target).debug();
  }
  (void)expand_format(line, context);
  (void)parse_target(line);

  std::string escaped;
  escape_output(line, escaped);
  for (unsigned char c : escaped) check(c >= 0x20, "a control byte in an output line");
  check(mq::utf8::valid(escaped), "an output line that is not UTF-8");
  return 0;
}

#include "daemon/session/terminal_text.hpp"

#include <gtest/gtest.h>

namespace mq::daemon {
namespace {

TEST(EscapeControls, WritesEveryControlVisiblyAndKeepsTheRest) {
  struct {
    std::string in, out;
  } cases[] = {
      {"plain title", "plain title"},
      {"line1\nline2", "line1\\nline2"},
      {"\x1b]0;pwned\x07", "\\e]0;pwned\\x07"},
      {"tab\there\r", "tab\\there\\r"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"del\x7f", "del\\x7f"},
      // C1 controls: the single-byte CSI and OSC some terminals obey.
      {"\xc2\x9b" "2J \xc2\x9d" "0;x", "\\u009b2J \\u009d0;x"},
      // Printable text beyond ASCII stays, U+00A0 and U+00E9 included.
      {"caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac", "caf\xc3\xa9 \xc2\xa0 \xe2\x82\xac"},
      {"back\\slash", "back\\slash"},
      // Bytes that are no UTF-8: a lone CSI byte, a cut sequence.
      {"a\x9b" "2J", "a\\x9b2J"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      // Sequences of the right shape that are not well-formed: a CSI in an
      // overlong form, a surrogate, a value above U+10FFFF.
      {"\xe0\x82\x9b" "2J", "\\xe0\\x82\\x9b2J"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace mq::daemon

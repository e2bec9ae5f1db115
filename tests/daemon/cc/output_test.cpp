// Pane bytes as control-mode lines and the single-pane layout string, with
// tmux as the reference for the escaping and the layout checksum.
#include "daemon/cc/output.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/daemon/cc/support/tmux.hpp"

using namespace mq::daemon::cc;
using mq::testing::TmuxServer;

namespace {

std::string escaped(std::string_view bytes) {
  std::string out;
  escape_output(bytes, out);
  return out;
}

TEST(EscapeOutput, Bytes) {
  const struct {
    std::string bytes;
    std::string want;
  } cases[] = {
      {"\\", "\\134"},
      {"\x1b[A", "\\033[A"},
      {std::string("\0\t\r\n\x1f", 5), "\\000\\011\\015\\012\\037"},
      {"\x7f", "\x7f"},
      {" ~", " ~"},
      {"\xe2\x94\x80", "\xe2\x94\x80"},  // U+2500 in one chunk
      {"\xe2\x94", "\xef\xbf\xbd"},      // the start of U+2500: one replacement
      {"\x80", "\xef\xbf\xbd"},          // its end in the next chunk
      {"\xff" "A", "\xef\xbf\xbd" "A"},
      {"\xe2\n", "\xef\xbf\xbd\\012"},   // an escaped byte breaks a sequence
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is no character
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(escaped(c.bytes), c.want) << testing::PrintToString(c.bytes);
}

TEST(EscapeOutput, AppendsToTheText) {
  std::string out = "x";
  escape_output("\\", out);
  EXPECT_EQ(out, "x\\134");
}

TEST(OutputLine, BothForms) {
  auto [lines, rx] = mq::async::unbounded<std::string>();
  OutputQueue tx(std::move(lines));
  EXPECT_TRUE(format_output_line(3, false, "hello\r\n", tx));
  EXPECT_TRUE(format_output_line(3, true, "hello\r\n", tx));
  EXPECT_TRUE(format_output_line(5, false, "", tx));
  EXPECT_TRUE(format_output_line(5, true, "", tx));
  const char* want[] = {"%output %3 hello\\015\\012", "%extended-output %3 0 : hello\\015\\012", "%output %5 ",
                        "%extended-output %5 0 : "};
  for (const char* w : want) {
    auto line = rx.try_recv();
    ASSERT_TRUE(line.value) << w;
    EXPECT_EQ(*line.value, w);
  }
}

TEST(OutputLine, ClosedQueueTakesNothing) {
  auto [lines, rx] = mq::async::unbounded<std::string>();
  OutputQueue tx(std::move(lines));
  auto sink = make_output_sink(tx, 2, false);
  rx.close();
  EXPECT_FALSE(format_output_line(2, false, "x", tx));
  EXPECT_FALSE(sink("x"));
}

// Past the backlog limit pane output is dropped and its pane owed a
// repaint; that pane stays silent until the repaint is taken, while other
// lines and panes go on once the backlog is back under the limit.
TEST(OutputQueue, DropsPaneOutputPastTheLimitAndRemembersThePane) {
  auto [lines, rx] = mq::async::unbounded<std::string>();
  OutputQueue tx(std::move(lines));
  auto& backlog = *tx.backlog();
  ASSERT_TRUE(tx.send(std::string(kOutputBacklogLimit, 'x')));
  EXPECT_EQ(tx.send_output(3, "%output %3 a"), OutputQueue::Sent::Dropped);
  EXPECT_TRUE(tx.send("%window-add @4"));  // notifications are never dropped
  backlog.bytes.store(0);                  // as if the writer caught up
  EXPECT_EQ(tx.send_output(3, "%output %3 b"), OutputQueue::Sent::Dropped);
  EXPECT_EQ(tx.send_output(4, "%output %4 c"), OutputQueue::Sent::Queued);
  EXPECT_EQ(backlog.take_owed(), (std::set<uint64_t>{3}));
  EXPECT_EQ(tx.send_output(3, "%output %3 d"), OutputQueue::Sent::Queued);
  tx.seal();
  EXPECT_EQ(tx.send_output(4, "%output %4 e"), OutputQueue::Sent::Dropped);
  EXPECT_TRUE(backlog.take_owed().empty());  // after "%exit" nothing is owed
  std::vector<std::string> got;
  while (auto line = rx.try_recv().value) got.push_back(line->size() > 100 ? "big" : *line);
  EXPECT_EQ(got, (std::vector<std::string>{"big", "%window-add @4", "%output %4 c", "%output %3 d"}));
}

TEST(OutputSink, QueuesFromAnotherThread) {
  auto [lines, rx] = mq::async::unbounded<std::string>();
  OutputQueue tx(std::move(lines));
  auto sink = make_output_sink(tx, 7, true);
  bool sent = false;
  std::thread painter([&] { sent = sink("\x1b[H"); });
  painter.join();
  EXPECT_TRUE(sent);
  auto line = rx.try_recv();
  ASSERT_TRUE(line.value);
  EXPECT_EQ(*line.value, "%extended-output %7 0 : \\033[H");
}

TEST(LayoutString, WorkedExamples) {
  EXPECT_EQ(layout_string(80, 24, 1), "b25e,80x24,0,0,1");
  EXPECT_EQ(layout_string(120, 36, 3), "c100,120x36,0,0,3");
  // The checksum keeps its leading zeros.
  for (uint16_t cols = 1; cols < 400; ++cols) {
    std::string s = layout_string(cols, 1, 0);
    ASSERT_EQ(s.find(','), 4u) << s;
  }
}

// tmux escapes pane bytes the same way: every ASCII byte through a raw pane
// reaches a tmux control client as the text escape_output makes of it.
// (tmux passes bytes from 0x80 up as they are; decoding them is ours.)
TEST(EscapeOutput, MatchesTmux) {
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxServer tmux;
  std::string bytes;
  for (int b = 0; b < 0x80; ++b) bytes.push_back(static_cast<char>(b));
  bytes += "END";
  const std::string file = tmux.dir().file("bytes");
  std::ofstream(file, std::ios::binary) << bytes;
  ASSERT_TRUE(tmux.start("stty raw -echo; " + tmux.wait_for_command("go") + "; cat " + mq::testing::quote(file) +
                         "; sleep 60"));
  mq::testing::TmuxControlClient client(tmux);
  ASSERT_TRUE(client.read_until([](const std::string& l) { return l.rfind("%session-changed", 0) == 0; }));
  tmux.run("wait-for -S go");
  const std::string prefix = "%output %0 ";
  std::string seen;
  ASSERT_TRUE(client.read_until([&](const std::string& l) {
    if (l.rfind(prefix, 0) == 0) seen += l.substr(prefix.size());
    return seen.size() >= 3 && seen.compare(seen.size() - 3, 3, "END") == 0;
  })) << seen;
  EXPECT_EQ(seen, escaped(bytes));
}

// tmux's window_layout for single-pane windows of several sizes.
TEST(LayoutString, MatchesTmux) {
  if (!TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  TmuxServer tmux;
  ASSERT_TRUE(tmux.start("sleep 60", 80, 24));
  const int sizes[][2] = {{80, 24}, {120, 36}, {2, 1}, {1000, 500}, {57, 13}};
  for (const auto& size : sizes) {
    tmux.run("resize-window -t t -x " + std::to_string(size[0]) + " -y " + std::to_string(size[1]));
    std::string line = tmux.run("list-windows -t t -F '#{window_width} #{window_height} #{pane_id} #{window_layout}'");
    unsigned cols = 0, rows = 0, pane = 0;
    char layout[128] = {};
    ASSERT_EQ(sscanf(line.c_str(), "%u %u %%%u %127s", &cols, &rows, &pane, layout), 4) << line;
    EXPECT_EQ(layout_string(static_cast<uint16_t>(cols), static_cast<uint16_t>(rows), pane), layout);
  }
}

}  // namespace

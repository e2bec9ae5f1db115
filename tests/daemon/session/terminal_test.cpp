#include "daemon/session/terminal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/ok.hpp"

namespace mq::daemon {
namespace {

// A real pseudo-terminal pair in raw mode, so that bytes pass unchanged.
struct Pty {
  int master = -1;
  int slave = -1;
  Pty() {
    termios tio{};
    cfmakeraw(&tio);
    winsize ws{24, 80, 0, 0};
    if (openpty(&master, &slave, nullptr, &tio, &ws) != 0) master = slave = -1;
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  // What arrives on the program's side within a short wait.
  std::string read_slave() {
    std::string out;
    char buf[4096];
    pollfd p{slave, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
      ssize_t n = read(slave, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

std::unique_ptr<vt::Terminal> make(uint16_t cols, uint16_t rows) {
  auto t = create_terminal(cols, rows);
  EXPECT_OK(t);
  EXPECT_OK(set_terminal_limits(**t));
  return std::move(*t);
}

void feed(vt::Terminal& t, std::string_view s) {
  feed_output(t, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

TEST(TerminalBinding, CreationRefusesZeroSize) {
  for (auto [c, r] : {std::pair<uint16_t, uint16_t>{0, 24}, {80, 0}}) {
    auto t = create_terminal(c, r);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().to_string(), "Terminal::new: invalid value");
  }
}

TEST(TerminalBinding, ErrorTexts) {
  struct {
    int code;
    size_t required;
    const char* text;
  } cases[] = {
      {-1, 0, "out of memory"},
      {-2, 0, "invalid value"},
      {-3, 17, "out of space, 17 bytes required"},
      {-4, 0, "invalid value"},
      {-5, 0, "external IO error"},
      {-6, 0, "encoded input exceeded configured limit"},
      {-99, 0, "invalid value"},
  };
  for (const auto& c : cases) EXPECT_EQ(TerminalError::from_code(c.code, c.required).text(), c.text);
}

TEST(TerminalBinding, CallbacksFillPendingEventsAndAnswerOnThePty) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  auto t = make(80, 24);
  auto events = install_callbacks(*t, 7, PtyMaster{pty.master, nullptr});
  ASSERT_TRUE(events);
  EXPECT_TRUE(events->empty());

  feed(*t, "\x07");
  feed(*t, "\x1b]2;build \xc3\xa9t\xc3\xa9\x07");
  feed(*t, "\x1b]2;bad \xff\xfe\x07");
  feed(*t, "\x1b]7;file://host/tmp\x07");
  feed(*t, "\x1b]7;\x07");
  ASSERT_EQ(events->size(), 5u);
  EXPECT_EQ((*events)[0], TerminalEvent{BellEvent{}});
  EXPECT_EQ((*events)[1], TerminalEvent{TitleChangedEvent{"build \xc3\xa9t\xc3\xa9"}});
  EXPECT_EQ((*events)[2], TerminalEvent{TitleChangedEvent{""}}) << "a title that is not UTF-8";
  ASSERT_TRUE(std::holds_alternative<CwdChangedEvent>((*events)[3]));
  EXPECT_TRUE(std::get<CwdChangedEvent>((*events)[3]).cwd.has_value());
  EXPECT_EQ((*events)[4], TerminalEvent{CwdChangedEvent{std::nullopt}}) << "an empty directory";

  // A cursor position query is answered to the program.
  feed(*t, "\x1b[3;5H\x1b[6n");
  EXPECT_EQ(pty.read_slave(), "\x1b[3;5R");
}

TEST(TerminalBinding, WritePtyDeliversEverythingToAReadingProgram) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  const std::string data(512 * 1024, 'x');
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    char buf[8192];
    while (got < data.size()) {
      pollfd p{pty.slave, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) break;
      ssize_t n = read(pty.slave, buf, sizeof buf);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
  });
  Status st = write_pty(pty.master, data);
  reader.join();
  EXPECT_OK(st);
  EXPECT_EQ(got.load(), data.size());
}

TEST(TerminalBinding, WritePtyGivesUpWhenTheProgramStopsReading) {
  Pty pty;
  ASSERT_GE(pty.master, 0);
  fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
  // Nobody reads the slave: the buffer fills and the write must end with an
  // error instead of waiting forever.
  Status st = write_pty(pty.master, std::string(4 * 1024 * 1024, 'y'));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().to_string().find("bytes dropped"), std::string::npos) << st.error().to_string();
}

TEST(TerminalBinding, WritePtyReportsAClosedDescriptor) {
  Status st = write_pty(-1, "abc");
  ASSERT_FALSE(st.ok());
}

TEST(TerminalBinding, PaneStateReadsSizeCursorModesAndPendingInput) {
  auto t = make(40, 10);
  feed(*t, "\x1b[5;7H\x1b[?1h\x1b[4h\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?25l\x1b[?1049h\x1b[1;2");
  PaneState s = pane_state(*t);
  EXPECT_EQ(s.cols, 40);
  EXPECT_EQ(s.rows, 10);
  EXPECT_EQ(s.active_screen, 1);
  EXPECT_EQ(s.pending_input, "\x1b[1;2");
  EXPECT_FALSE(s.cursor_visible);
  EXPECT_TRUE(s.insert);
  EXPECT_TRUE(s.app_cursor_keys);
  EXPECT_FALSE(s.app_keypad);
  EXPECT_TRUE(s.auto_wrap);
  EXPECT_FALSE(s.mouse_button);
  EXPECT_TRUE(s.mouse_button_motion);
  EXPECT_FALSE(s.mouse_any_motion);
  EXPECT_FALSE(s.mouse_utf8);
  EXPECT_TRUE(s.mouse_sgr);
  EXPECT_TRUE(s.bracketed_paste);
}

TEST(TerminalBinding, PendingInputBeyondTheLimitIsNotHandedOut) {
  auto t = make(20, 5);
  feed(*t, "\x1b]0;" + std::string(kPendingInputMax, 'a'));
  EXPECT_EQ(pending_input(*t), "");
  feed(*t, "\x07\x1b[?1");
  EXPECT_EQ(pending_input(*t), "\x1b[?1");
}

TEST(TerminalBinding, CaptureText) {
  auto t = make(10, 3);
  feed(*t, "l1\r\nl2\r\nl3\r\nl4\r\nl5\r\n\x1b[1ml6\x1b[m\r\nl7");
  EXPECT_EQ(capture_text(*t, 0, true), "") << "the primary screen is active";
  std::string two = capture_text(*t, 2, false);
  EXPECT_EQ(two, "l3\nl4\nl5\n\x1b[0;1ml6\x1b[0m\nl7");
  EXPECT_EQ(capture_text(*t, 100, false).substr(0, 6), "l1\nl2\n") << "all lines when fewer";

  feed(*t, "\x1b[?1049h\x1b[Halt");
  EXPECT_EQ(capture_text(*t, 0, false), "");
  EXPECT_EQ(capture_text(*t, 5, true), "alt\n\n");
}

}  // namespace
}  // namespace mq::daemon

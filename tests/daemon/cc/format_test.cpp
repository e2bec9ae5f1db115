// Format expansion and option values. tmux's display-message is the
// reference for the shared syntax ("##", nesting, choices, T: and E:) and for
// the window variables of a single-pane window; the cases where the two
// differ say how.
#include "daemon/cc/format.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/vt/terminal.hpp"
#include "tests/daemon/cc/support/tmux.hpp"

using namespace mq::daemon::cc;
using mq::SessionInfo;
using mq::daemon::PaneState;

namespace {

// A client with some windows, described the way the client loop does it.
struct Client {
  std::map<uint64_t, SessionInfo> windows;
  std::optional<uint64_t> current;
  std::string name = "host";

  FormatClient view() const {
    return FormatClient{current, name, windows.size(), [this](uint64_t id) -> const SessionInfo* {
                          auto it = windows.find(id);
                          return it == windows.end() ? nullptr : &it->second;
                        }};
  }
  std::string expand(std::string_view format, std::optional<uint64_t> window,
                     std::optional<PaneState> state = std::nullopt) const {
    FormatClient client = view();
    auto text = expand_format(format, FormatContext{window, client, state});
    return text ? *text : "error: " + text.error().to_string();
  }
};

SessionInfo session(uint64_t id, std::string title, std::string command, uint16_t cols = 80, uint16_t rows = 24) {
  SessionInfo info;
  info.id = id;
  info.title = std::move(title);
  info.command = std::move(command);
  info.cols = cols;
  info.rows = rows;
  return info;
}

Client two_windows() {
  Client c;
  c.windows[1] = session(1, "a\\b", "/usr/bin/vim -u NONE a.txt");
  c.windows[3] = session(3, "top", "top", 120, 36);
  c.windows[3].cwd = "/srv";
  c.windows[3].exited = 2;
  c.current = 1;
  return c;
}

TEST(ExpandFormat, Syntax) {
  const Client c = two_windows();
  const struct {
    const char* format;
    const char* want;
  } cases[] = {
      {"##{session_name}", "#{session_name}"},
      {"#{session_name", "#{session_name"},
      {"x#{a #{session_name}", "x#{a host"},  // the unclosed "#" is literal, the rest is read on
      {"# #a #", "# #a #"},
      {"#{}", ""},
      {"{#{session_name}}", "{host}"},
      {"#{?window_active, (active),}", " (active)"},
      {"#{?window_active,a}", "a"},  // tmux wants three parts and gives nothing here
      {"#{?pane_dead,a}", ""},
      {"#{?,x,y}", "y"},
      {"#{?0,a,b}", "b"},
      {"#{?window_active,#{?pane_dead,d,l},no}", "l"},
      {"#{?window_active,{x,y},z}", "{x,y}"},
      {"#{?window_active,a,b,c}", "a"},
      {"#{?#{session_name},a,b}", "a"},  // a condition holding a reference is expanded, as in tmux
      {"#{?pane_index,a,b}", "b"},
      {"#{?session_windows,a,b}", "a"},
      {"#{T:status}|#{status}|#{E:message-style}|#{T:nope}|#{no-such-option}|#{nope}", "off|off|fg=black,bg=yellow|||"},
      {"#{@user}", ""},
      // Comparisons expand both sides and compare them as texts; an
      // operation without its comma ends the whole expansion there.
      {"#{==:#{window_width},80}#{<:10,9}#{>=:a,b}#{||:,x}#{&&:1,}#{==:a,b,c}", "110100"},
      {"#{?#{!=:#{window_name},x},y,n}|#{==:#{?0,a,b},b}|#{!:1}|ab#{window_index}", "y|1||ab1"},
      {"[#{==:a,b}x#{==:a}y]", "[0x"},
      {"#{?#{==:a},y,n}z", ""},
      {"#{window_index}: #{window_name} (#{window_panes} panes) [#{window_width}x#{window_height}] "
       "[layout #{window_layout}] #{window_id}#{?window_active, (active),}",
       "1: a\\\\b (1 panes) [80x24] [layout b25e,80x24,0,0,1] @1 (active)"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.expand(k.format, 1), k.want) << k.format;
}

// Formats nested far deeper than any client writes: each answers (the
// condition chain as tmux answers it) or is refused, and none takes a
// stack frame per level of its input.
TEST(ExpandFormat, DeepNestingAnswersOrIsRefused) {
  const Client c = two_windows();
  auto nested = [](int levels, const std::string& inner) {
    std::string f;
    for (int i = 0; i < levels; ++i) f += "#{?window_active,";
    f += inner;
    for (int i = 0; i < levels; ++i) f += ",z}";
    return f;
  };
  const std::string too_deep = "error: " + std::string(kFormatTooDeep);
  const struct {
    std::string format;
    std::string want;
  } cases[] = {
      {"#{" + std::string(200'000, '?') + ",a,b}", "b"},
      {"#{?" + std::string(200'000, '?') + ",a,b}", "b"},
      {"x#{?" + std::string(100'000, '{') + std::string(100'000, '}') + ",a,b}y", "xby"},
      {"#{?window_active,{" + std::string(100'000, '{') + "x" + std::string(100'000, '}') + "},b}",
       "{" + std::string(100'000, '{') + "x" + std::string(100'000, '}') + "}"},
      {nested(kFormatDepthLimit, "in"), "in"},
      {nested(kFormatDepthLimit + 1, "in"), too_deep},
      {nested(100'000, "in"), too_deep},
      {std::string(100'000, '#') + "{" + std::string(100'000, '{'), std::string(50'000, '#') + std::string(100'001, '{')},
  };
  for (const auto& k : cases) EXPECT_EQ(c.expand(k.format, 1), k.want) << k.format.substr(0, 40);
}

// A short format cannot multiply a long value without bound: past its
// limit the expansion fails instead of growing on.
TEST(ExpandFormat, OutputIsBounded) {
  Client c = two_windows();
  c.name = std::string(100'000, 'n');
  auto copies = [](int n, std::string_view piece) {
    std::string f;
    for (int i = 0; i < n; ++i) f += piece;
    return f;
  };
  const std::string too_long = "error: " + format_too_long_error(kFormatOutputLimit);
  const struct {
    std::string format;
    std::string want;
  } cases[] = {
      {copies(400, "#{session_name}"), too_long},
      {copies(42, "#{?window_active,#{session_name},}"), too_long},
      {copies(42, "#{session_name}") + "#{" + std::string(100'000, '?') + "}", too_long},
      {copies(40, "#{session_name}"), std::string(4'000'000, 'n')},
      {"x" + std::string(kFormatOutputLimit - 1, 'y'), "x" + std::string(kFormatOutputLimit - 1, 'y')},
      {std::string(kFormatOutputLimit, 'y') + "z", too_long},
  };
  for (const auto& k : cases) EXPECT_EQ(c.expand(k.format, 1), k.want) << k.format.substr(0, 40);
  FormatClient client = c.view();
  auto small = expand_format("#{session_name}", FormatContext{1, client, std::nullopt}, 99'999);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(), format_too_long_error(99'999));
  // The limit is told apart from other faults by its kind, which the lists
  // of windows and panes answer on for their whole reply.
  EXPECT_TRUE(small.error().is(mq::ErrorKind::TooLarge));
  auto choice = expand_format("#{?session_name,#{session_name},}", FormatContext{1, client, std::nullopt}, 99'999);
  ASSERT_FALSE(choice);
  EXPECT_TRUE(choice.error().is(mq::ErrorKind::TooLarge));
  std::string deep;
  for (int i = 0; i <= kFormatDepthLimit; ++i) deep = "#{?window_active," + deep + ",z}";
  auto nested = expand_format(deep, FormatContext{1, client, std::nullopt});
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().to_string(), kFormatTooDeep);
  EXPECT_FALSE(nested.error().is(mq::ErrorKind::TooLarge));
}

TEST(ExpandFormat, EVariableIsExpandedAsAFormat) {
  // E: of an option whose value holds no reference is its value; the value
  // is read as a format, so "##" in it would become "#".
  const Client c;
  EXPECT_EQ(c.expand("#{E:status-interval}", std::nullopt), "15");
  EXPECT_EQ(c.expand("#{E:status-left}x", std::nullopt), "x");
}

TEST(ExpandFormat, WindowVariables) {
  const Client c = two_windows();
  const struct {
    const char* format;
    std::optional<uint64_t> window;
    const char* want;
  } cases[] = {
      {"#{window_name}|#{pane_title}", 1, "a\\\\b|a\\b"},
      {"#{pane_current_command}", 1, "vim"},
      {"#{pane_current_command}|#{pane_current_path}|#{pane_dead}|#{pane_dead_status}", 3, "top|/srv|1|2"},
      {"#{pane_current_path}|#{pane_dead}|#{pane_dead_status}", 1, "|0|"},
      {"#{window_id} #{pane_id} #{window_index}", 3, "@3 %3 3"},
      {"#{window_flags}#{window_raw_flags}#{window_active}", 3, "0"},
      {"#{window_flags}#{window_raw_flags}#{window_active}", 1, "**1"},
      {"#{window_layout}|#{window_visible_layout}", 3, "c100,120x36,0,0,3|c100,120x36,0,0,3"},
      {"#{pane_width}x#{pane_height}", 3, "120x36"},
      // A window the client does not have: ids from the context, nothing
      // from the session record.
      {"#{window_id}|#{window_name}|#{window_width}|#{pane_dead}", 9, "@9|||"},
      // No window at all.
      {"#{window_id}|#{window_index}|#{window_name}|#{window_flags}", std::nullopt, "|||"},
      {"#{session_name} #{session_windows} #{session_id}", std::nullopt, "host 2 $0"},
      {"#{version} #{client_name} #{socket_path} #{pane_tty} #{history_limit}", std::nullopt,
       "3.4 marrowquill /tmp/marrowquill /dev/pts/0 20000"},
      {"#{client_control_mode}#{session_attached}#{pane_active}#{window_panes}", std::nullopt, "1111"},
      // The scroll region, saved cursor and tabs come with the pane state.
      {"#{pane_index}#{pane_in_mode}#{history_size}#{scroll_region_upper}#{alternate_saved_x}"
       "#{alternate_saved_y}#{window_zoomed_flag}|#{pane_key_mode}#{pane_tabs}",
       std::nullopt, "0000|"},
      // What WezTerm reads of every pane, each a number.
      {"#{session_id} #{window_id} #{pane_id} #{pane_index} #{pane_width} #{pane_height} #{pane_left} #{pane_top}", 3,
       "$0 @3 %3 0 120 36 0 0"},
      {"#{pane_right},#{pane_bottom} #{pane_at_left}#{pane_at_right}#{pane_at_top}#{pane_at_bottom} "
       "#{pane_last}#{pane_marked}#{pane_synchronized}#{pane_input_off}#{pane_pipe}|#{pane_mode}|",
       3, "119,35 1111 00000||"},
      {"#{window_last_flag}#{window_bigger}#{window_activity_flag}#{window_bell_flag}#{window_silence_flag}"
       "#{window_linked}#{window_marked_flag}#{session_grouped}#{session_many_attached}|#{session_alerts}|",
       3, "000000000||"},
      {"#{pane_start_command}", 1, "/usr/bin/vim -u NONE a.txt"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.expand(k.format, k.window), k.want) << k.format;
  EXPECT_EQ(c.expand("#{pid}", std::nullopt), std::to_string(getpid()));
}

TEST(ExpandFormat, CurrentCommandWords) {
  const struct {
    const char* command;
    const char* want;
  } cases[] = {
      {"", ""},
      {"  \t", ""},
      {"bash", "bash"},
      {"\xe2\x80\x83/bin/zsh\xc2\xa0-l", "zsh"},  // Unicode blanks separate words
      {"/usr/local/bin/ -x", ""},
      {"./run.sh a", "run.sh"},
  };
  for (const auto& k : cases) {
    Client c;
    c.windows[1] = session(1, "", k.command);
    EXPECT_EQ(c.expand("#{pane_current_command}", 1), k.want) << k.command;
  }
}

TEST(ExpandFormat, NoCurrentWindowAndNoWindowAreEqual) {
  Client c;
  EXPECT_EQ(c.expand("#{window_flags}|#{window_active}", std::nullopt), "*|1");
  c.windows[1] = session(1, "x", "sh");
  EXPECT_EQ(c.expand("#{window_flags}|#{window_active}", 1), "|0");
}

TEST(ExpandFormat, PaneState) {
  const Client c = two_windows();
  const char* format =
      "#{cursor_x},#{cursor_y},#{scroll_region_lower},#{alternate_on},#{cursor_flag},#{insert_flag},"
      "#{keypad_cursor_flag},#{keypad_flag},#{wrap_flag},#{mouse_standard_flag},#{mouse_button_flag},"
      "#{mouse_any_flag},#{mouse_utf8_flag},#{mouse_sgr_flag},#{bracket_paste_flag}";
  EXPECT_EQ(c.expand(format, 1), ",,,,,,,,,,,,,,");
  PaneState s;
  s.rows = 24;
  s.scroll_bottom = 23;
  s.cursor_x = 5;
  s.cursor_y = 7;
  s.active_screen = 1;
  s.cursor_visible = true;
  s.app_keypad = true;
  s.mouse_button_motion = true;
  s.bracketed_paste = true;
  // mouse_any_flag is any mouse mode, as in tmux.
  EXPECT_EQ(c.expand(format, 1, s), "5,7,23,1,1,0,0,1,0,0,1,1,0,0,1");
  const char* more = "#{scroll_region_upper},#{scroll_region_lower}|#{alternate_saved_x},#{alternate_saved_y}|"
                     "#{pane_tabs}|#{history_size}|#{origin_flag}#{mouse_all_flag}|#{pane_pid}";
  EXPECT_EQ(c.expand(more, 1, s), "0,23|4294967295,4294967295||0|00|0");
  s.scroll_top = 2;
  s.scroll_bottom = 9;
  s.alternate_saved = std::pair<uint16_t, uint16_t>{9, 4};
  s.tabs = "8,16";
  s.history_lines = 120;
  s.origin = true;
  s.mouse_any_motion = true;
  s.pid = 4242;
  EXPECT_EQ(c.expand(more, 1, s), "2,9|9,4|8,16|120|11|4242");
  EXPECT_EQ(c.expand("#{pane_pid}", 1), "");
  // The pane's title is the program's, the window's name the session's;
  // a program that set none leaves the pane the window's name.
  EXPECT_EQ(c.expand("#{window_name}|#{pane_title}", 1, s), "a\\\\b|a\\b");
  s.title = "vim\nx.txt";
  EXPECT_EQ(c.expand("#{window_name}|#{pane_title}", 1, s), "a\\\\b|vim\\012x.txt");
}

TEST(NeedsPaneState, Substrings) {
  EXPECT_TRUE(needs_pane_state("#{cursor_x}"));
  EXPECT_TRUE(needs_pane_state("alternate_on"));
  EXPECT_TRUE(needs_pane_state("#{?window_zoomed_flag,z,}"));
  EXPECT_TRUE(needs_pane_state("#{scroll_region_upper}"));
  EXPECT_TRUE(needs_pane_state("#{pane_tabs}"));
  EXPECT_TRUE(needs_pane_state("#{pane_title}"));
  EXPECT_TRUE(needs_pane_state("#{pane_pid}"));
  EXPECT_FALSE(needs_pane_state("#{window_id} #{pane_id} #{session_name}"));
  EXPECT_FALSE(needs_pane_state(""));
}

TEST(OptionValue, Table) {
  EXPECT_EQ(option_value("status"), "off");
  EXPECT_EQ(option_value("message-style"), "fg=black,bg=yellow");
  EXPECT_EQ(option_value("default-terminal"), "xterm-256color");
  EXPECT_EQ(option_value("status-left"), "");
  EXPECT_EQ(option_value("@user"), std::nullopt);
  EXPECT_EQ(option_value("mouse"), std::nullopt);
  EXPECT_EQ(digit_string(true), "1");
  EXPECT_EQ(digit_string(false), "0");
}

// The same formats through tmux's display-message for a single-pane window
// that tmux and the client describe alike: the window's name, size,
// command and ids match, as do the options named (status off in both).
TEST(ExpandFormat, MatchesTmux) {
  if (!mq::testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  mq::testing::TmuxServer tmux;
  ASSERT_TRUE(tmux.start("sleep 60", 80, 24));
  tmux.run("set -g status off");
  tmux.run("rename-window -t t 'a\\b'");
  // The pane's shell may not have become sleep yet.
  ASSERT_TRUE(tmux.await_display("#{pane_current_command}", "sleep"));
  const std::string window_size = tmux.run("display -p -t t '#{window_width} #{window_height}'");
  unsigned cols = 0, rows = 0;
  ASSERT_EQ(sscanf(window_size.c_str(), "%u %u", &cols, &rows), 2) << window_size;

  Client c;
  c.name = "t";
  c.windows[0] = session(0, "a\\b", "sleep 60", static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
  c.current = 0;
  const char* formats[] = {
      "##{session_name}",
      "# #a #",
      "#{}",
      "#{session_name}:#{window_index}",
      "#{window_name}",
      "#{?window_active, (active),}",
      "#{?pane_dead,dead,}",
      "#{?,x,y}",
      "#{?0,a,b}",
      "#{?window_active,#{?pane_dead,d,l},no}",
      "#{status}|#{T:status}|#{E:status-interval}|#{status-interval}",
      "#{pane_current_command}|#{window_flags}|#{window_raw_flags}|#{window_active}",
      "#{window_index}: #{window_name} (#{window_panes} panes) [#{window_width}x#{window_height}] "
      "[layout #{window_layout}] #{window_id}#{?window_active, (active),}",
      "#{pane_index}: [#{pane_width}x#{pane_height}] #{pane_id}#{?pane_active, (active),}",
      "#{session_windows} #{pane_in_mode} #{window_zoomed_flag} #{history_size} #{nope}",
      "#{session_id} #{pane_index} #{pane_width} #{pane_height} #{pane_left} #{pane_top} #{pane_right} #{pane_bottom}",
      "#{pane_at_left}#{pane_at_right}#{pane_at_top}#{pane_at_bottom}#{pane_last}#{pane_marked}#{pane_marked_set}"
      "#{pane_synchronized}#{pane_input_off}#{pane_pipe}|#{pane_mode}|#{window_last_flag}"
      "#{window_activity_flag}#{window_bell_flag}#{window_silence_flag}#{window_linked}#{window_marked_flag}",
      "#{session_grouped}#{session_many_attached}#{session_marked}|#{session_alerts}|",
  };
  for (const char* format : formats) {
    EXPECT_EQ(c.expand(format, 0), tmux.display(format)) << format;
  }
}

// The pane-state variables of our own terminal after the bytes that set
// cursor, screen and modes, against tmux's pane after the same bytes.
TEST(ExpandFormat, PaneStateMatchesTmux) {
  if (!mq::testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  const struct {
    std::string bytes;
    std::string cursor;  // where the cursor ends once every byte is read
  } cases[] = {
      {"\x1b[?1h\x1b=\x1b[4h\x1b[?1002h\x1b[?1006h\x1b[?2004h\x1b[?25l\x1b[?7l\x1b[5;9Hx", "9,4"},
      // The alternate screen entered with the cursor saved, a scroll region
      // and one tab stop of its own.
      {"line1\r\nline2\r\n\x1b[5;7Hpri\x1b[?1049h\x1b[3;4r\x1b[2;3Halt\x1b[3g\x1b[1;10H\x1bH\x1b[?1003h", "9,0"},
      {"\x1b[?1000h\x1b[?6h\x1b[2;3Hx", "3,1"},
  };
  // Not compared: tmux 3.3a has no bracket_paste_flag.
  const char* format =
      "#{cursor_x},#{cursor_y},#{alternate_on},#{cursor_flag},#{insert_flag},#{keypad_cursor_flag},"
      "#{keypad_flag},#{wrap_flag},#{mouse_standard_flag},#{mouse_button_flag},#{mouse_utf8_flag},"
      "#{mouse_sgr_flag},#{mouse_any_flag},#{mouse_all_flag},#{origin_flag}|#{scroll_region_upper},"
      "#{scroll_region_lower}|#{alternate_saved_x},#{alternate_saved_y}|#{pane_tabs}";
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::PrintToString(k.bytes));
    mq::testing::TmuxServer tmux;
    const std::string file = tmux.dir().file("modes");
    std::ofstream(file, std::ios::binary) << k.bytes;
    ASSERT_TRUE(tmux.start("stty raw -echo; cat " + mq::testing::quote(file) + "; sleep 60", 80, 24));
    ASSERT_TRUE(tmux.await_display("#{cursor_x},#{cursor_y}", k.cursor));
    const std::string theirs = tmux.display(format);

    mq::vt::Terminal term(80, 24);
    term.feed(k.bytes);
    Client c;
    c.windows[0] = session(0, "", "cat");
    EXPECT_EQ(c.expand(format, 0, mq::daemon::pane_state(term)), theirs);
  }
}

}  // namespace

// Painting a terminal's screen onto a client terminal and the modal's routing.
// The painted bytes are checked exactly, and by replaying them: into a fresh
// emulator and into a tmux pane, both of which must then show the source
// screen's text and styles cell for cell.
#include "daemon/session/modal.hpp"

// Designated initializers name only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "tests/daemon/support/styled_screen.hpp"
#include "tests/support/process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "daemon/session/snapshot.hpp"
#include "daemon/session/terminal.hpp"
#include "platform/async/channel.hpp"
#include "tests/support/ok.hpp"

namespace fs = std::filesystem;
using namespace mq::daemon;

namespace {

std::string blank_rows(int from, int to, int cols) {
  std::string s;
  for (int y = from; y <= to; ++y) s += "\x1b[" + std::to_string(y) + ";1H" + std::string(cols, ' ');
  return s;
}

std::string paint(mq::vt::Terminal& t, std::optional<TerminalModes> prev = std::nullopt, std::string_view tail = {}) {
  auto r = paint_decoded(t, prev, tail);
  EXPECT_OK(r);
  return r.ok() ? *r : std::string();
}

TEST(SgrColor, Sequences) {
  const struct {
    PaintStyle style;
    const char* want;
  } cases[] = {
      {{}, "\x1b[0m"},
      {{.bold = true, .fg = mq::vt::Rgb{255, 0, 0}}, "\x1b[0;1;38;2;255;0;0m"},
      {{.bold = true, .faint = true, .italic = true, .underline = true, .inverse = true, .strikethrough = true},
       "\x1b[0;1;2;3;4;7;9m"},
      {{.fg = mq::vt::Rgb{1, 2, 3}, .bg = mq::vt::Rgb{40, 50, 60}}, "\x1b[0;38;2;1;2;3;48;2;40;50;60m"},
      {{.bg = mq::vt::Rgb{0, 0, 0}}, "\x1b[0;48;2;0;0;0m"},
  };
  for (const auto& c : cases) {
    std::string out;
    sgr_color(c.style, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(DecModeSequence, OnlyChangedModesInFixedOrder) {
  TerminalModes paste_on{.bracketed_paste = true};
  TerminalModes sgr_mouse{.mouse_sgr = true};
  TerminalModes insert_on_keypad_on{.insert = false, .keypad = true};
  TerminalModes all{.alternate_screen = true, .insert = true, .cursor_keys = true, .keypad = true, .autowrap = true,
                    .mouse_normal = true, .mouse_button = true, .mouse_any = true, .mouse_utf8 = true,
                    .mouse_sgr = true, .bracketed_paste = true};
  TerminalModes more{.newline = true, .reverse_video = true, .mouse_x10 = true, .cursor_blink = true,
                     .reverse_wrap = true, .focus_events = true, .alternate_scroll = true, .mouse_urxvt = true,
                     .mouse_sgr_pixels = true, .grapheme_clusters = true, .cursor_style = 5};
  const struct {
    TerminalModes from, to;
    const char* want;
  } cases[] = {
      {{}, {}, ""},
      {{}, more, "\x1b[?5h\x1b[?9h\x1b[?12h\x1b[?45h\x1b[?1004h\x1b[?1007h\x1b[?1015h\x1b[?1016h\x1b[?2027h\x1b[20h\x1b[5 q"},
      {more, {}, "\x1b[?5l\x1b[?9l\x1b[?12l\x1b[?45l\x1b[?1004l\x1b[?1007l\x1b[?1015l\x1b[?1016l\x1b[?2027l\x1b[20l\x1b[0 q"},
      {{}, every_mode_changed({}),
       "\x1b[?1h\x1b[?7h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1005h\x1b[?1006h\x1b[?2004h\x1b[4h\x1b=\x1b[?5h\x1b[?9h"
       "\x1b[?12h\x1b[?45h\x1b[?1004h\x1b[?1007h\x1b[?1015h\x1b[?1016h\x1b[?2027h\x1b[20h\x1b[2 q"},
      {all, all, ""},
      {{}, {.alternate_screen = true}, ""},  // the screen switch is not a mode change here
      {paste_on, sgr_mouse, "\x1b[?1006h\x1b[?2004l"},
      {insert_on_keypad_on, {.insert = true}, "\x1b[4h\x1b>"},
      {{}, all,
       "\x1b[?1h\x1b[?7h\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1005h\x1b[?1006h\x1b[?2004h\x1b[4h\x1b="},
      {all, {},
       "\x1b[?1l\x1b[?7l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1005l\x1b[?1006l\x1b[?2004l\x1b[4l\x1b>"},
  };
  for (const auto& c : cases) {
    std::string out;
    dec_mode_sequence(c.from, c.to, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(TerminalProperty, ReadsModesAndScreen) {
  mq::vt::Terminal t(20, 5);
  TerminalModes fresh = terminal_property(t);
  EXPECT_FALSE(fresh.alternate_screen);
  EXPECT_TRUE(fresh.autowrap);
  EXPECT_FALSE(fresh.bracketed_paste);
  t.feed("\x1b[?1049h\x1b[4h\x1b[?1h\x1b=\x1b[?7l\x1b[?1000h\x1b[?1002h\x1b[?1003h\x1b[?1005h\x1b[?1006h\x1b[?2004h");
  EXPECT_EQ(terminal_property(t),
            (TerminalModes{.alternate_screen = true, .insert = true, .cursor_keys = true, .keypad = true,
                           .autowrap = false, .mouse_normal = true, .mouse_button = true, .mouse_any = true,
                           .mouse_utf8 = true, .mouse_sgr = true, .bracketed_paste = true}));
  t.feed("\x1b[20h\x1b[?5;9;45;1004;1007;1015;1016;2027h\x1b[3 q");
  EXPECT_EQ(terminal_property(t),
            (TerminalModes{.alternate_screen = true, .insert = true, .cursor_keys = true, .keypad = true,
                           .autowrap = false, .mouse_normal = true, .mouse_button = true, .mouse_any = true,
                           .mouse_utf8 = true, .mouse_sgr = true, .bracketed_paste = true, .newline = true,
                           .reverse_video = true, .mouse_x10 = true, .cursor_blink = true, .reverse_wrap = true,
                           .focus_events = true, .alternate_scroll = true, .mouse_urxvt = true,
                           .mouse_sgr_pixels = true, .grapheme_clusters = true, .cursor_style = 3}));
}

const std::string kNeutral = "\x1b[?6l\x1b[?69l\x1b[r\x1b[4l\x1b(B\x1b)B\x1b*B\x1b+B\x0f";

// The screen is painted over, never cleared: a clear would push it into the
// client's scrollback.
TEST(PaintTerminal, BlankScreenWithEqualModesIsExact) {
  mq::vt::Terminal t(80, 24);
  const TerminalModes same = terminal_property(t);
  const std::string rows = "\x1b[1;1H\x1b[0m" + std::string(80, ' ') + blank_rows(2, 24, 80) + "\x1b[0m";
  EXPECT_EQ(paint(t, same), "\x18\x1b[?25l\x1b[0m" + kNeutral + rows + "\x1b[1;1H\x1b[?25h");
  // Without previous modes neither screen, modes nor layout are touched.
  mq::vt::Terminal u(80, 24);
  EXPECT_EQ(paint(u), "\x18\x1b[?25l\x1b[0m" + rows + "\x1b[1;1H\x1b[?25h");
}

TEST(PaintTerminal, ScreenSwitchModesCursorAndTail) {
  mq::vt::Terminal t(10, 3);
  t.feed("\x1b[?1049h\x1b[?2004h\x1b[2;4H\x1b[?25l");
  const TerminalModes primary{.autowrap = true};
  const std::string out = paint(t, primary, "\x1b[3");
  const std::string rows = "\x1b[1;1H\x1b[0m" + std::string(10, ' ') + blank_rows(2, 3, 10) + "\x1b[0m";
  // The primary screen first, then the switch with the primary's saved
  // cursor in place for 1049 to save, then the alternate screen.
  const std::string want = "\x18\x1b[?25l\x1b[0m" + kNeutral + rows + "\x1b[1;1H\x1b[0m" + "\x1b[?1049h\x1b[0m" +
                           kNeutral + rows + "\x1b[?2004h" + "\x1b[2;4H" +
                           "\x1b[3";  // hidden cursor: not shown again; tail last
  EXPECT_EQ(out, want);

  // Back to the primary screen from modes recorded on the alternate one.
  mq::vt::Terminal p(10, 3);
  TerminalModes alt = terminal_property(p);
  alt.alternate_screen = true;
  EXPECT_EQ(paint(p, alt).substr(0, 9), "\x18\x1b[?1049l");
}

TEST(PaintRows, StylesCarryAcrossCellsAndRows) {
  mq::vt::Terminal t(4, 3);
  // Row 1: red bold "ab" then default "cd"; row 2 starts red and stays red;
  // row 3 is default after a row that ended coloured.
  t.feed("\x1b[1;38;2;255;0;0mab\x1b[0mcd\r\n\x1b[38;2;255;0;0mwxyz\x1b[0m\r\nu\x1b[1;1H");
  auto painter = new_painter();
  ASSERT_OK(painter);
  std::string out;
  auto cur = paint_rows(*painter, t, false, out);
  ASSERT_OK(cur);
  EXPECT_EQ(*cur, (PaintedCursor{0, 0, true}));
  const std::string red = "\x1b[0;38;2;255;0;0m";
  EXPECT_EQ(out, std::string("\x1b[1;1H\x1b[0m") + "\x1b[0;1;38;2;255;0;0mab\x1b[0mcd" + "\x1b[2;1H" + red +
                     "wxyz" + "\x1b[3;1H\x1b[0mu   " + "\x1b[0m");

  // Nothing changed: no row, just the closing reset.
  out.clear();
  ASSERT_OK(paint_rows(*painter, t, false, out));
  EXPECT_EQ(out, "\x1b[0m");

  // One row changed: only that row, starting from the default style.
  t.feed("\x1b[2;1H\x1b[0mQ\x1b[1;1H");
  out.clear();
  ASSERT_OK(paint_rows(*painter, t, false, out));
  EXPECT_EQ(out, "\x1b[2;1H\x1b[0mQ" + red + "xyz\x1b[0m");
}

TEST(PaintRows, PaletteColoursInverseAndWideCells) {
  mq::vt::Terminal t(6, 2);
  // Palette red foreground resolves through the palette; inverse stays a flag
  // (the client applies it), any underline kind is an underline, wide
  // characters are painted once.
  t.feed("\x1b[31;7mA\x1b[0m\xe4\xb8\xad\x1b[44;4:3m \x1b[0m");
  const mq::vt::Rgb red = t.state().palette.current[1];
  const mq::vt::Rgb blue = t.state().palette.current[4];
  auto painter = new_painter();
  ASSERT_OK(painter);
  std::string out;
  ASSERT_OK(paint_rows(*painter, t, true, out));
  const std::string want = fmt::format(
      "\x1b[1;1H\x1b[0m\x1b[0;7;38;2;{};{};{}mA\x1b[0m\xe4\xb8\xad\x1b[0;4;48;2;{};{};{}m \x1b[0m  "
      "\x1b[2;1H      \x1b[0m",
      red.r, red.g, red.b, blue.r, blue.g, blue.b);
  EXPECT_EQ(out, want);
}

// A real snapshot of a fresh 20x4 terminal after `input`; "bad" stands
// for bytes that do not decode.
SharedBytes snap(std::string_view input) {
  if (input == "bad") return std::make_shared<const std::vector<uint8_t>>(input.begin(), input.end());
  mq::vt::Terminal t(20, 4);
  t.feed(input);
  auto bytes = encode_snapshot(t);
  EXPECT_OK(bytes);
  return std::make_shared<const std::vector<uint8_t>>(bytes.ok() ? std::move(*bytes) : std::vector<uint8_t>{});
}

TEST(ModalRouting, RepaintPaintsOnceThenPassesThrough) {
  Modal m = Modal::repaint();
  // Output before the snapshot goes straight through.
  EXPECT_EQ(pass_output(m, "early"), "early");
  EXPECT_TRUE(m.is_repaint());
  auto painted = paint_snapshot(m, snap("hi"), "\x1b]0;");
  ASSERT_TRUE(painted);
  EXPECT_EQ(painted->front(), '\x18');
  EXPECT_NE(painted->find("hi"), std::string::npos);
  EXPECT_EQ(painted->substr(painted->size() - 4), "\x1b]0;");
  EXPECT_TRUE(m.is_passthrough());
  // A snapshot in passthrough is dropped.
  EXPECT_FALSE(paint_snapshot(m, snap("again"), ""));
  EXPECT_EQ(pass_output(m, "x"), "x");
}

TEST(ModalRouting, UndecodableSnapshotPaintsNothingAndEndsRepaint) {
  Modal m = Modal::repaint(TerminalModes{});
  EXPECT_FALSE(paint_snapshot(m, snap("bad"), ""));
  EXPECT_TRUE(m.is_passthrough());
  auto r = paint_terminal(std::span<const uint8_t>(*snap("bad")), std::nullopt, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "snapshot decode");
}

TEST(ModalRouting, RepaintWithRecordedModesSwitchesThem) {
  Modal m = Modal::repaint(TerminalModes{.alternate_screen = true, .autowrap = true, .bracketed_paste = true});
  auto painted = paint_snapshot(m, snap("x"), "");
  ASSERT_TRUE(painted);
  EXPECT_EQ(painted->substr(0, 9), "\x18\x1b[?1049l");
  EXPECT_NE(painted->find("\x1b[0m\x1b[?2004l\x1b[1;2H\x1b[?25h"), std::string::npos);
}

TEST(ModalRouting, OverlayTakesOutputAndSnapshotsUntilItsThreadEnds) {
  auto [tx, rx] = mq::async::unbounded<OverlayMsg>();
  Modal m = Modal::overlay(tx);
  EXPECT_FALSE(pass_output(m, "abc"));
  auto s = snap("shared");
  EXPECT_FALSE(paint_snapshot(m, s, ""));
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<FeedOutput>(*first.value));
  EXPECT_EQ(*std::get<FeedOutput>(*first.value).chunk, "abc");
  auto second = rx.try_recv();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<LoadSnapshot>(*second.value));
  EXPECT_EQ(std::get<LoadSnapshot>(*second.value).snapshot.get(), s.get());  // shared, not copied

  // The overlay thread is gone: a snapshot is dropped and the modal stays;
  // the next chunk comes back and the modal passes through from then on.
  { auto gone = std::move(rx); }
  EXPECT_FALSE(paint_snapshot(m, snap("late"), ""));
  EXPECT_TRUE(m.is_overlay());
  EXPECT_EQ(pass_output(m, "back"), "back");
  EXPECT_TRUE(m.is_passthrough());
  EXPECT_EQ(pass_output(m, "more"), "more");
}

TEST(ModalRouting, SettingTheStateDropsTheOverlaySender) {
  auto [tx, rx] = mq::async::unbounded<OverlayMsg>();
  Modal m = Modal::overlay(std::move(tx));
  m.set(Modal::Repaint{});
  EXPECT_TRUE(rx.is_closed());
}

// ---- Replaying painted screens ------------------------------------------------

// One cell as a client would show it: text ("" reads as a space) and style.
struct Shown {
  std::string text;
  PaintStyle style;
  bool operator==(const Shown&) const = default;
};

std::vector<std::vector<Shown>> shown(mq::vt::Terminal& t) {
  mq::vt::RenderState rs;
  EXPECT_EQ(rs.update(t), 0);
  const auto& palette = t.state().palette;
  auto color = [&](const mq::vt::Color& c) -> std::optional<mq::vt::Rgb> {
    if (c.kind == mq::vt::Color::kNone) return std::nullopt;
    return mq::vt::resolve_color(c, palette, {});
  };
  std::vector<std::vector<Shown>> grid;
  for (const auto& row : rs.all_rows()) {
    auto& out = grid.emplace_back();
    for (uint16_t x = 0; x < row.cells().size(); ++x) {
      const auto& c = row.cell(x);
      if (c.width >= mq::vt::cell::kSpacerTail) continue;
      Shown s;
      s.text = row.text(x).empty() ? " " : std::string(row.text(x));
      s.style = {c.style.has(mq::vt::Style::kBold),     c.style.has(mq::vt::Style::kFaint),
                 c.style.has(mq::vt::Style::kItalic),   c.style.underline() != 0,
                 c.style.has(mq::vt::Style::kInverse),  c.style.has(mq::vt::Style::kStrikethrough),
                 color(c.style.fg),                     color(c.style.bg)};
      out.push_back(std::move(s));
    }
  }
  return grid;
}

// The first differing cell, or "" when the grids agree.
std::string first_difference(const std::vector<std::vector<Shown>>& a, const std::vector<std::vector<Shown>>& b) {
  if (a.size() != b.size()) return "row counts differ";
  for (size_t y = 0; y < a.size(); ++y) {
    if (a[y].size() != b[y].size()) return fmt::format("row {} has {} cells against {}", y, a[y].size(), b[y].size());
    for (size_t x = 0; x < a[y].size(); ++x) {
      if (!(a[y][x] == b[y][x])) {
        std::string sa, sb;
        sgr_color(a[y][x].style, sa);
        sgr_color(b[y][x].style, sb);
        return fmt::format("row {} cell {}: '{}' {} against '{}' {}", y, x, a[y][x].text, sa.substr(1),
                           b[y][x].text, sb.substr(1));
      }
    }
  }
  return "";
}



using mq::testing::quote;
using mq::testing::read_file;
using mq::testing::shell;

// The styled text tmux shows after a pane of cols x rows has printed `file`
// (`capture-pane -p -e`), on a server of its own.
std::string tmux_capture(const fs::path& file, int cols, int rows) {
  mq::testing::TempDir dir("mq-paint-tmux");
  std::ofstream(dir.file("conf")) << "set -g status off\n";
  const std::string tmux = "timeout 10 tmux -S " + quote(dir.file("sock")) + " -f " + quote(dir.file("conf"));
  const std::string inner = "cat " + quote(file.string()) + "; tmux wait-for -S shown; sleep 30";
  int st = -1;
  std::string out;
  shell(tmux + " new-session -d -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " " + quote(inner), &st);
  if (st != 0) {
    out = "<tmux failed to start>";
  } else {
    shell(tmux + " wait-for shown", &st);
    out = st == 0 ? shell(tmux + " capture-pane -p -e") : "<tmux timed out>";
  }
  shell(tmux + " kill-server 2>/dev/null");
  return out;
}

fs::path fixtures() {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  return fs::path(src ? src : ".") / "tests/vt/fixtures";
}

class PaintedFixture : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const fs::path file = fixtures() / (std::string(GetParam()) + ".bin");
    ASSERT_TRUE(fs::exists(file)) << file;
    source_.feed(read_file(file));
    painted_ = paint(source_);
    ASSERT_FALSE(painted_.empty());
  }
  mq::vt::Terminal source_{80, 24};
  std::string painted_;
};

TEST_P(PaintedFixture, FreshEmulatorShowsTheSourceScreen) {
  mq::vt::Terminal replay(80, 24);
  replay.feed("some old text\r\n\x1b[1;31mand a style");
  replay.feed(painted_);
  EXPECT_EQ(first_difference(shown(source_), shown(replay)), "");
}

TEST_P(PaintedFixture, SnapshotPaintsLikeItsTerminal) {
  auto bytes = encode_snapshot(source_);
  ASSERT_OK(bytes);
  auto painted = paint_terminal(*bytes, std::nullopt, "");
  ASSERT_OK(painted);
  EXPECT_EQ(*painted, painted_);
}

TEST_P(PaintedFixture, TmuxShowsTheSourceScreen) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  std::string tmpl = (fs::temp_directory_path() / "mq-paint-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, painted_.data(), painted_.size()), static_cast<ssize_t>(painted_.size()));
  close(fd);
  std::string capture = tmux_capture(tmpl, 80, 24);
  unlink(tmpl.c_str());
  ASSERT_NE(capture.front(), '<') << capture;
  // tmux's rows, styles included, rebuilt in an emulator of the same size.
  std::string rebuilt;
  for (char c : capture) rebuilt += c == '\n' ? std::string("\x1b[0m\r\n") : std::string(1, c);
  if (rebuilt.size() >= 6) rebuilt.resize(rebuilt.size() - 6);  // no scroll after the last row
  mq::vt::Terminal replay(80, 24);
  replay.feed(rebuilt);
  EXPECT_EQ(first_difference(shown(source_), shown(replay)), "");
}

// ---- The state a repaint carries -----------------------------------------------

// What tmux shows after each of `inputs` (bytes, cols, rows), each in a pane
// of its own on one server with output processing off: the styled rows
// (`capture-pane -p -e`, from the top of the history with `history`), then
// the cursor.
std::vector<std::string> tmux_shows(const std::vector<std::tuple<std::string, int, int>>& inputs,
                                    bool history = false) {
  mq::testing::TempDir dir("mq-paint-tmux");
  std::ofstream(dir.file("conf")) << "set -g status off\n";
  const std::string tmux = "timeout 60 tmux -S " + quote(dir.file("sock")) + " -f " + quote(dir.file("conf"));
  std::string start, wait;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string in = dir.file(fmt::format("in{}", i));
    std::ofstream(in, std::ios::binary) << std::get<0>(inputs[i]);
    const std::string inner = fmt::format("stty -opost; cat {}; tmux wait-for -S shown{}; sleep 120", quote(in), i);
    const std::string then = i == 0 ? " " : " \\; ";
    start += fmt::format("{}new-session -d -s c{} -x {} -y {} {}", then, i, std::get<1>(inputs[i]),
                         std::get<2>(inputs[i]), quote(inner));
    wait += fmt::format("{}wait-for shown{}", then, i);
  }
  std::vector<std::string> out(inputs.size(), "<tmux failed>");
  int st = -1;
  shell(tmux + start, &st);
  if (st == 0) shell(tmux + wait, &st);
  for (size_t i = 0; st == 0 && i < inputs.size(); ++i)
    out[i] = shell(tmux + fmt::format(" capture-pane -p -e {}-t c{} \\; display -p -t c{} '#{{cursor_x}},#{{cursor_y}}'",
                                      history ? "-S - " : "", i, i));
  shell(tmux + " kill-server 2>/dev/null");
  return out;
}

// A stream cut in two. One pane shows the whole stream; the other, a
// terminal that another session left in other modes, with other text on
// both screens, shows the repaint of an emulator that took the first part,
// then the rest: both must look the same, styles and cursor included.
struct CutStream {
  std::string name;
  std::string before;
  std::string after;
  int cols = 20;
  int rows = 8;
};

const char kOtherSession[] =
    "old primary text\x1b[2;4r\x1b[?6h\x1b[4h\x1b(0\x1b)0\x0e\x1b[?1h\x1b[?2004h\x1b[?1049hold alternate text";

void expect_cut_streams_match(const std::vector<CutStream>& cases) {
  std::vector<std::tuple<std::string, int, int>> inputs;
  for (const auto& c : cases) {
    mq::vt::Terminal session(uint16_t(c.cols), uint16_t(c.rows));
    ASSERT_EQ(session.set_capture_limit(4096), 0);
    session.feed(c.before);
    mq::vt::Terminal other(uint16_t(c.cols), uint16_t(c.rows));
    other.feed(kOtherSession);
    auto painted = paint_decoded(session, terminal_property(other), pending_input(session));
    ASSERT_OK(painted) << c.name;
    inputs.emplace_back(c.before + c.after, c.cols, c.rows);
    inputs.emplace_back(kOtherSession + *painted + c.after, c.cols, c.rows);
  }
  const std::vector<std::string> shows = tmux_shows(inputs);
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(mq::testing::as_seen(shows[2 * i + 1], cases[i].cols), mq::testing::as_seen(shows[2 * i], cases[i].cols)) << cases[i].name;
}

TEST(PaintState, TheTerminalTakesTheStateLaterOutputReliesOn) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  std::string lines;
  for (int i = 1; i <= 12; ++i) lines += fmt::format("line {}\r\n", i);
  expect_cut_streams_match({
      {"scroll region", "top\r\n\x1b[2;7r\x1b[7;1H", lines},
      {"scroll region and origin mode", "\x1b[3;6r\x1b[?6h", "\x1b[1;1Htext\x1b[9;1Hlow"},
      {"tab stops", "\x1b[3g\x1b[5G\x1bH\x1b[13G\x1bH\r", "a\tb\tc"},
      {"tab stops cleared", "\x1b[3g", "a\tb"},
      {"DEC graphics in G0", "\x1b(0", "lqqk"},
      {"G1 shifted in", "\x1b)0\x0e", "lqk\x0fx"},
      {"insert mode", "abcdef\r\x1b[4h", "XY"},
      {"autowrap off", "\x1b[?7l", "0123456789abcdefghijklmn"},
      {"a cursor waiting to wrap", std::string(19, 'x') + "+", "b"},
      {"waiting to wrap after a wide character", std::string(18, 'x') + "\xe4\xb8\xad", "b"},
      {"waiting to wrap in an inverse cell", std::string(19, 'x') + "\x1b[7m+\x1b[0m", "b"},
      {"saved cursor", "\x1b[5;7H\x1b[1;31m\x1b" "7\x1b[H\x1b[0m", "\x1b" "8red"},
      {"saved cursor with origin mode", "\x1b[3;6r\x1b[?6h\x1b[2;3H\x1b" "7\x1b[?6l\x1b[H", "\x1b" "8x\x1b[1;1Hy"},
      {"saved character sets", "\x1b(0\x1b" "7\x1b(B", "q\x1b" "8q"},
      {"pen", "\x1b[1;4;38;5;202m", "styled"},
      {"alternate screen over the primary", "primary\r\n\x1b[?1049h\x1b[Halt", "\x1b[?1049lback"},
      {"alternate screen through 1047", "primary\x1b[?1047h\x1b[Halt", "\x1b[?1047lback"},
      {"cursor saved by 1049", "\x1b[3;4Hp\x1b[?1049h\x1b[Halt", "\x1b[?1049lq"},
      {"a sequence cut in two", "ab\x1b[3", "1mred"},
  });
}

// A repaint over the screen it shows already (after an upgrade, a resync, a
// prompt) changes nothing, the terminal's scrollback included: tmux moves a
// screen that is cleared whole into its history.
TEST(PaintState, ARepaintLeavesTheScrollbackAlone) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  std::string lines;
  for (int i = 1; i <= 30; ++i) lines += fmt::format("line {}\r\n", i);
  const std::string streams[] = {lines + "$ ", lines + "\x1b[?1049h\x1b[Hfull screen", "\x1b[3;5Hshort"};
  std::vector<std::tuple<std::string, int, int>> inputs;
  for (const std::string& stream : streams) {
    mq::vt::Terminal session(20, 8);
    session.feed(stream);
    auto painted = paint_decoded(session, terminal_property(session), "");
    ASSERT_OK(painted);
    inputs.emplace_back(stream, 20, 8);
    inputs.emplace_back(stream + *painted, 20, 8);
  }
  const std::vector<std::string> shows = tmux_shows(inputs, true);
  for (size_t i = 0; i < std::size(streams); ++i)
    EXPECT_EQ(mq::testing::as_seen(shows[2 * i + 1], 20), mq::testing::as_seen(shows[2 * i], 20)) << streams[i];
}

TEST(PaintState, RecordedProgramsCutAnywhereShowTheSameScreen) {
  if (shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
  std::vector<CutStream> cases;
  for (const char* name : {"vi_scroll", "less_file", "man_page", "top_batch", "shell_prompt"}) {
    const std::string bytes = read_file(fixtures() / (std::string(name) + ".bin"));
    ASSERT_FALSE(bytes.empty()) << name;
    for (size_t part : {3, 2}) {
      const size_t cut = bytes.size() / part;
      cases.push_back({fmt::format("{} cut at {}", name, cut), bytes.substr(0, cut), bytes.substr(cut), 80, 24});
    }
    const size_t late = bytes.size() * 5 / 6;
    cases.push_back({fmt::format("{} cut at {}", name, late), bytes.substr(0, late), bytes.substr(late), 80, 24});
  }
  expect_cut_streams_match(cases);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PaintedFixture,
                         testing::Values("ls_color", "git_graph", "top_batch", "shell_prompt", "vi_scroll",
                                         "less_file", "man_page", "cjk_emoji"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

// The prompt box and the overlay thread. The thread's frames are replayed
// into a fresh emulator: after every frame it must show the session's screen
// with the box drawn over it.
#include "daemon/session/overlay.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/session/snapshot.hpp"
#include "platform/async/channel.hpp"
#include "tests/support/ok.hpp"

using namespace mq::daemon;
using namespace std::chrono_literals;

namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string box(uint16_t cols, uint16_t rows, std::string_view title, const std::vector<std::string>& lines,
                std::string_view sgr = "0;30;43") {
  std::string out;
  draw_box(cols, rows, title, lines, sgr, out);
  return out;
}

const std::string kJoin1 = "Session ann (a1) wants to join session bob (b2c3d)'s sandbox.";  // 61
const std::string kJoin3 = "Allow?  y = yes   n = no   (1 more waiting)";                      // 43
const std::vector<std::string> kJoin = {kJoin1, "", kJoin3};

TEST(DrawBox, JoinPromptOn80x24) {
  const std::string want = "\x1b[0;30;43m" "\x1b[10;8H┌─marrowquill" + repeat("─", 51) + "┐" + "\x1b[11;8H│ " +
                           kJoin1 + " │" + "\x1b[12;8H│ " + std::string(61, ' ') + " │" + "\x1b[13;8H│ " + kJoin3 +
                           std::string(18, ' ') + " │" + "\x1b[14;8H└" + repeat("─", 63) + "┘" + "\x1b[0m";
  EXPECT_EQ(box(80, 24, "marrowquill", kJoin), want);
}

TEST(DrawBox, JoinPromptWrapsOn40x10) {
  auto row = [](int y, std::string_view text) {
    return "\x1b[" + std::to_string(y) + ";2H│ " + std::string(text) + std::string(34 - text.size(), ' ') + " │";
  };
  const std::string want = "\x1b[0;30;43m\x1b[2;2H┌─marrowquill" + repeat("─", 24) + "┐" +
                           row(3, "Session ann (a1) wants to join") + row(4, "session bob (b2c3d)'s sandbox.") +
                           row(5, "") + row(6, "Allow? y = yes n = no (1 more") + row(7, "waiting)") +
                           "\x1b[8;2H└" + repeat("─", 36) + "┘\x1b[0m";
  EXPECT_EQ(box(40, 10, "marrowquill", kJoin), want);
}

// Small terminals: 14 columns give a text width of 8.
TEST(DrawBox, GeometryAndWrapping) {
  auto body = [](int y, std::string_view text) {
    return "\x1b[" + std::to_string(y) + ";2H│ " + std::string(text) + std::string(8 - text.size(), ' ') + " │";
  };
  const std::string top8 = "┌─T" + repeat("─", 8) + "┐";
  const std::string bottom8 = "└" + repeat("─", 10) + "┘";
  const struct {
    const char* what;
    uint16_t cols, rows;
    std::string title;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"too narrow", 7, 24, "T", {"x"}, ""},
      {"too short", 80, 2, "T", {"x"}, ""},
      {"no lines: borders only, at the middle", 30, 10, "T", {},
       "\x1b[0;30;43m\x1b[5;2H┌─T" + repeat("─", 24) + "┐\x1b[6;2H└" + repeat("─", 26) + "┘\x1b[0m"},
      {"a long title is cut and still ends in a rule", 14, 5, "marrowquill", {},
       "\x1b[0;30;43m\x1b[2;2H┌─marrowqu─┐\x1b[3;2H" + bottom8 + "\x1b[0m"},
      {"exactly W characters stay unchanged", 14, 5, "T", {"a  b  cd"},
       "\x1b[0;30;43m\x1b[2;2H" + top8 + body(3, "a  b  cd") + "\x1b[4;2H" + bottom8 + "\x1b[0m"},
      {"W + 1 characters wrap and collapse spaces", 14, 5, "T", {"a  b  cde"},
       "\x1b[0;30;43m\x1b[2;2H" + top8 + body(3, "a b cde") + "\x1b[4;2H" + bottom8 + "\x1b[0m"},
      {"a long word is cut, the rest takes the next words", 14, 7, "T", {"abcdefghijklmnopq xy z"},
       "\x1b[0;30;43m\x1b[2;2H" + top8 + body(3, "abcdefgh") + body(4, "ijklmnop") + body(5, "q xy z") +
           "\x1b[6;2H" + bottom8 + "\x1b[0m"},
      {"a line of spaces only longer than W is one empty row", 14, 5, "T", {"          "},
       "\x1b[0;30;43m\x1b[2;2H" + top8 + body(3, "") + "\x1b[4;2H" + bottom8 + "\x1b[0m"},
      {"six rows show at most four body rows", 14, 6, "T", {"1", "2", "3", "4", "5", "6"},
       "\x1b[0;30;43m\x1b[1;2H" + top8 + body(2, "1") + body(3, "2") + body(4, "3") + body(5, "4") + "\x1b[6;2H" +
           bottom8 + "\x1b[0m"},
      {"control characters of title and lines are neutralised", 14, 5, "\x1b]0;x\x07", {"\x1b[2J\x7f\xc2\x9b!"},
       "\x1b[0;30;43m\x1b[2;2H┌─\xef\xbf\xbd]0;x\xef\xbf\xbd" + repeat("─", 3) + "┐\x1b[3;2H│ "
       "\xef\xbf\xbd[2J\xef\xbf\xbd\xef\xbf\xbd!  │\x1b[4;2H" + bottom8 + "\x1b[0m"},
      {"bytes that are not UTF-8 are neutralised", 14, 5, "T", {"a\xff" "b"},
       "\x1b[0;30;43m\x1b[2;2H" + top8 + "\x1b[3;2H│ a\xef\xbf\xbd" "b      │\x1b[4;2H" + bottom8 + "\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(box(c.cols, c.rows, c.title, c.lines), c.want) << c.what;
}

// ---- The overlay thread ---------------------------------------------------

// A real snapshot of a fresh 40x12 terminal after `input`; "bad" stands
// for bytes that do not decode.
SharedBytes snap(std::string_view input) {
  if (input == "bad") return std::make_shared<const std::vector<uint8_t>>(input.begin(), input.end());
  mq::vt::Terminal t(40, 12);
  t.feed(input);
  auto bytes = encode_snapshot(t);
  EXPECT_OK(bytes);
  return std::make_shared<const std::vector<uint8_t>>(bytes.ok() ? std::move(*bytes) : std::vector<uint8_t>{});
}

// An overlay whose frames land in a queue; `alive` expires when the thread
// has ended and dropped its sink.
struct Running {
  OverlayHandle handle;
  mq::async::Receiver<std::string> frames;
  std::weak_ptr<void> alive;
  std::shared_ptr<bool> refuse = std::make_shared<bool>(false);

  // `alive` expires as the sink is dropped; `lingering` is how long dropping
  // it takes after that, which lets what the overlay drops after its sink
  // show.
  static Running start(std::vector<std::string> lines, std::string sgr = "0;30;43",
                       std::chrono::milliseconds lingering = 0ms) {
    auto [tx, rx] = mq::async::unbounded<std::string>();
    struct Token {
      std::shared_ptr<int> alive = std::make_shared<int>(0);
      std::chrono::milliseconds lingering;
      ~Token() {
        alive.reset();
        std::this_thread::sleep_for(lingering);
      }
    };
    auto token = std::make_shared<Token>();
    token->lingering = lingering;
    std::weak_ptr<void> alive = token->alive;
    auto refuse = std::make_shared<bool>(false);
    auto started = start_overlay(
        [tx = tx, token = std::move(token), refuse](std::string frame) {
          if (*refuse) return false;
          return tx.send(std::move(frame)).ok();
        },
        "marrowquill", std::move(lines), std::move(sgr));
    EXPECT_OK(started);
    return Running{std::move(*started), std::move(rx), alive, refuse};
  }

  void send(OverlayMsg m) { ASSERT_OK(handle.sender.send(std::move(m))); }
  std::optional<std::string> frame(std::chrono::milliseconds wait = 5s) {
    auto got = frames.recv_blocking_for(wait);
    return std::move(got.value);
  }
  bool ended() {
    for (int i = 0; i < 500 && !alive.expired(); ++i) std::this_thread::sleep_for(10ms);
    return alive.expired();
  }
};

FeedOutput feed(std::string s) { return FeedOutput{std::make_shared<const std::string>(std::move(s))}; }

// Screen text without trailing spaces: painted rows are written out in full.
std::string trimmed(const std::string& text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    line.erase(line.find_last_not_of(' ') + 1);
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

// What the client's terminal shows after `frames`, compared with the session's
// screen (`session` fed into a 40x12 terminal) with the box on top.
void expect_screen(const std::vector<std::string>& frames, const std::string& session,
                   const std::vector<std::string>& lines, uint16_t cols = 40, uint16_t rows = 12) {
  mq::vt::Terminal client(cols, rows), want(40, 12);
  for (const auto& f : frames) client.feed(f);
  want.feed(session);
  if (cols != 40 || rows != 12) want.resize(cols, rows);
  want.feed(box(cols, rows, "marrowquill", lines));
  EXPECT_EQ(trimmed(client.plain_text()), trimmed(want.plain_text()));
}

TEST(OverlayThread, PaintsNothingBeforeTheFirstSnapshot) {
  Running o = Running::start({"hello there"});
  o.send(feed("dropped"));
  o.send(ResizeTerminal{30, 8});
  o.send(ShowPrompt{{"changed"}, "0;30;46"});
  EXPECT_FALSE(o.frame(150ms));
  EXPECT_FALSE(overlay_state(o.handle));

  o.send(LoadSnapshot{snap("\x1b[?2004hsession text")});
  auto first = o.frame();
  ASSERT_TRUE(first);
  // The first frame paints over the screen, from a neutral layout, with no
  // clear that would push the screen into the terminal's scrollback.
  EXPECT_TRUE(first->starts_with("\x18\x1b[?25l\x1b[0m\x1b[?6l\x1b[?69l\x1b[r\x1b[4l\x1b(B\x1b)B\x1b*B\x1b+B\x0f"
                                 "\x1b[1;1H"))
      << *first;
  EXPECT_EQ(first->find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(first->substr(first->size() - box(40, 12, "marrowquill", {"changed"}, "0;30;46").size()),
            box(40, 12, "marrowquill", {"changed"}, "0;30;46"));
  EXPECT_EQ(first->find("dropped"), std::string::npos);
  EXPECT_EQ(first->find("\x1b[?25h"), std::string::npos);
  auto modes = overlay_state(o.handle);
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->bracketed_paste);
}

TEST(OverlayThread, FramesFollowTheSessionAndThePrompt) {
  Running o = Running::start(kJoin);
  std::vector<std::string> frames;
  std::string session = "first line";
  o.send(LoadSnapshot{snap(session)});
  auto f = o.frame();
  ASSERT_TRUE(f);
  frames.push_back(*f);
  expect_screen(frames, session, kJoin);

  // Output: only changed rows, no clear; two chunks sent together form one batch.
  o.send(feed("\r\nsecond"));
  o.send(feed(" line"));
  session += "\r\nsecond line";
  f = o.frame();
  ASSERT_TRUE(f);
  EXPECT_NE(f->front(), '\x18');
  EXPECT_EQ(f->find("\x1b[2J"), std::string::npos);
  EXPECT_NE(f->find("second line"), std::string::npos);
  // Rows 1 and 2 (the cursor left one, the text went to the other); no other.
  EXPECT_NE(f->find("\x1b[2;1H"), std::string::npos);
  EXPECT_EQ(f->find("\x1b[3;1H"), std::string::npos);
  frames.push_back(*f);
  expect_screen(frames, session, kJoin);
  EXPECT_FALSE(o.frame(100ms));

  // A prompt change alone: no screen row, just the new box.
  const std::vector<std::string> notice = {"A notice"};
  o.send(ShowPrompt{notice, "0;30;46"});
  f = o.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, "\x1b[?25l\x1b[0m\x1b[0m" + box(40, 12, "marrowquill", notice, "0;30;46"));

  // A resize: full repaint at the new size, the box placed for it.
  o.send(ResizeTerminal{30, 8});
  f = o.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front(), '\x18');
  EXPECT_EQ(f->substr(f->size() - box(30, 8, "marrowquill", notice, "0;30;46").size()),
            box(30, 8, "marrowquill", notice, "0;30;46"));
}

TEST(OverlayThread, LaterSnapshotsReplaceTheScreenButNotTheRecordedModes) {
  Running o = Running::start({"x"});
  o.send(LoadSnapshot{snap("\x1b[?1hone")});
  ASSERT_TRUE(o.frame());
  o.send(LoadSnapshot{snap("bad")});  // kept: the previous terminal and flags
  o.send(feed(" more"));
  auto f = o.frame();
  ASSERT_TRUE(f);
  EXPECT_NE(f->front(), '\x18');
  EXPECT_NE(f->find("one more"), std::string::npos);

  o.send(LoadSnapshot{snap("\x1b[?2004htwo")});
  f = o.frame();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->front(), '\x18');
  EXPECT_NE(f->find("two"), std::string::npos);
  auto modes = overlay_state(o.handle);
  ASSERT_TRUE(modes);
  EXPECT_TRUE(modes->cursor_keys);
  EXPECT_FALSE(modes->bracketed_paste);
}

TEST(OverlayThread, EndsWhenTheSinkRefusesAndTheModalFallsBack) {
  // Once its sink is gone the overlay takes no more output: what it took
  // then would be lost with it, instead of going straight through.
  Running o = Running::start({"x"}, "0;30;43", 300ms);
  Modal modal = Modal::overlay(o.handle.sender);
  *o.refuse = true;
  EXPECT_FALSE(paint_snapshot(modal, snap("s"), ""));
  ASSERT_TRUE(o.ended());
  EXPECT_FALSE(paint_snapshot(modal, snap("s"), ""));
  EXPECT_TRUE(modal.is_overlay());
  EXPECT_EQ(pass_output(modal, "chunk"), "chunk");
  EXPECT_TRUE(modal.is_passthrough());
}

TEST(OverlayThread, EndsWithoutAFrameWhenClosedDuringABatch) {
  Running o = Running::start({"x"});
  Modal modal = Modal::overlay(o.handle.sender);
  EXPECT_FALSE(paint_snapshot(modal, snap("s"), ""));
  { auto closing = std::move(o.handle.sender); }
  modal.set(Modal::Repaint{overlay_state(o.handle)});
  ASSERT_TRUE(o.ended());
  EXPECT_FALSE(o.frame(0ms));
}

}  // namespace

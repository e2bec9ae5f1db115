#include "daemon/session/snapshot.hpp"

#include <blake3.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "daemon/session/crc32c.hpp"
#include "daemon/session/modal.hpp"
#include "daemon/session/terminal.hpp"
#include "tests/support/ok.hpp"

namespace mq::daemon {
namespace {

using Bytes = std::vector<uint8_t>;

std::unique_ptr<vt::Terminal> make_term(uint16_t cols = 80, uint16_t rows = 24) {
  auto t = std::make_unique<vt::Terminal>(cols, rows);
  t->set_capture_limit(kCaptureLimit);
  t->set_scrollback_lines(kScrollbackLines);
  t->set_scrollback_bytes(kScrollbackBytes);
  return t;
}

Bytes encode(const vt::Terminal& t) {
  auto r = encode_snapshot(t);
  EXPECT_OK(r);
  return r.ok() ? std::move(r.value()) : Bytes{};
}

struct Decoded {
  int rc;
  SnapshotFault fault;
  size_t consumed;
  std::unique_ptr<vt::Terminal> term;
};

Decoded decode(const Bytes& b) {
  std::unique_ptr<SnapshotDecoder> d;
  EXPECT_EQ(SnapshotDecoder::create(b.data(), b.size(), d), vt::kOk);
  Decoded out{};
  out.rc = d->finish(out.term);
  out.fault = d->fault();
  out.consumed = d->consumed();
  return out;
}

// Where each section of a snapshot stands.
struct Sec {
  size_t at;
  uint16_t kind;
  uint32_t len;
};
std::vector<Sec> sections(const Bytes& b) {
  std::vector<Sec> out;
  size_t at = 10;
  while (at + 10 <= b.size()) {
    Sec s{at, static_cast<uint16_t>(b[at] | b[at + 1] << 8), 0};
    std::memcpy(&s.len, &b[at + 2], 4);
    out.push_back(s);
    at += 10 + s.len;
    if (s.kind == 6) break;
  }
  return out;
}
void fix_crc(Bytes& b, const Sec& s) {
  uint32_t crc = crc32c(0, &b[s.at], 6);
  crc = crc32c(crc, &b[s.at + 10], s.len);
  std::memcpy(&b[s.at + 6], &crc, 4);
}
// Recomputes both digests (and their CRCs) after an edit.
void fix_digests(Bytes& b) {
  for (const Sec& s : sections(b)) {
    if (s.kind != 5 && s.kind != 6) continue;
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, b.data(), s.at);
    blake3_hasher_finalize(&h, &b[s.at + 10], 32);
    fix_crc(b, s);
  }
}
const Sec& first(const std::vector<Sec>& ss, uint16_t kind) {
  for (const Sec& s : ss)
    if (s.kind == kind) return s;
  ADD_FAILURE() << "no section of kind " << kind;
  return ss.front();
}

std::string fixture(const std::string& name) {
  const char* src = std::getenv("MQ_SOURCE_DIR");
  std::filesystem::path p = std::filesystem::path(src ? src : ".") / "tests/vt/fixtures" / name;
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_output(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  static const char* pieces[] = {"\x1b[31m", "\x1b[1;4:3m", "\x1b[38;2;10;20;30m", "\x1b[0m", "\r\n", "\n",
                                 "\x1b[2J", "\x1b[5;10H", "\x1b[?1049h", "\x1b[?1049l", "\x1b[3;7r",
                                 "\x1b]8;;http://a.example/x\x1b\\", "\x1b]8;;\x1b\\", "\xe4\xb8\xad",
                                 "e\xcc\x81", "\x1b[K", "\x1b[2L", "\x1b[3P", "\t", "\x1b" "7", "\x1b" "8",
                                 "\x1b[?6h", "\x1b[?6l", "\x1b]4;1;rgb:12/34/56\x1b\\", "\x1b]2;title\x07",
                                 "\x1b(0lqk\x1b(B", "\x1b[48;5;200m   ", "\xf0\x9f\x98\x80", "\x1b[S", "\x1b[T"};
  std::string out;
  while (out.size() < n) {
    if (rng() % 3 == 0) out += pieces[rng() % std::size(pieces)];
    else out += static_cast<char>('a' + rng() % 26);
  }
  return out;
}

// Every page of the screen that holds history only is in its compact form.
bool history_is_compact(const vt::Screen& screen) {
  const size_t top = screen.active_top().first;
  for (size_t i = 0; i < top; ++i)
    if (!screen.pages()[i]->compact()) return false;
  return true;
}

// Encode, decode, encode: the decoded terminal shows the same screen, its
// snapshot is the live terminal's byte for byte (table entries at their ids,
// the pen's unused entries included), and both terminals go on alike.
void expect_round_trip(vt::Terminal& t, std::string_view more) {
  Bytes e1 = encode(t);
  auto d = decode(e1);
  ASSERT_EQ(d.rc, vt::kOk) << fault_name(d.fault);
  vt::Terminal& u = *d.term;
  EXPECT_EQ(u.check(), "");
  EXPECT_EQ(u.plain_text(), t.plain_text());
  EXPECT_EQ(u.primary().history_rows(), t.primary().history_rows());
  EXPECT_TRUE(history_is_compact(u.primary()));
  EXPECT_EQ(u.screen().cursor.x, t.screen().cursor.x);
  EXPECT_EQ(u.screen().cursor.y, t.screen().cursor.y);
  EXPECT_EQ(u.alt_active(), t.alt_active());
  Bytes e2 = encode(u);
  EXPECT_EQ(e2.size(), e1.size());
  EXPECT_TRUE(e2 == e1);
  auto d2 = decode(e2);
  ASSERT_EQ(d2.rc, vt::kOk);
  EXPECT_TRUE(encode(*d2.term) == e2);
  u.set_capture_limit(kCaptureLimit);
  t.feed(more);
  u.feed(more);
  EXPECT_EQ(u.check(), "");
  EXPECT_EQ(u.plain_text(), t.plain_text());
  EXPECT_EQ(u.screen().cursor.x, t.screen().cursor.x);
  EXPECT_EQ(u.screen().cursor.y, t.screen().cursor.y);
}

TEST(SnapshotRoundTrip, Fixtures) {
  for (const char* name : {"cjk_emoji.bin", "git_graph.bin", "less_file.bin", "ls_color.bin", "man_page.bin",
                           "shell_prompt.bin", "top_batch.bin", "vi_scroll.bin"}) {
    SCOPED_TRACE(name);
    std::string bytes = fixture(name);
    ASSERT_FALSE(bytes.empty());
    auto t = make_term();
    t->feed(bytes);
    expect_round_trip(*t, "\x1b[Hafter\r\nmore text\x1b[7m reversed\x1b[0m\n\n");
  }
}

TEST(SnapshotRoundTrip, RandomOutput) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    auto t = make_term(static_cast<uint16_t>(20 + seed % 50), static_cast<uint16_t>(5 + seed % 20));
    t->feed(random_output(seed, 3000 + seed * 200));
    expect_round_trip(*t, random_output(seed + 1000, 2000));
  }
}

// Tables holding entries no cell uses (the one the screen printed with last)
// and ids with gaps below them decode to the same tables.
TEST(SnapshotRoundTrip, UnusedEntriesAndIdGaps) {
  for (const char* bytes : {
           "\x1b[1mbold\x1b[0m\x1b[2J",                                  // pen back to default
           "\x1b[1mx\x1b[2J\x1b[4m",                                      // pen changed, nothing printed
           "\x1b[31mr\x1b[32mg\x1b[33my\r\x1b[Ka\x1b[0m\x1b[34mb\x1b[C\x1b[35mm", // freed ids below live ones
           "\x1b]8;;http://a.example/\x1b\\link\x1b[2J",                 // hyperlink no cell carries
           "\x1b]8;id=k;http://b.example/\x1b\\l\x1b]8;;\x1b\\\x1b[1m\r\x1b[K\n\n\x1b[?1049hz\x1b[2J",
       }) {
    SCOPED_TRACE(bytes);
    auto t = make_term(30, 6);
    t->feed(bytes);
    expect_round_trip(*t, "\x1b[3;3Hmore\x1b[7mtext");
  }
  // The first case really carries an entry that no cell uses.
  auto t = make_term(30, 6);
  t->feed("\x1b[1mbold\x1b[0m\x1b[2J");
  EXPECT_EQ(t->primary().pages().front()->styles().live(), 1u);
}

TEST(SnapshotRoundTrip, LongHistoryAcrossPages) {
  auto t = make_term(100, 30);
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\x1b[0m\r\n";
  t->feed(s);
  ASSERT_GT(t->primary().pages().size(), 3u);
  expect_round_trip(*t, "tail\r\n");
}

// History pages are kept compact; their sections are the bytes the full
// pages give.
TEST(SnapshotRoundTrip, CompactHistoryPagesEncodeAsFullOnes) {
  // Random output, then back to the primary screen without margins.
  const std::string random = random_output(7, 20000) + "\x1b[?1049l\x1b[!p";
  auto t = make_term(100, 30);
  t->feed(random);
  std::string s;
  for (int i = 0; i < 1000; ++i)
    s += "\x1b[3" + std::to_string(i % 8) + "mline \xe4\xb8\xad " + std::to_string(i) + "\x1b[0m\r\n";
  t->feed(s);
  const auto& pages = t->primary().pages();
  ASSERT_TRUE(pages[pages.size() / 2]->compact());
  Bytes compact = encode(*t);
  expect_round_trip(*t, "tail\r\n");
  auto u = make_term(100, 30);
  u->feed(random);
  u->feed(s);
  for (const auto& p : u->primary().pages()) p->expand();
  EXPECT_TRUE(encode(*u) == compact);
}

// Pages whose style tables filled (a cell of its own colour everywhere)
// grew; their sections carry the larger capacity and decode to pages of it,
// compact history pages among them.
TEST(SnapshotRoundTrip, GrownStyleTables) {
  auto t = make_term(200, 50);
  std::string s;
  for (uint32_t i = 0; i < 200u * 300; ++i) {
    s += "\x1b[48;2;" + std::to_string((i >> 16) & 0xFF) + ";" + std::to_string((i >> 8) & 0xFF) + ";" +
         std::to_string(i & 0xFF) + "m#";
    if (i % 200 == 199) s += "\x1b[m\r\n";
  }
  t->feed(s);
  const vt::Page& first = *t->primary().pages().front();
  ASSERT_TRUE(first.compact());
  ASSERT_GT(first.capacity().styles, vt::PageCapacity::standard(200, 128).styles);
  expect_round_trip(*t, "\x1b[38;2;1;2;3mtail\r\n");
  auto d = decode(encode(*t));
  ASSERT_EQ(d.rc, vt::kOk);
  const auto& pages = d.term->primary().pages();
  ASSERT_EQ(pages.size(), t->primary().pages().size());
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i]->capacity().styles, t->primary().pages()[i]->capacity().styles) << i;
    EXPECT_EQ(pages[i]->styles().live(), t->primary().pages()[i]->styles().live()) << i;
  }
}

// No output makes a terminal unencodable: one character with 70,000
// combining marks in a row 2,200 columns wide keeps a bounded number of
// them, and the widest page filled to its grapheme storage, every cell
// linked and full of marks, encodes and decodes.
TEST(SnapshotRoundTrip, CellsFullOfMarks) {
  std::string marks;
  for (int i = 0; i < 70000; ++i) marks += "\xcc\xa3";
  auto t = make_term(2200, 24);
  t->feed("a" + marks);
  expect_round_trip(*t, "tail");

  std::string full;
  for (uint32_t i = 0; i < vt::kMaxCellGraphemes; ++i) full += "\xcc\x81";
  auto u = make_term(2200, 24);
  std::string s = "\x1b]8;;http://a.example/\x1b\\";
  for (int i = 0; i < 2200 * 3; ++i) s += "\x1b[3" + std::to_string(i % 8) + "m" + static_cast<char>('a' + i % 26) + full;
  u->feed(s);
  const vt::Page& page = *u->primary().pages().back();
  ASSERT_GT(page.grapheme_bytes_used() + vt::kGraphemeCodepointBytes, page.capacity().grapheme_bytes);
  expect_round_trip(*u, "\r\nmore");
}

TEST(SnapshotRoundTrip, PendingSequencesContinue) {
  struct Case {
    const char* before;
    const char* after;
  };
  const Case cases[] = {
      {"abc\x1b[1;2", "mdef"},         // CSI parameters
      {"x\x1b]2;half a ti", "tle\x07"},  // OSC string
      {"\xc3", "\xa9 after"},          // UTF-8 begun
      {"\xe2\x82", "\xac"},
      {"\x1bP1$", "q\x1b\\"},  // DCS
      {"\x1b[\x7f", "5Cz"},    // DEL inside CSI is ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    auto t = make_term(40, 10);
    t->feed(std::string_view(c.before));
    std::string pending;
    ASSERT_EQ(t->pending_input(pending), vt::kOk);
    Bytes e = encode(*t);
    auto d = decode(e);
    ASSERT_EQ(d.rc, vt::kOk) << fault_name(d.fault);
    std::string again;
    EXPECT_EQ(d.term->pending_input(again), vt::kOk);
    EXPECT_EQ(again, pending);
    EXPECT_EQ(encode(*d.term), e);
    t->feed(std::string_view(c.after));
    d.term->feed(std::string_view(c.after));
    EXPECT_EQ(d.term->plain_text(), t->plain_text());
    EXPECT_EQ(d.term->state().title, t->state().title);
  }
}

TEST(SnapshotEncode, EmptyPendingSectionBytes) {
  auto t = make_term(5, 3);
  Bytes e = encode(*t);
  auto ss = sections(e);
  const Sec& p = first(ss, 7);
  const uint8_t want[] = {0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x80, 0x63, 0xD1};
  EXPECT_EQ(Bytes(e.begin() + p.at, e.begin() + p.at + 10), Bytes(std::begin(want), std::end(want)));
  // Order: state, screen, page, pending, first digest, history, final digest.
  std::vector<uint16_t> kinds;
  for (const Sec& s : ss) kinds.push_back(s.kind);
  EXPECT_EQ(kinds, (std::vector<uint16_t>{1, 2, 3, 7, 5, 4, 6}));
  EXPECT_EQ(Bytes(e.begin(), e.begin() + 10), (Bytes{'V', 'E', 'V', 'E', 'V', 'I', 'Z', 'I', 1, 0}));
  // cols 5: one tab-stop byte with the bits beyond the width clear.
  size_t tabs = ss[0].at + 10 + 2 + 2 + 4 + 4 + 8 + 1 + 2 + 2 + 4 + 10 + 24 + 24 + 16;
  EXPECT_EQ(ss[0].len, tabs - ss[0].at - 10 + 1 + 768 + 32 + 4 + 4);
  EXPECT_EQ(e[tabs] & 0xE0, 0);
}

TEST(SnapshotEncode, TabStopBytesFollowWidth) {
  for (auto [cols, bytes] : {std::pair{5, 1}, {80, 10}, {81, 11}}) {
    auto t = make_term(static_cast<uint16_t>(cols), 2);
    auto ss = sections(encode(*t));
    EXPECT_EQ(ss[0].len, 103u + bytes + 768 + 32 + 8) << cols;
  }
}

TEST(SnapshotEncode, OverflowedControlStringIsLeftOut) {
  auto t = make_term(20, 4);
  t->set_capture_limit(64);
  t->feed("ok\x1b]2;" + std::string(200, 'x'));
  std::string p;
  ASSERT_EQ(t->pending_input(p), vt::kLimitExceeded);
  Bytes e = encode(*t);
  auto ss = sections(e);
  const Sec& pend = first(ss, 7);
  EXPECT_EQ(pend.len, 0u);
  auto d = decode(e);
  ASSERT_EQ(d.rc, vt::kOk);
  EXPECT_EQ(d.term->plain_text(), t->plain_text());
  EXPECT_TRUE(d.term->parser().at_rest());
}

TEST(SnapshotEncode, WriteFailureAndArguments) {
  auto t = make_term(10, 3);
  int calls = 0;
  EXPECT_EQ(encode_snapshot(t.get(), [&](std::span<const uint8_t>) { return ++calls, false; }), vt::kIoError);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(encode_snapshot(nullptr, [](std::span<const uint8_t>) { return true; }), vt::kInvalidValue);
  EXPECT_EQ(encode_snapshot(t.get(), SnapshotWriter{}), vt::kInvalidValue);
  // No capture while a sequence is unfinished cannot be carried.
  auto u = std::make_unique<vt::Terminal>(10, 3);
  u->feed("\x1b[1");
  SnapshotFault f;
  EXPECT_EQ(encode_snapshot(u.get(), [](std::span<const uint8_t>) { return true; }, &f), vt::kInvalidValue);
  EXPECT_EQ(f, SnapshotFault::kContinuationDisabled);
}

TEST(SnapshotEncode, RowCellClassFollowsContent) {
  struct Case {
    const char* text;
    uint8_t cls;
    uint16_t cells;
  };
  const Case cases[] = {
      {"hello", 0, 5},
      {"hello\xc3\xa9", 0, 6},                   // U+00E9 still fits a byte
      {"hello\xe2\x82\xac", 1, 6},               // U+20AC needs two
      {"\xf0\x9d\x90\x80", 2, 1},               // U+1D400, narrow, default style
      {"a\xe4\xb8\xad", 3, 3},                   // a wide character
      {"   \x1b[41m\x1b[K\x1b[0m", 0, 0},        // filled below: background to the end
      {"", 0, 0},                                 // blank row: header only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = make_term(10, 2);
    t->feed(std::string_view(c.text));
    Bytes e = encode(*t);
    auto ss = sections(e);
    const Sec& page = first(ss, 3);
    size_t at = page.at + 10;
    uint16_t nstyles = static_cast<uint16_t>(e[at + 4] | e[at + 5] << 8);
    if (std::string_view(c.text).find("\x1b[41m") != std::string_view::npos) {
      // A background-coloured erase keeps every cell to the last column.
      ASSERT_EQ(nstyles, 0);
      size_t row = at + 20;
      EXPECT_EQ(e[row + 1] | e[row + 2] << 8, 10);
      EXPECT_EQ((e[row] >> 4) & 3, 2);
      continue;
    }
    ASSERT_EQ(nstyles, 0);
    size_t row = at + 20;
    EXPECT_EQ((e[row] >> 4) & 3, c.cls);
    EXPECT_EQ(e[row + 1] | e[row + 2] << 8, c.cells);
  }
}

// A snapshot with some history, an alternate screen and a pending sequence.
Bytes sample() {
  auto t = make_term(30, 5);
  std::string s;
  for (int i = 0; i < 400; ++i) s += "\x1b[32mrow " + std::to_string(i) + "\x1b[0m\r\n";
  t->feed(s + "\x1b[?1049h\x1b[?1049lend\x1b[1;2");
  return encode(*t);
}

TEST(SnapshotDecode, Rejections) {
  const Bytes good = sample();
  auto ss = sections(good);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    SnapshotFault fault;
    int rc;
  };
  auto state = ss[0];
  const Case cases[] = {
      {"empty", [](Bytes& b) { b.clear(); }, SnapshotFault::kEndOfStream, vt::kInvalidValue},
      {"short", [](Bytes& b) { b.resize(9); }, SnapshotFault::kEndOfStream, vt::kInvalidValue},
      {"magic", [](Bytes& b) { b[0] = 'X'; }, SnapshotFault::kInvalidMagic, vt::kInvalidValue},
      {"version 2", [](Bytes& b) { b[8] = 2; }, SnapshotFault::kUnsupportedVersion, vt::kInvalidValue},
      {"kind 8", [&](Bytes& b) { b[state.at] = 8; }, SnapshotFault::kInvalidTag, vt::kInvalidValue},
      {"kind 2 first", [&](Bytes& b) { b[state.at] = 2; }, SnapshotFault::kUnexpectedRecordTag,
       vt::kInvalidValue},
      {"cols 0 before crc", [&](Bytes& b) { b[state.at + 10] = b[state.at + 11] = 0; },
       SnapshotFault::kInvalidDimensions, vt::kInvalidValue},
      {"screen count 3",
       [&](Bytes& b) {
         b[state.at + 10 + 23] = 3;
         fix_crc(b, state);
       },
       SnapshotFault::kInvalidScreenCount, vt::kInvalidValue},
      {"colour bit", [&](Bytes& b) { b[state.at + 10 + 200] ^= 1; }, SnapshotFault::kInvalidChecksum,
       vt::kInvalidValue},
      {"extra state byte",
       [&](Bytes& b) {
         b.insert(b.begin() + state.at + 10 + state.len, 0);
         Sec s = state;
         ++s.len;
         std::memcpy(&b[s.at + 2], &s.len, 4);
         fix_crc(b, s);
       },
       SnapshotFault::kPayloadNotExhausted, vt::kInvalidValue},
      {"cut in history", [&](Bytes& b) { b.resize(b.size() - 100); }, SnapshotFault::kEndOfStream,
       vt::kInvalidValue},
      {"final digest", [](Bytes& b) { b[b.size() - 1] ^= 1; }, SnapshotFault::kInvalidChecksum,
       vt::kInvalidValue},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.edit(b);
    auto d = decode(b);
    EXPECT_EQ(d.rc, c.rc);
    EXPECT_EQ(d.fault, c.fault) << fault_name(d.fault);
    EXPECT_EQ(d.term, nullptr);
  }
}

TEST(SnapshotDecode, DigestsCoverPagesWithTheirOwnCrcRight) {
  const Bytes good = sample();
  auto ss = sections(good);
  size_t first_digest = first(ss, 5).at;
  // A history page (after the history section) and an active page.
  const Sec* hist = nullptr;
  const Sec* active = nullptr;
  for (const Sec& s : ss) {
    if (s.kind == 3 && s.at > first_digest && !hist) hist = &s;
    if (s.kind == 3 && s.at < first_digest && !active) active = &s;
  }
  ASSERT_TRUE(hist && active);
  for (auto [sec, before_history] : {std::pair{hist, false}, {active, true}}) {
    Bytes b = good;
    // The last byte of the payload is inside the grapheme count or a cell;
    // change a cell byte of the first stored row instead: 20-byte header,
    // style entries (18 bytes each), then the row header.
    uint16_t nstyles = static_cast<uint16_t>(b[sec->at + 14] | b[sec->at + 15] << 8);
    size_t cellpos = sec->at + 10 + 20 + 18 * nstyles + 3;
    b[cellpos] ^= 1;
    fix_crc(b, *sec);
    auto d = decode(b);
    EXPECT_EQ(d.fault, SnapshotFault::kInvalidDigest);
    if (before_history) EXPECT_LE(d.consumed, first_digest + 10 + 32);
    else EXPECT_EQ(d.consumed, ss.back().at + 10 + 32);
  }
}

TEST(SnapshotDecode, Repairs) {
  Bytes b = sample();
  auto ss = sections(b);
  Sec st = ss[0];
  size_t f = st.at + 10;
  // Scroll top 10, bottom 5; active screen 1 with one screen is not possible
  // here (two screens), so the status display and pointer shape stand in.
  b[f + 12] = 10, b[f + 13] = 0, b[f + 14] = 5, b[f + 15] = 0;
  b[f + 20] = 7;   // status display
  b[f + 37] = 99;  // pointer shape
  b[f + 30] = 9;   // default cursor shape
  fix_crc(b, st);
  fix_digests(b);
  auto d = decode(b);
  ASSERT_EQ(d.rc, vt::kOk) << fault_name(d.fault);
  const auto& s = d.term->state();
  EXPECT_EQ(s.scroll_top, 0);
  EXPECT_EQ(s.scroll_bottom, 4);
  EXPECT_EQ(s.status_display, 0);
  EXPECT_EQ(s.pointer_shape, vt::kDefaultPointerShape);
  EXPECT_EQ(s.default_cursor_shape, 1);
}

TEST(SnapshotDecode, ActiveScreenWithoutAlternateIsPrimary) {
  auto t = make_term(10, 3);
  t->feed("hi");
  Bytes b = encode(*t);
  Sec st = sections(b)[0];
  b[st.at + 10 + 21] = 1;
  fix_crc(b, st);
  fix_digests(b);
  auto d = decode(b);
  ASSERT_EQ(d.rc, vt::kOk) << fault_name(d.fault);
  EXPECT_FALSE(d.term->alt_active());
  EXPECT_EQ(d.term->plain_text(), t->plain_text());
}

TEST(SnapshotDecode, HistoryOverTheLimitIsDropped) {
  auto t = make_term(30, 5);
  std::string s;
  for (int i = 0; i < 600; ++i) s += "r" + std::to_string(i) + "\r\n";
  t->feed(s);
  Bytes b = encode(*t);
  Sec st = sections(b)[0];
  uint64_t lines = 130;  // fewer than the pages carry
  std::memcpy(&b[st.at + 10 + 95], &lines, 8);
  fix_crc(b, st);
  fix_digests(b);
  auto d = decode(b);
  ASSERT_EQ(d.rc, vt::kOk) << fault_name(d.fault);
  EXPECT_LE(d.term->primary().history_rows(), lines);
  EXPECT_EQ(d.term->plain_text(), t->plain_text());
  EXPECT_EQ(d.term->check(), "");
}

TEST(SnapshotDecode, TrailingBytesAndSecondFinish) {
  Bytes b = sample();
  b.push_back(0xAA);
  std::unique_ptr<SnapshotDecoder> d;
  ASSERT_EQ(SnapshotDecoder::create(b.data(), b.size(), d), vt::kOk);
  std::unique_ptr<vt::Terminal> t;
  EXPECT_EQ(d->finish(t), vt::kOk);
  EXPECT_NE(t, nullptr);
  EXPECT_EQ(d->finish(t), vt::kInvalidValue);
  EXPECT_EQ(SnapshotDecoder::create(nullptr, 5, d), vt::kInvalidValue);
}

TEST(SnapshotDecode, PendingInputLimitAndValidity) {
  Bytes good = sample();
  auto ss = sections(good);
  const Sec& p = first(ss, 7);
  struct Case {
    std::string bytes;
    SnapshotFault fault;
  };
  const Case cases[] = {
      {"a\x1b[1", SnapshotFault::kNonCanonicalContinuation},
      {"\x1b[\n1", SnapshotFault::kReplayWouldCommit},
      {"\x1b\x1b", SnapshotFault::kNonCanonicalContinuation},
      {"\xc3\xa9", SnapshotFault::kNoPendingState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    Bytes b(good.begin(), good.begin() + p.at);
    Sec np{p.at, 7, static_cast<uint32_t>(c.bytes.size())};
    b.insert(b.end(), good.begin() + p.at, good.begin() + p.at + 10);
    std::memcpy(&b[p.at + 2], &np.len, 4);
    b.insert(b.end(), c.bytes.begin(), c.bytes.end());
    b.insert(b.end(), good.begin() + p.at + 10 + p.len, good.end());
    fix_crc(b, np);
    fix_digests(b);
    auto d = decode(b);
    EXPECT_EQ(d.fault, c.fault) << fault_name(d.fault);
  }
  // A length above the limit is refused before anything is read or allocated.
  Bytes b(good.begin(), good.begin() + p.at + 10);
  uint32_t big = static_cast<uint32_t>(kSnapshotPendingLimit + 1);
  std::memcpy(&b[p.at + 2], &big, 4);
  auto d = decode(b);
  EXPECT_EQ(d.rc, vt::kLimitExceeded);
  EXPECT_EQ(d.fault, SnapshotFault::kContinuationLimitExceeded);
  big = static_cast<uint32_t>(kSnapshotPendingLimit);
  std::memcpy(&b[p.at + 2], &big, 4);
  EXPECT_EQ(decode(b).fault, SnapshotFault::kEndOfStream);
}

TEST(SnapshotDecode, TerminalFromSnapshotContexts) {
  auto r = terminal_from_snapshot({});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().report().find("snapshot decode"), std::string::npos);
  Bytes b = sample();
  auto ok = terminal_from_snapshot(b);
  ASSERT_OK(ok);
  EXPECT_FALSE(ok.value()->parser().at_rest());
}

// ---- encoded history sections kept beside their pages ----

// Lines in colours of their own, enough for several pages of history.
std::string coloured_lines(int from, int n) {
  std::string out;
  for (int i = from; i < from + n; ++i)
    out += fmt::format("\x1b[38;5;{}m{:06} \x1b[48;2;{};20;30mline\x1b[0m \x1b]8;;http://h.example/{}\x1b\\l\x1b]8;;\x1b\\\r\n",
                       i % 256, i, i % 200, i % 7);
  return out;
}

// A style and a link that no cell uses any more, held by the screen's pen in
// a page that has gone into the history.
void hold_pen_in_history(vt::Terminal& t) {
  t.feed("\x1b[38;2;1;2;3mX\r\x1b[K\x1b]8;;http://held.example/\x1b\\Y\r\x1b[K");
  t.feed(std::string(300, '\n'));
}

size_t kept_sections(const vt::Screen& s) {
  size_t n = 0;
  for (const auto& p : s.pages()) n += p->encoded() != nullptr;
  return n;
}

// The terminal's snapshot from its kept sections, then from none: the two
// must be the same bytes.
void expect_kept_sections_encode_as_new(vt::Terminal& t, const std::string& step) {
  SCOPED_TRACE(step);
  Bytes kept = encode(t);
  for (const vt::Screen* s : {static_cast<const vt::Screen*>(&t.primary()), static_cast<const vt::Screen*>(t.alternate())})
    if (s)
      for (const auto& p : s->pages()) p->drop_encoded();
  EXPECT_EQ(t.primary().encoded_bytes(), 0u);
  Bytes fresh = encode(t);
  ASSERT_EQ(kept.size(), fresh.size());
  EXPECT_TRUE(kept == fresh);
  EXPECT_EQ(decode(kept).rc, vt::kOk);
}

TEST(SnapshotKeptSections, EncodeAsNewOnesAfterEveryChange) {
  auto t = make_term(60, 12);
  t->feed(coloured_lines(0, 600));
  Bytes first = encode(*t);
  const size_t history_pages = t->primary().active_top().first;
  ASSERT_GE(history_pages, 3u);
  EXPECT_EQ(kept_sections(t->primary()), history_pages);
  EXPECT_GT(t->primary().encoded_bytes(), 0u);
  EXPECT_TRUE(encode(*t) == first);

  struct Step {
    const char* name;
    std::function<void(vt::Terminal&)> change;
  };
  const Step steps[] = {
      {"nothing changed", [](vt::Terminal&) {}},
      {"scrolling on", [](vt::Terminal& t) { t.feed(coloured_lines(600, 300)); }},
      // A pen whose only hold is in a page that went to history: the next
      // pen releases it and the page's style table loses the entry.
      {"pen held in history",
       [](vt::Terminal& t) {
         t.feed("\x1b[38;2;1;2;3mX\r\x1b[K\x1b]8;;http://held.example/\x1b\\Y\r\x1b[K");
         t.feed(std::string(300, '\n'));
         ASSERT_GT(t.primary().encoded_bytes(), 0u);
         (void)encode(t);
         t.feed("\x1b[32m\x1b]8;;\x1b\\Z\r\n");
       }},
      {"narrower", [](vt::Terminal& t) { t.resize(41, 12); }},
      {"wider and taller", [](vt::Terminal& t) { t.resize(70, 20); }},
      {"alternate screen", [](vt::Terminal& t) { t.feed("\x1b[?1049h" + coloured_lines(900, 40)); }},
      {"primary screen again", [](vt::Terminal& t) { t.feed("\x1b[?1049l" + coloured_lines(940, 200)); }},
      {"history cleared", [](vt::Terminal& t) { t.feed("\x1b[3J"); }},
      {"history again", [](vt::Terminal& t) { t.feed(coloured_lines(1140, 400)); }},
  };
  for (const Step& step : steps) {
    step.change(*t);
    expect_kept_sections_encode_as_new(*t, step.name);
    EXPECT_EQ(t->check(), "");
  }
}

// A full history drops its oldest rows for every new line: the oldest page
// changes, and its kept section with it, while the others are kept.
TEST(SnapshotKeptSections, TrimmedHistoryAndItsBytes) {
  auto t = make_term(50, 10);
  t->set_scrollback_lines(700);
  t->feed(coloured_lines(0, 1000));
  (void)encode(*t);
  const size_t kept_before = kept_sections(t->primary());
  const size_t bytes_before = t->primary().encoded_bytes();
  ASSERT_GT(kept_before, 2u);
  t->feed(coloured_lines(1000, 3));
  EXPECT_EQ(kept_sections(t->primary()), kept_before - 1);
  EXPECT_LT(t->primary().encoded_bytes(), bytes_before);
  expect_kept_sections_encode_as_new(*t, "trimmed");

  // The kept sections count against the byte limit: a limit that the pages
  // alone meet drops the oldest pages once their sections are kept too.
  auto u = make_term(50, 10);
  u->feed(coloured_lines(0, 1000));
  const size_t pages_only = u->primary().memory_bytes();
  u->set_scrollback_bytes(pages_only + 1);
  (void)encode(*u);
  ASSERT_GT(u->primary().encoded_bytes(), 0u);
  const size_t rows = u->primary().history_rows();
  u->feed("\r\n");
  EXPECT_LT(u->primary().history_rows(), rows);
  EXPECT_LE(u->primary().memory_bytes() + u->primary().encoded_bytes(), pages_only + 1);
  expect_kept_sections_encode_as_new(*u, "byte limit");
}

// A 60x12 terminal filled one way.
struct FillCase {
  const char* name;
  std::function<void(vt::Terminal&)> fill;
};
std::unique_ptr<vt::Terminal> filled(const FillCase& c) {
  auto t = make_term(60, 12);
  c.fill(*t);
  return t;
}

// A daemon that takes sessions over decodes their history keeping the
// sections it read: its first snapshot of each is the one it was handed,
// byte for byte, and stays equal to one encoded from scratch as the
// terminal goes on changing.
TEST(SnapshotKeptSections, DecodedHistoryKeepsTheSectionsItWasReadFrom) {
  const FillCase cases[] = {
      {"coloured lines with links", [](vt::Terminal& t) { t.feed(coloured_lines(0, 700)); }},
      {"random output", [](vt::Terminal& t) { t.feed(random_output(11, 40000) + "\x1b[?1049l\x1b[!p" + coloured_lines(0, 300)); }},
      {"wide and combined text",
       [](vt::Terminal& t) {
         for (int i = 0; i < 400; ++i) t.feed(fmt::format("\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd {}\r\n", i));
       }},
      {"pen held in history", hold_pen_in_history},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = filled(c);
    const Bytes handed = encode(*t);
    auto kept = terminal_from_snapshot(handed, KeptSections::kKept);
    ASSERT_OK(kept);
    vt::Terminal& u = **kept;
    const size_t history_pages = u.primary().active_top().first;
    ASSERT_GE(history_pages, 2u);
    EXPECT_EQ(kept_sections(u.primary()), history_pages);
    EXPECT_EQ(u.primary().encoded_bytes(), t->primary().encoded_bytes());
    EXPECT_TRUE(encode(u) == handed);
    expect_kept_sections_encode_as_new(u, "as decoded");
    // Kept again after the drop above, then changed.
    (void)encode(u);
    u.feed(coloured_lines(5000, 50));
    expect_kept_sections_encode_as_new(u, "scrolled on");
    u.resize(47, 12);
    expect_kept_sections_encode_as_new(u, "resized");
    EXPECT_EQ(u.check(), "");

    // A viewer that only shows the terminal keeps nothing.
    auto shown = terminal_from_snapshot(handed);
    ASSERT_OK(shown);
    EXPECT_EQ(kept_sections((*shown)->primary()), 0u);
    EXPECT_EQ((*shown)->primary().encoded_bytes(), 0u);
  }
}

// The screens first and the history after, as a daemon taking sessions over
// reads them: the same terminal, byte for byte, as the whole decode gives.
TEST(SnapshotHistoryLater, TwoStepsGiveWhatTheWholeDecodeGives) {
  const FillCase cases[] = {
      {"no history", [](vt::Terminal& t) { t.feed("one line"); }},
      {"coloured lines with links", [](vt::Terminal& t) { t.feed(coloured_lines(0, 700)); }},
      {"alternate screen and a pending sequence",
       [](vt::Terminal& t) { t.feed(random_output(5, 30000) + "\x1b[?1049h" + coloured_lines(0, 100) + "\x1b[1;2"); }},
      {"pen held in history", hold_pen_in_history},
  };
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = filled(c);
    const Bytes handed = encode(*t);
    auto whole = terminal_from_snapshot(handed, KeptSections::kKept);
    ASSERT_OK(whole);

    std::unique_ptr<SnapshotDecoder> d;
    ASSERT_EQ(SnapshotDecoder::create(handed.data(), handed.size(), d), vt::kOk);
    d->keep_sections(true);
    std::unique_ptr<vt::Terminal> u;
    ASSERT_EQ(d->begin_history_later(u), vt::kOk) << fault_name(d->fault());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->primary().active_top().first, 0u);  // no history page yet
    EXPECT_EQ(d->finish_history(*u), vt::kOk) << fault_name(d->fault());
    EXPECT_EQ(u->check(), "");
    EXPECT_EQ(u->plain_text(), (*whole)->plain_text());
    EXPECT_EQ(u->primary().history_rows(), t->primary().history_rows());
    EXPECT_EQ(kept_sections(u->primary()), kept_sections((*whole)->primary()));
    EXPECT_TRUE(encode(*u) == handed);
    EXPECT_EQ(d->consumed(), handed.size());
    // Each step once.
    EXPECT_EQ(d->finish_history(*u), vt::kInvalidValue);
    std::unique_ptr<vt::Terminal> again;
    EXPECT_EQ(d->begin_history_later(again), vt::kInvalidValue);
  }
}

// The first step knows the whole snapshot: a damaged history fails it, as it
// fails the whole decode, before anything could use the screens. Only a
// history whose bytes are as they were written and that still does not
// decode fails the second step, which leaves a terminal that works.
TEST(SnapshotHistoryLater, TheFirstStepChecksTheHistoryWithoutReadingIt) {
  auto t = make_term(30, 5);
  t->feed(coloured_lines(0, 400));
  const Bytes good = encode(*t);
  const auto ss = sections(good);
  const size_t history_at = first(ss, 4).at;
  const Sec& history_page = ss[static_cast<size_t>(std::find_if(ss.begin(), ss.end(), [](const Sec& s) {
                                                     return s.kind == 4;
                                                   }) - ss.begin()) + 2];
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    SnapshotFault first_step;
    SnapshotFault second_step;
  };
  const Case cases[] = {
      {"a byte of a history page", [&](Bytes& b) { b[history_page.at + 40] ^= 1; }, SnapshotFault::kInvalidChecksum,
       SnapshotFault::kNone},
      {"the same with its CRC made right",
       [&](Bytes& b) {
         b[history_page.at + 40] ^= 1;
         fix_crc(b, history_page);
       },
       SnapshotFault::kInvalidDigest, SnapshotFault::kNone},
      {"a page section's kind", [&](Bytes& b) { b[history_page.at] = 2; }, SnapshotFault::kUnexpectedRecordTag,
       SnapshotFault::kNone},
      {"cut in the history", [&](Bytes& b) { b.resize(history_page.at + 30); }, SnapshotFault::kEndOfStream,
       SnapshotFault::kNone},
      {"cut before the final digest", [&](Bytes& b) { b.resize(ss.back().at + 20); }, SnapshotFault::kEndOfStream,
       SnapshotFault::kNone},
      {"the final digest", [](Bytes& b) { b[b.size() - 1] ^= 1; }, SnapshotFault::kInvalidChecksum,
       SnapshotFault::kNone},
      {"a history section naming screen 1",
       [&](Bytes& b) {
         const Sec h = first(sections(b), 4);
         b[h.at + 10] = 1;
         fix_crc(b, h);
         fix_digests(b);
       },
       SnapshotFault::kNone, SnapshotFault::kUnexpectedHistoryKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.edit(b);
    const SnapshotFault whole = decode(b).fault;
    EXPECT_EQ(whole, c.first_step == SnapshotFault::kNone ? c.second_step : c.first_step) << fault_name(whole);
    std::unique_ptr<SnapshotDecoder> d;
    ASSERT_EQ(SnapshotDecoder::create(b.data(), b.size(), d), vt::kOk);
    std::unique_ptr<vt::Terminal> u;
    const int rc = d->begin_history_later(u);
    EXPECT_EQ(d->fault(), c.first_step) << fault_name(d->fault());
    if (c.first_step != SnapshotFault::kNone) {
      EXPECT_EQ(rc, vt::kInvalidValue);
      EXPECT_EQ(u, nullptr);
      EXPECT_LE(d->consumed(), history_at);
      continue;
    }
    ASSERT_EQ(rc, vt::kOk);
    EXPECT_EQ(d->finish_history(*u), vt::kInvalidValue);
    EXPECT_EQ(d->fault(), c.second_step) << fault_name(d->fault());
    EXPECT_EQ(u->check(), "");
    EXPECT_EQ(u->plain_text(), t->plain_text());
    u->feed(coloured_lines(1000, 20));
    EXPECT_EQ(u->check(), "");
    EXPECT_OK(terminal_from_snapshot(encode(*u)));
  }
}

// ---- a snapshot read as it arrives ----

std::string painted(vt::Terminal& t) {
  auto p = paint_decoded(t, std::nullopt, {});
  EXPECT_OK(p);
  return p.ok() ? *p : std::string();
}

// Feeds `b` in pieces of `size` bytes; the screen painted from the first
// phase, and where the screens were complete.
struct Fed {
  std::string paint;
  size_t ready_after = 0;
  bool complete = false;
  SnapshotFault fault = SnapshotFault::kNone;
};
Fed feed_in_pieces(const Bytes& b, size_t size) {
  SnapshotFeed feed;
  Fed out;
  for (size_t at = 0; at < b.size(); at += size) {
    (void)feed.feed(std::span<const uint8_t>(b).subspan(at, std::min(size, b.size() - at)));
    if (feed.screens_ready() && out.paint.empty()) {
      out.ready_after = std::min(at + size, b.size());
      auto screens = feed.take_screens();
      out.paint = painted(*screens);
    }
  }
  out.complete = feed.complete();
  out.fault = feed.fault();
  return out;
}

TEST(SnapshotFeed, PaintsTheWholeScreenFromTheFirstPhaseInPiecesOfEverySize) {
  auto t = make_term(20, 4);
  t->feed(coloured_lines(0, 150) + "\x1b[?1049h\x1b[31mon the alternate screen\x1b[2;3H\x1b[1;2");
  Bytes b = encode(*t);
  const size_t front = first(sections(b), 5).at + 10 + 32;
  ASSERT_LT(2 * front, b.size());
  auto whole = decode(b);
  ASSERT_EQ(whole.rc, vt::kOk);
  const std::string want = painted(*whole.term);
  // Small pieces of every size, then a spread of sizes that end the
  // screens' part early, late and within the first piece, up to the whole
  // snapshot in one piece.
  std::vector<size_t> sizes;
  for (size_t size = 1; size <= 128; ++size) sizes.push_back(size);
  for (size_t size = 129; size < b.size(); size += size < 2 * front ? 31 : 211) sizes.push_back(size);
  sizes.push_back(b.size());
  for (size_t size : sizes) {
    Fed fed = feed_in_pieces(b, size);
    ASSERT_EQ(fed.paint, want) << "pieces of " << size;
    ASSERT_EQ(fed.ready_after, std::min(b.size(), (front + size - 1) / size * size)) << "pieces of " << size;
    ASSERT_TRUE(fed.complete) << "pieces of " << size << ": " << fault_name(fed.fault);
  }
}

TEST(SnapshotFeed, ReadsPastTheHistoryCheckingWhatTheDecoderChecks) {
  auto t = make_term(30, 5);
  t->feed(coloured_lines(0, 400));
  const Bytes good = encode(*t);
  const auto ss = sections(good);
  const Sec& history_page = ss[static_cast<size_t>(std::find_if(ss.begin(), ss.end(), [](const Sec& s) {
                                                     return s.kind == 4;
                                                   }) - ss.begin()) + 2];
  ASSERT_EQ(history_page.kind, 3);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    SnapshotFault fault;
  };
  const Case cases[] = {
      {"a byte of a history page", [&](Bytes& b) { b[history_page.at + 40] ^= 1; }, SnapshotFault::kInvalidChecksum},
      {"the same with its CRC made right",
       [&](Bytes& b) {
         b[history_page.at + 40] ^= 1;
         fix_crc(b, history_page);
       },
       SnapshotFault::kInvalidDigest},
      {"a history section naming screen 1", [&](Bytes& b) {
         const Sec h = first(sections(b), 4);  // a copy: the list is a temporary
         b[h.at + 10] = 1;
         fix_crc(b, h);
         fix_digests(b);
       }, SnapshotFault::kUnexpectedHistoryKey},
      {"a page section's kind", [&](Bytes& b) {
         b[history_page.at] = 2;
       }, SnapshotFault::kUnexpectedRecordTag},
      {"cut before the final digest", [&](Bytes& b) { b.resize(ss.back().at + 20); }, SnapshotFault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = good;
    c.edit(b);
    Fed fed = feed_in_pieces(b, 4096);
    EXPECT_FALSE(fed.paint.empty());
    EXPECT_FALSE(fed.complete);
    EXPECT_EQ(fed.fault, c.fault) << fault_name(fed.fault);
    if (c.fault != SnapshotFault::kNone) {
      EXPECT_EQ(decode(b).fault, c.fault);
    }
  }
  // Bytes after the final digest are not read.
  Bytes longer = good;
  longer.insert(longer.end(), 100, 0xEE);
  EXPECT_TRUE(feed_in_pieces(longer, 777).complete);
  // A fault in the screens is the decoder's, and nothing is painted.
  Bytes bad = good;
  bad[first(ss, 1).at + 10] = 0;  // cols 0
  Fed fed = feed_in_pieces(bad, 4096);
  EXPECT_TRUE(fed.paint.empty());
  EXPECT_EQ(fed.fault, SnapshotFault::kInvalidDimensions);
  // The feed then hands back every byte it took, for the whole decode.
  SnapshotFeed failing;
  size_t taken = 0;
  for (int rc = vt::kOk; rc == vt::kOk && taken < bad.size();) {
    const size_t n = std::min<size_t>(1000, bad.size() - taken);
    rc = failing.feed(std::span<const uint8_t>(bad).subspan(taken, n));
    taken += n;
  }
  ASSERT_TRUE(failing.failed());
  EXPECT_EQ(failing.take_front(), Bytes(bad.begin(), bad.begin() + static_cast<std::ptrdiff_t>(taken)));
}

TEST(Crc32c, KnownValues) {
  const std::string s = "123456789";
  EXPECT_EQ(crc32c(0, reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0xE3069283u);
  EXPECT_EQ(crc32c(crc32c(0, reinterpret_cast<const uint8_t*>(s.data()), 4),
                   reinterpret_cast<const uint8_t*>(s.data()) + 4, 5),
            0xE3069283u);
  EXPECT_EQ(crc32c(0, nullptr, 0), 0u);
}

}  // namespace
}  // namespace mq::daemon

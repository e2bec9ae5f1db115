// The command tokenizer, the argument parser and -t targets. tmux is the
// reference where its command syntax and ours agree; where they part (a ";"
// inside a word, unknown escapes in double quotes) the cases say so.
#include "daemon/cc/parse.hpp"

#include <gtest/gtest.h>

#include "tests/daemon/cc/support/tmux.hpp"

using namespace mq::daemon::cc;
using Commands = std::vector<std::vector<std::string>>;

namespace {

// Each inner list of `want` is one command. A ";" separates commands when it stands alone or ends
// an unquoted word, so "a;b c" is one command of two words. Empty words vanish even when quoted:
// "a '' b" gives two words and a line holding just "''" gives no command at all. Unfinished input
// is no error here: an open quote ends with the line and a trailing backslash is dropped.
TEST(Tokenize, Lines) {
  const struct {
    std::string line;
    Commands want;
  } cases[] = {
      {"", {}},
      {"  \t ", {}},
      {";", {}},
      {"\"\"", {}},
      {"''", {}},
      {"; ; a", {{"a"}}},
      {"a; b", {{"a"}, {"b"}}},
      {"a;", {{"a"}}},
      // tmux splits both of these at the ";"; here a ";" glued to a
      // character is part of the word.
      {"a ;b", {{"a", ";b"}}},
      {"a;b c", {{"a;b", "c"}}},
      {"a\\; b", {{"a;", "b"}}},
      {"a \\; b", {{"a", ";", "b"}}},
      {"'x''y' \"p\"q", {{"xy", "pq"}}},
      {"a '' b", {{"a", "b"}}},
      {"\"a\\qb\" \"a\\nb\" a\\nb", {{"a\\qb", "a\nb", "anb"}}},
      {"\"\\\\ \\` \\\" \\$ \\t\"", {{"\\ ` \" $ \t"}}},
      {"'it\\'s", {{"it\\s"}}},           // no escapes inside single quotes
      {"\"open ; 'x", {{"open ; 'x"}}},  // quotes closed at the end of the line
      {"'open", {{"open"}}},
      {"a\\", {{"a"}}},
      {"\"a\\", {{"a"}}},
      {"# $HOME ~ {x}", {{"#", "$HOME", "~", "{x}"}}},
      {"send-keys -t %3 \"echo hi\" Enter; display -p x",
       {{"send-keys", "-t", "%3", "echo hi", "Enter"}, {"display", "-p", "x"}}},
      {"a\\ b", {{"a b"}}},
      {"caf\xc3\xa9 \\\xc3\xa9", {{"caf\xc3\xa9", "\xc3\xa9"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_command_line(c.line), c.want) << c.line;
}

// tmux's escapes in double quotes: C's control letters, and backslash-u and
// backslash-U with exactly four and eight hexadecimal digits of a Unicode
// scalar value.
// Outside quotes a backslash only keeps the next character.
TEST(Tokenize, EscapesInDoubleQuotes) {
  const struct {
    std::string line;
    Commands want;
  } cases[] = {
      {R"(p "\u23F1" "\U0001F550")", {{"p", "\xe2\x8f\xb1", "\xf0\x9f\x95\x90"}}},
      {R"(p "\u00e9\u12345")", {{"p", "\xc3\xa9\xe1\x88\xb4" "5"}}},
      {R"(p "\a\b\e\f\r\v")", {{"p", "\a\b\x1b\f\r\v"}}},
      {R"(p "a\u0000b")", {{"p", "ab"}}},
      {R"(p \u0041 '\u0041')", {{"p", "u0041", "\\u0041"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenize_command_line(c.line), c.want) << c.line;

  // The refused values cover too few digits, a surrogate, a number above U+10FFFF, a digit that is
  // not hexadecimal, and a bad escape in the second command of a line.
  const struct {
    std::string line;
    std::string error;
  } refused[] = {
      {R"(p "\u000")", "invalid \\u argument"},
      {R"(p "\U0000000")", "invalid \\U argument"},
      {R"(p "\uD800")", "invalid \\u argument"},
      {R"(p "\U00110000")", "invalid \\U argument"},
      {R"(p "\u00g0")", "invalid \\u argument"},
      {R"(a; p "x\u")", "invalid \\u argument"},
  };
  // One bad escape voids the whole line: the last case has a sound first command "a", yet no
  // command comes back. parse_command_line carries the reason, while tokenize_command_line gives
  // the same empty list as for a blank line, so a caller that must tell the two apart needs the
  // former.
  for (const auto& c : refused) {
    auto got = parse_command_line(c.line);
    ASSERT_FALSE(got) << c.line;
    EXPECT_EQ(got.error().message(), c.error) << c.line;
    EXPECT_TRUE(tokenize_command_line(c.line).empty()) << c.line;
  }
  // A shell command that does not parse is run as it was written.
  EXPECT_EQ(split_command_words(R"(echo "\u0")"), (std::vector<std::string>{R"(echo "\u0")"}));
}

// The commands of a line are joined into one flat word list, so a ";" between them leaves no
// trace. Quoting keeps a blank inside a word, and a line of separators alone gives an empty list.
TEST(Tokenize, SplitCommandWords) {
  EXPECT_EQ(split_command_words("vim a.txt; ls -l"), (std::vector<std::string>{"vim", "a.txt", "ls", "-l"}));
  EXPECT_EQ(split_command_words("'vim a.txt'"), (std::vector<std::string>{"vim a.txt"}));
  EXPECT_TRUE(split_command_words(" ; ").empty());
}

// Lines on which tmux 3.3a and we agree: each word is printed back by
// display-message, so tmux's reply shows how it read the word.
TEST(Tokenize, MatchesTmux) {
  if (!mq::testing::TmuxServer::available()) GTEST_SKIP() << "tmux is not installed";
  // Each command here must be "display -p WORD" with a single word to print, since the loop below
  // takes the word at index 2.
  const std::string lines[] = {
      "display -p a\\;b",       "display -p a; display -p b", "display -p \"x\\ty\"",
      "display -p 'a'\"b\"c",   "display -p \"a\\$b\"",       "display -p \";x\"",
      "display -p 'a;b c'",     "display -p a\\ b",           "display -p \"\\\"q\\\"\"",
      "display -p 'x'\\''y'",
  };
  mq::testing::TmuxServer tmux;
  ASSERT_TRUE(tmux.start("sleep 60"));
  mq::testing::TmuxControlClient client(tmux);
  // Reading up to the session notice gets the client's attach output out of the way before the
  // first command is sent.
  ASSERT_TRUE(client.read_until([](const std::string& l) { return l.rfind("%session-changed", 0) == 0; }));
  // The expected replies come from our own tokenizer. A line with two commands adds two words, so
  // "display -p a; display -p b" expects the replies "a" and "b" in that order.
  std::vector<std::string> want;
  for (const auto& line : lines) {
    for (const auto& command : tokenize_command_line(line)) {
      ASSERT_EQ(command.size(), 3u) << line;
      want.push_back(command[2]);
    }
    ASSERT_TRUE(client.send(line));
  }
  std::vector<std::string> got;
  bool in_block = false;
  // Just the lines between %begin and %end or %error are kept, which leaves out notifications that
  // arrive between replies. The count is checked when a block closes, so a reply of more lines
  // than expected is read whole and shows up in the comparison. An %error block counts too: its
  // text lands in `got` and fails the test with tmux's message.
  ASSERT_TRUE(client.read_until([&](const std::string& l) {
    if (l.rfind("%begin", 0) == 0) {
      in_block = true;
    } else if (l.rfind("%end", 0) == 0 || l.rfind("%error", 0) == 0) {
      in_block = false;
      return got.size() >= want.size();
    } else if (in_block) {
      got.push_back(l);
    }
    return false;
  }));
  EXPECT_EQ(got, want);
}

// CommandArgs is filled as positional words, plain flags, then flag values; `value_flags` names
// the letters that take a value. Such a letter takes the rest of its word, or else the next word
// even if that starts with a dash: with "t", "-ptF" is flag p and t="F", and "-t -x" is t="-x".
// With nothing left the value is empty, and a repeated flag keeps its last value. Flags are still
// read after a positional word, until "--".
TEST(ParseArgs, Words) {
  using V = std::map<char, std::string>;
  const struct {
    std::vector<std::string> words;
    std::string value_flags;
    CommandArgs want;
  } cases[] = {
      {{"-abc"}, "tF", {{}, {'a', 'b', 'c'}, {}}},
      {{"-xtfoo"}, "t", {{}, {'x'}, V{{'t', "foo"}}}},
      {{"-t"}, "t", {{}, {}, V{{'t', ""}}}},
      {{"-t", "-x"}, "t", {{}, {}, V{{'t', "-x"}}}},
      {{"-t", "a", "-t", "b"}, "t", {{}, {}, V{{'t', "b"}}}},
      {{"--", "-t", "x"}, "t", {{"-t", "x"}, {}, {}}},
      {{"name", "-t", "%1"}, "t", {{"name"}, {}, V{{'t', "%1"}}}},
      {{"-", "--foo", "x"}, "", {{"-", "--foo", "x"}, {}, {}}},
      {{"-l", "--", "-t", "x"}, "tN", {{"-t", "x"}, {'l'}, {}}},
      {{"-ptF", "-q"}, "t", {{}, {'p', 'q'}, V{{'t', "F"}}}},
      {{"-P", "-F", "#{window_id}", "vim"}, "tcnFe", {{"vim"}, {'P'}, V{{'F', "#{window_id}"}}}},
  };
  for (const auto& c : cases) {
    CommandArgs got = parse_command_args(c.words, c.value_flags);
    EXPECT_EQ(got.positional, c.want.positional) << testing::PrintToString(c.words);
    EXPECT_EQ(got.flags, c.want.flags) << testing::PrintToString(c.words);
    EXPECT_EQ(got.values, c.want.values) << testing::PrintToString(c.words);
  }
}

// A flag that took a value is not reported by flag(), and an absent one gives nullopt rather than
// an empty string. format_flag prefers the format it is handed, then the value of -F, then
// nothing.
TEST(ParseArgs, Accessors) {
  CommandArgs args = parse_command_args({"-F", "#{pane_id}", "-a"}, "F");
  EXPECT_EQ(args.value('F'), "#{pane_id}");
  EXPECT_EQ(args.value('t'), std::nullopt);
  EXPECT_TRUE(args.flag('a'));
  EXPECT_FALSE(args.flag('F'));
  EXPECT_EQ(format_flag(std::string("given"), args), "given");
  EXPECT_EQ(format_flag(std::nullopt, args), "#{pane_id}");
  EXPECT_EQ(format_flag(std::nullopt, CommandArgs{}), std::nullopt);
}

// A pane, window or session id needs its sign and a decimal number that fits 64 bits, with an
// optional plus but no minus; one past the maximum becomes Other. After a colon, a pane or window
// id wins over what stands before it, so "$2:%9" is pane 9. With "+" or "-" there, a session id in
// front is used instead. Other keeps the text whole, prefix included.
TEST(Target, Parse) {
  using T = CcTarget;
  const struct {
    std::string text;
    CcTarget want;
  } cases[] = {
      {"  %5 ", T{T::Pane{5}}},
      {"%+5", T{T::Pane{5}}},
      {"@7", T{T::Window{7}}},
      {"$2", T{T::Session{2}}},
      {"%", T{T::Other{"%"}}},
      {"%+", T{T::Other{"%+"}}},
      {"%-1", T{T::Other{"%-1"}}},
      {"% 1", T{T::Other{"% 1"}}},
      {"@18446744073709551615", T{T::Window{18446744073709551615u}}},
      {"@18446744073709551616", T{T::Other{"@18446744073709551616"}}},
      {"@x", T{T::Other{"@x"}}},
      {"main:@4", T{T::Window{4}}},
      {"$2:%9", T{T::Pane{9}}},
      {"x:y:@2", T{T::Window{2}}},
      {"main:", T{T::Other{"main:"}}},
      {"main:1.0", T{T::Other{"main:1.0"}}},
      {"$3:+", T{T::Session{3}}},
      {"$3:-", T{T::Session{3}}},
      {"main:+", T{T::Other{"main:+"}}},
      {"$x:+", T{T::Other{"$x:+"}}},
      {"", T{T::Other{""}}},
      {"\xe2\x80\x83@1\xc2\xa0", T{T::Window{1}}},  // Unicode blanks are trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(parse_target(c.text), c.want) << c.text;
}

// The debug form escapes quotes and backslashes inside Other. pane_or_window gives the bare number
// for either kind, so "%3" and "@3" cannot be told apart by its result; sessions and other text
// give nothing.
TEST(Target, DebugFormAndIds) {
  EXPECT_EQ(parse_target("@7").debug(), "Window(7)");
  EXPECT_EQ(parse_target("$0").debug(), "Session(0)");
  EXPECT_EQ(parse_target("%3").debug(), "Pane(3)");
  EXPECT_EQ(parse_target("main").debug(), "Other(\"main\")");
  EXPECT_EQ(parse_target("a\"b\\c").debug(), "Other(\"a\\\"b\\\\c\")");
  EXPECT_EQ(parse_target("%3").pane_or_window(), 3u);
  EXPECT_EQ(parse_target("@4").pane_or_window(), 4u);
  EXPECT_EQ(parse_target("$4").pane_or_window(), std::nullopt);
  EXPECT_EQ(parse_target("x").pane_or_window(), std::nullopt);
}

}  // namespace

namespace {

using mq::daemon::cc::LineCutter;

// Everything `cutter` gives for `chunks` fed one after another; a refusal
// shows as "<too long>".
std::vector<std::string> cut_all(LineCutter& cutter, const std::vector<std::string>& chunks) {
  // One chunk may complete several lines, so next() is called until it has nothing more before the
  // next feed. The cutter is taken by reference so that the caller can still ask it for the
  // unfinished rest.
  std::vector<std::string> out;
  for (const auto& chunk : chunks) {
    cutter.feed(chunk);
    while (auto cut = cutter.next()) {
      auto* line = std::get_if<std::string>(&*cut);
      out.push_back(line ? *line : "<too long>");
    }
  }
  return out;
}

TEST(LineCutter, CutsAtEveryLineEndWithCrLfAsOne) {
  // With the limit of 10, "0123456" plus "789x" makes 11 bytes and is refused once; the "yz" that
  // follows belongs to the same line and is swallowed up to its line end, after which "ok" is cut
  // normally. Ten bytes exactly still pass.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    std::string rest;
  } cases[] = {
      {"CR LF, LF, CR", {"a\r\nb\nc\rd"}, {"a", "b", "c"}, "d"},
      {"CR and LF apart", {"a\r", "\nb\n"}, {"a", "b"}, ""},
      {"LF CR is two ends", {"a\n\rb\n"}, {"a", "", "b"}, ""},
      {"CR CR is two ends", {"a\r\rb\n"}, {"a", "", "b"}, ""},
      {"Ctrl-C removed", {"\x03x\x03\n"}, {"x"}, ""},
      {"split character", {"\xe2\x94", "\x80\n"}, {"\xe2\x94\x80"}, ""},
      {"a line over many chunks", {"ab", "cd", "ef\n"}, {"abcdef"}, ""},
      {"at the limit", {"0123456789\n"}, {"0123456789"}, ""},
      {"past the limit", {"0123456", "789x", "yz\nok\n"}, {"<too long>", "ok"}, ""},
      {"past the limit in one read", {"0123456789x\nok\n"}, {"<too long>", "ok"}, ""},
      {"refused once", {"0123456789x", "0123456789x", "\rok\n"}, {"<too long>", "ok"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cutter for each case keeps a pending line feed or a half-skipped line from leaking
    // into the next one.
    LineCutter cutter(10);
    EXPECT_EQ(cut_all(cutter, c.chunks), c.lines);
    EXPECT_EQ(cutter.take_rest(), c.rest);
  }
  // The line feed owed to a carriage return already cut is not part of
  // what is left over.
  LineCutter cutter(10);
  // The line is given out at the carriage return, without waiting to see whether a line feed
  // follows.
  EXPECT_EQ(cut_all(cutter, {"a\r"}), std::vector<std::string>{"a"});
  // next() is deliberately not called between feed and take_rest, so take_rest itself has to drop
  // the owed line feed; otherwise the result would be "\nrest".
  cutter.feed("\nrest");
  EXPECT_EQ(cutter.take_rest(), "rest");
}

}  // namespace

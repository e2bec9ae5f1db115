// The text helpers of the client subcommands: ticket lifetimes, the AI-proxy
// parameter, ticket link bases and the rows of `ls`.

#include <gtest/gtest.h>

#include <csignal>

#include "daemon/cli/cli_commands.hpp"
#include "platform/base/utf8.hpp"
#include "proto/frame.hpp"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

TEST(ParseTtl, AcceptedValues) {
  struct {
    const char* text;
    uint64_t secs;
  } cases[] = {{"10m", 600},   {"90s", 90},         {"90", 90},   {"2h", 7200},
               {"1d", 86400},  {"  10m \t", 600},   {"0", 0},     {"18446744073709551615", UINT64_MAX},
               // Unicode white space: a no-break space, an em space, an ideographic space.
               {"\u00a010m", 600}, {"2h\u2003", 7200}, {"\u3000" "90s\u00a0", 90}};
  for (const auto& c : cases) {
    auto r = parse_ttl(c.text);
    ASSERT_OK(r) << c.text;
    EXPECT_EQ(*r, c.secs) << c.text;
  }
}

TEST(ParseTtl, RefusedValues) {
  const char* kShape = "ttl must look like 10m, 2h or 90s";
  struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"10M", "unknown ttl unit M"},
      {"10min", "unknown ttl unit min"},
      {"1.5h", "unknown ttl unit .5h"},
      {"10 m", "unknown ttl unit  m"},
      // The cause says what is wrong with the text, in its words.
      {"m", std::string(kShape) + ": m does not start with a whole number"},
      {"-5m", std::string(kShape) + ": a ttl cannot be negative: -5m"},
      {"+5m", std::string(kShape) + ": +5m does not start with a whole number"},
      {"", std::string(kShape) + ": the ttl is empty"},
      {" \t", std::string(kShape) + ": the ttl is empty"},
      {"123456789012345678901", std::string(kShape) + ": 123456789012345678901 is too large a number"},
      // The unit must not make the lifetime wrap round.
      {"18446744073709551615m", "ttl 18446744073709551615m is too long"},
      {"213503982334602d", "ttl 213503982334602d is too long"},
  };
  for (const auto& c : cases) {
    auto r = parse_ttl(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // The largest whole number of days that fits is accepted.
  EXPECT_OK(parse_ttl("213503982334601d"));
}

// A ticket lives 5 s to 24 h: a lifetime outside that is refused, not made
// the nearest one that is allowed behind the user's back.
TEST(ParseTicketTtl, RefusesWhatATicketCannotLive) {
  struct {
    const char* text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0s", "ttl 0s is shorter than the 5 s a ticket lives at least"},
      {"4", "ttl 4 is shorter than the 5 s a ticket lives at least"},
      {"5s", ""},
      {"24h", ""},
      {"1d", ""},
      {" 86401 ", "ttl 86401 is longer than the 24 h a ticket may live"},
      {"100000h", "ttl 100000h is longer than the 24 h a ticket may live"},
      {"-5m", "ttl must look like 10m, 2h or 90s: a ttl cannot be negative: -5m"},
  };
  for (const auto& c : cases) {
    auto r = parse_ticket_ttl(c.text);
    EXPECT_EQ(r.ok() ? std::string() : r.error().to_string(), c.error) << c.text;
  }
}

TEST(TicketLink, PercentEncodingAndBase) {
  EXPECT_EQ(percent_encode("a b/c\xC3\xA9-._~Z9"), "a%20b%2Fc%C3%A9-._~Z9");
  EXPECT_EQ(ai_proxy_param(std::nullopt), "");
  EXPECT_EQ(ai_proxy_param(std::string()), "&ai=");
  EXPECT_EQ(ai_proxy_param(std::string("x y")), "&ai=x%20y");
  EXPECT_EQ(trim_trailing_hashes("https://h/##"), "https://h/");
  EXPECT_EQ(trim_trailing_hashes("https://h/"), "https://h/");
  EXPECT_EQ(default_web_base_url(std::string("https://mine/")), "https://mine/");
}

TEST(LsRow, ColumnsPadAndLongValuesShiftTheRest) {
  EXPECT_EQ(format_session_line("1", "running", "80x24", "-", "vim", "vim a"),
            "1    running  80x24   -          vim (vim a)");
  EXPECT_EQ(format_session_line("12345", "exit:-1", "120x36", "viewer12", "t", "c"),
            "12345 exit:-1  120x36  viewer12   t (c)");
}

}  // namespace
TEST(BackgroundStart, TheLastLinesOfTheLog) {
  struct {
    const char* log;
    const char* tail;
  } cases[] = {
      {"", ""},
      {"one\ntwo\nthree", "one\ntwo\nthree"},
      {"one\ntwo\nthree\n", "one\ntwo\nthree"},  // a final line feed makes no empty line
      {"a\r\nb\r\n", "a\nb"},
      {"1\n2\n3\n4\n5\n6\n7\n", "3\n4\n5\n6\n7"},
      {"\n\nlast\n", "\n\nlast"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_log_lines(c.log, 5), c.tail) << c.log;
}

TEST(BackgroundStart, HowTheDaemonEnded) {
  EXPECT_EQ(format_wait_status(1 << 8), "exit status: 1");
  EXPECT_EQ(format_wait_status(0), "exit status: 0");
  EXPECT_EQ(format_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(format_wait_status(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(BackgroundStart, PathsThatAreNotUtf8StillTravel) {
  EXPECT_EQ(utf8::lossy("/home/ren\xc3\xa9", utf8::Replace::EachByte), "/home/ren\xc3\xa9");
  EXPECT_EQ(utf8::lossy("/tmp/\xff\xfex", utf8::Replace::EachByte), "/tmp/\xef\xbf\xbd\xef\xbf\xbdx");
  EXPECT_EQ(utf8::lossy("/tmp/\xc3", utf8::Replace::EachByte), "/tmp/\xef\xbf\xbd");
}

}  // namespace mq

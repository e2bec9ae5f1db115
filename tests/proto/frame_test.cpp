// Frame encoding and decoding on byte buffers: sizes at the limits, refusals
// of the reader, reassembly across reads, and the shared text helpers.
#include "proto/frame.hpp"

#include <cstring>

#include <capnp/any.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include "proto/schema.capnp.h"
#include "tests/support/ok.hpp"

namespace mq {
namespace {

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// A Ping request frame with the given value.
Bytes ping_frame(uint64_t value) {
  OutMessage m;
  m.initRoot<wire::Request>().initPing().setValue(value);
  Bytes out;
  EXPECT_OK(append_frame(out, m));
  return out;
}

uint64_t ping_value(InMessage& m) {
  auto root = m->root<wire::Request>();
  EXPECT_OK(root);
  return root->getPing().getValue();
}

// A message whose serialisation is exactly `words` words (one segment): a
// root struct holding Data sized to fill the rest.
size_t build_sized(OutMessage& m, size_t words) {
  // table (1) + root pointer (1) + Request struct (2 data + 3 ptrs) + data.
  size_t fixed = 1 + 1 + 5;
  auto g = m.initRoot<wire::Request>().initPipeData();
  g.initData(unsigned((words - fixed) * 8));
  return capnp::computeSerializedSizeInWords(m);
}

TEST(FrameTest, SizeLimitOfTheWriter) {
  // Built in a first segment big enough that the message stays one segment.
  struct Case {
    size_t words;
    bool ok;
  } cases[] = {{131'072, true}, {131'073, false}};
  for (auto c : cases) {
    capnp::MallocMessageBuilder m(140'000, capnp::AllocationStrategy::FIXED_SIZE);
    size_t fixed = 1 + 1 + 5;
    m.initRoot<wire::Request>().initPipeData().initData(unsigned((c.words - fixed) * 8));
    ASSERT_EQ(capnp::computeSerializedSizeInWords(m), c.words);
    Bytes out = {9, 9};
    auto s = append_frame(out, m);
    EXPECT_EQ(s.ok(), c.ok) << c.words;
    if (c.ok) {
      ASSERT_EQ(out.size(), 2 + 4 + c.words * 8);
      EXPECT_EQ(out[2] | out[3] << 8 | out[4] << 16 | uint32_t(out[5]) << 24, 1'048'576u);
    } else {
      EXPECT_EQ(s.error().message(), "frame of 1048584 bytes exceeds the 1048576 byte limit");
      EXPECT_TRUE(s.error().is(ErrorKind::TooLarge));
      EXPECT_EQ(out, (Bytes{9, 9}));  // nothing appended
    }
  }
}

TEST(FrameTest, TooLargeClampsToU32) {
  EXPECT_EQ(FrameError::too_large(uint64_t(1) << 40).to_string(),
            "frame of 4294967295 bytes exceeds the 1048576 byte limit");
  EXPECT_EQ(FrameError::codec_error("boom").to_string(), "capnp: boom");
}

TEST(FrameTest, BuiltMessagesStartWithA1024WordSegment) {
  OutMessage m;
  m.initRoot<wire::Request>().initPing().setValue(1);
  // Filling the first segment completely keeps the message in one segment.
  OutMessage big;
  size_t words = build_sized(big, 1'000);
  EXPECT_EQ(words, 1'000u);
  EXPECT_EQ(big.getSegmentsForOutput().size(), 1u);
}

TEST(FrameTest, RoundTripAndReassembly) {
  Bytes a = ping_frame(7), b = ping_frame(8);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());

  // Two frames in one read come out of two calls.
  FrameDecoder d;
  d.feed(both);
  auto first = d.next();
  ASSERT_TRUE(first && first->ok());
  EXPECT_EQ(ping_value(first->value()), 7u);
  auto second = d.next();
  ASSERT_TRUE(second && second->ok());
  EXPECT_EQ(ping_value(second->value()), 8u);
  EXPECT_FALSE(d.next());

  // The same bytes one at a time: nothing until each frame is complete.
  FrameDecoder slow;
  std::vector<uint64_t> got;
  for (uint8_t byte : both) {
    slow.feed(std::span(&byte, 1));
    while (auto r = slow.next()) {
      ASSERT_TRUE(r->ok());
      got.push_back(ping_value(r->value()));
    }
  }
  EXPECT_EQ(got, (std::vector<uint64_t>{7, 8}));
}

TEST(FrameTest, ReceivedMessageOutlivesTheBuffer) {
  FrameDecoder d;
  d.feed(ping_frame(42));
  auto r = d.next();
  ASSERT_TRUE(r && r->ok());
  InMessage m = std::move(r->value());
  d.feed(ping_frame(1));  // reuses the decoder's buffer
  ASSERT_TRUE(d.next());
  EXPECT_EQ(ping_value(m), 42u);
}

TEST(FrameTest, PrefixLimitIsCheckedBeforeTheBody) {
  {
    FrameDecoder d;
    Bytes p;
    put_u32(p, 1'048'577);
    d.feed(p);
    auto r = d.next();
    ASSERT_TRUE(r);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().message(), "frame of 1048577 bytes exceeds the 1048576 byte limit");
    EXPECT_TRUE(r->error().is(ErrorKind::TooLarge));
    EXPECT_EQ(d.buffered(), 4u);  // nothing consumed
  }
  {
    FrameDecoder d;
    Bytes p;
    put_u32(p, 1'048'576);
    d.feed(p);
    EXPECT_FALSE(d.next());  // waits for the body
  }
}

TEST(FrameTest, BadBodiesAreCodecErrorsAndTheNextFrameStillReads) {
  auto body_frame = [](Bytes body) {
    Bytes f;
    put_u32(f, uint32_t(body.size()));
    f.insert(f.end(), body.begin(), body.end());
    return f;
  };
  Bytes announce_more;  // one segment of 4 words, only 1 word present
  put_u32(announce_more, 0);
  put_u32(announce_more, 4);
  announce_more.resize(16, 0);
  Bytes too_many;  // 512 segments of 0 words
  put_u32(too_many, 511);
  too_many.resize(4 + 4 * 512 + 4, 0);
  Bytes over_traversal;  // one segment announcing more words than the limit
  put_u32(over_traversal, 0);
  put_u32(over_traversal, 4'194'305);
  Bytes cut_table;  // 3 segments but the table is cut short
  put_u32(cut_table, 2);
  put_u32(cut_table, 0);

  struct Case {
    const char* name;
    Bytes body;
    std::string error;
  } cases[] = {
      {"empty body", {}, "capnp: message ends inside its segment table"},
      {"short table", cut_table, "capnp: message ends inside its segment table"},
      {"segments past the end", announce_more,
       "capnp: message announces 4 words of segments but the frame holds 8 bytes"},
      {"512 segments", too_many, "capnp: message has 512 segments; at most 511 are accepted"},
      {"over the traversal limit", over_traversal,
       "capnp: message of 4194305 words exceeds the traversal limit of 4194304 words"},
  };
  for (auto& c : cases) {
    FrameDecoder d;
    d.feed(body_frame(c.body));
    d.feed(ping_frame(5));
    auto r = d.next();
    ASSERT_TRUE(r) << c.name;
    ASSERT_FALSE(r->ok()) << c.name;
    EXPECT_EQ(r->error().message(), c.error) << c.name;
    EXPECT_FALSE(r->error().is(ErrorKind::TooLarge)) << c.name;
    auto next = d.next();
    ASSERT_TRUE(next && next->ok()) << c.name;
    EXPECT_EQ(ping_value(next->value()), 5u) << c.name;
  }
}

TEST(FrameTest, SegmentCountsUpTo511AreAccepted) {
  Bytes body;
  put_u32(body, 510);  // 511 segments; the root segment holds one null pointer
  put_u32(body, 1);
  for (int i = 1; i < 511; ++i) put_u32(body, 0);
  body.resize((511 + 2) / 2 * 8 + 8, 0);
  auto m = ReceivedMessage::parse(body);
  ASSERT_OK(m);
  auto root = (*m)->root<wire::Request>();
  ASSERT_OK(root);
  EXPECT_EQ(root->which(), wire::Request::HELLO);
}

TEST(FrameTest, TrailingBytesInTheBodyAreIgnored) {
  Bytes f = ping_frame(3);
  f.insert(f.end(), 16, 0xAB);
  uint32_t n = uint32_t(f.size() - 4);
  std::memcpy(f.data(), &n, 4);
  FrameDecoder d;
  d.feed(f);
  auto r = d.next();
  ASSERT_TRUE(r && r->ok());
  EXPECT_EQ(ping_value(r->value()), 3u);
}

TEST(FrameTest, AWrongPointerKindIsADecodingErrorNotACrash) {
  // The root pointer points at a list, not a struct.
  Bytes body;
  put_u32(body, 0);
  put_u32(body, 2);
  uint64_t list_ptr = 1 | (uint64_t(2) << 32) | (uint64_t(0) << 35);  // list, byte elements, 0 long
  for (int i = 0; i < 8; ++i) body.push_back(uint8_t(list_ptr >> (8 * i)));
  body.resize(8 + 16, 0);
  auto m = ReceivedMessage::parse(body);
  ASSERT_OK(m);
  EXPECT_FALSE((*m)->root<wire::Request>().ok());
}

// The reader limits hold for every access after parsing, not only for the
// parse: a chain of structs nested deeper than 32 fails where it passes the
// limit, and data read over and over (each read counts against the traversal
// limit) stops once 4,194,304 words have been read.
TEST(FrameTest, NestingAndTraversalLimitsHoldOnLaterReads) {
  // depth structs, each with no data and one pointer to the next; the last
  // pointer is null. Every struct pointer points at the word right after it.
  auto chain = [](int depth) {
    Bytes body;
    put_u32(body, 0);
    put_u32(body, uint32_t(depth + 1));
    for (int i = 0; i < depth; ++i) put_u32(body, 0), put_u32(body, 1u << 16);  // 0 data words, 1 pointer
    body.resize(body.size() + 8, 0);
    return body;
  };
  // How many structs can be reached, following the chain from the root.
  auto reachable = [](const Bytes& body) {
    auto m = ReceivedMessage::parse(body);
    EXPECT_OK(m);
    int n = 0;
    try {
      auto s = (*m)->reader().getRoot<capnp::AnyStruct>();
      for (++n; !s.getPointerSection()[0].isNull(); ++n) s = s.getPointerSection()[0].getAs<capnp::AnyStruct>();
    } catch (const kj::Exception&) {
      return -n;  // stopped by the limit after n structs
    }
    return n;
  };
  EXPECT_EQ(reachable(chain(kNestingLimit)), kNestingLimit);
  EXPECT_EQ(reachable(chain(kNestingLimit + 1)), -kNestingLimit);
  EXPECT_EQ(reachable(chain(200)), -kNestingLimit);

  // 65,536 words of data read again and again: each read costs those words
  // and a few for the structs on the way, so 63 reads fit in 4,194,304 words
  // (the library's own default would allow about twice as many).
  OutMessage big;
  big.initRoot<wire::Request>().initPipeData().initData(65'536 * 8);
  Bytes f;
  ASSERT_OK(append_frame(f, big));
  auto m = ReceivedMessage::parse(std::span(f).subspan(4));
  ASSERT_OK(m);
  int reads = 0;
  try {
    for (; reads < 200; ++reads) (void)(*m)->reader().getRoot<wire::Request>().getPipeData().getData();
  } catch (const kj::Exception& e) {
    EXPECT_NE(std::string(e.getDescription().cStr()).find("traversal limit"), std::string::npos)
        << e.getDescription().cStr();
  }
  EXPECT_GE(reads, 62);
  EXPECT_LE(reads, 64);
}

TEST(FrameTest, TakeBufferedReturnsUnreadBytesInOrder) {
  FrameDecoder d;
  Bytes f = ping_frame(1);
  f.insert(f.end(), {'l', 'i', 'n', 'e'});
  d.feed(f);
  ASSERT_TRUE(d.next());
  EXPECT_EQ(d.take_buffered(), (Bytes{'l', 'i', 'n', 'e'}));
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(FrameTest, Utf8Checks) {
  struct Case {
    std::string bytes;
    bool ok;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xf0\x9f\x98\x80", true},       // U+1F600
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\xff", false},
      {"a\x80", false},                 // stray continuation
  };
  for (auto& c : cases) {
    std::span<const uint8_t> s(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
    EXPECT_EQ(check_utf8(s).ok(), c.ok) << c.bytes;
    capnp::Text::Reader t(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(text_to_string(t).ok(), c.ok);
    EXPECT_EQ(text_to_optional_string(t).ok(), c.ok);
  }
  auto empty = text_to_optional_string(capnp::Text::Reader(""));
  ASSERT_OK(empty);
  EXPECT_FALSE(empty->has_value());
}

TEST(FrameTest, NotInSchemaText) {
  EXPECT_EQ(not_in_schema(23).message(), "Enum value or union discriminant 23 was not present in the schema.");
}

}  // namespace
}  // namespace mq

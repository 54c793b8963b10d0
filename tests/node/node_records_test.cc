/*
 * Checks the fixed-size node record helpers byte by byte. ComposeRequest lays out station digits,
 * job, code, parameter and optional priority over a space-padded record with its end mark.
 * PutStrings and GetChainString build and walk a string chain from offset 14. EncodeBlock and
 * DecodeBlock place raw data from offset 6 with a hex end field, and the count and parameter
 * readers parse hex fields.
 */
#include "node/node_records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace node {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Byte i is (i * 37 + 11) mod 256, so neighbouring bytes differ and a shifted or cut copy no
// longer compares equal.
Bytes Pattern(size_t n) {
  Bytes data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + 11);
  return data;
}

TEST(NodeRecordsTest, RequestHeaderLayout) {
  uint8_t r[RECORD_SIZE];
  // Station 5 becomes the digits 05 and two spaces, 8015 fills 6..9 and kPriority appends 0010 at
  // 10..13.
  ComposeRequest(r, 5, 3, 'A', "8015", kPriority);
  EXPECT_EQ(Text(r, 4), "05  ");
  EXPECT_EQ(r[REC_JOB], 3);
  EXPECT_EQ(r[REC_CODE], 'A');
  EXPECT_EQ(Text(r + 6, 8), "80150010");
  EXPECT_EQ(r[14], ' ');
  EXPECT_EQ(r[254], ' ');
  EXPECT_EQ(r[REC_END_MARK], RECORD_END_MARK);

  // An eight-character parameter (a block count) without priority.
  ComposeRequest(r, 12, 200, 'C', "00000000", nullptr);
  EXPECT_EQ(Text(r, 2), "12");
  EXPECT_EQ(r[REC_JOB], 200);
  EXPECT_EQ(Text(r + 6, 9), "00000000 ");
}

TEST(NodeRecordsTest, StringsAreChainedFromOffset14) {
  uint8_t r[RECORD_SIZE];
  ComposeRequest(r, 5, 3, 'T', "800E", kPriority);
  const std::string_view strings[] = {"/ED/f.txt", "LIST"};
  // Each string is followed by one space and then the chain byte holding the next offset: 15 + 9 +
  // 1 = 25, then 26 + 4 + 1 = 31, where a zero ends the chain.
  ASSERT_TRUE(PutStrings(r, strings, 2));
  EXPECT_EQ(r[14], 25);  // the next chain byte
  EXPECT_EQ(Text(r + 15, 10), "/ED/f.txt ");
  EXPECT_EQ(r[25], 31);
  EXPECT_EQ(Text(r + 26, 5), "LIST ");
  EXPECT_EQ(r[31], 0);
  EXPECT_EQ(r[REC_END_MARK], RECORD_END_MARK);

  char text[RECORD_SIZE];
  // The return value is the offset of the next chain byte, which feeds the second call.
  const int next = GetChainString(text, sizeof text, r, 14);
  EXPECT_STREQ(text, "/ED/f.txt");
  GetChainString(text, sizeof text, r, next);
  EXPECT_STREQ(text, "LIST");
}

TEST(NodeRecordsTest, StringsThatDoNotFitAreRefusedWholesale) {
  // One string may take 238 characters: its zero byte then lands at 254,
  // just before the end mark.
  const std::string longest(238, 'x');
  const std::string tooLong(239, 'x');
  uint8_t r[RECORD_SIZE];
  ComposeRequest(r, 1, 1, 'S', "8008", kPriority);
  const std::string_view fits[] = {longest};
  ASSERT_TRUE(PutStrings(r, fits, 1));
  EXPECT_EQ(r[14], 254);
  EXPECT_EQ(r[254], 0);
  EXPECT_EQ(r[REC_END_MARK], RECORD_END_MARK);

  ComposeRequest(r, 1, 1, 'S', "8008", kPriority);
  const std::string_view single[] = {tooLong};
  EXPECT_FALSE(PutStrings(r, single, 1));
  const std::string forty(40, 'y');
  const std::string_view pair[] = {std::string_view(longest).substr(0, 200), forty};
  // 200 characters put the chain byte at 216, and 40 more would need it at 258, beyond 254, so the
  // first string is not kept either.
  EXPECT_FALSE(PutStrings(r, pair, 2));
  EXPECT_EQ(r[14], ' ');  // nothing written
}

TEST(NodeRecordsTest, BlockLayouts) {
  struct Case {
    size_t size;
    const char* endField;  // bytes 253..254, or "G" for a full block
  };
  // The end field is the hex offset just past the data: 6 + 246 = 252 = FC. 248 bytes fill 6..253,
  // and a 'G' at 254 marks the full block instead.
  const Case cases[] = {{0, "06"}, {1, "07"}, {246, "FC"}, {247, "FD"}, {248, "G"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const Bytes data = Pattern(c.size);
    uint8_t r[RECORD_SIZE];
    ComposeRequest(r, 1, 9, 'B', nullptr, nullptr);
    EncodeBlock(r, data.data(), data.size());
    EXPECT_EQ(r[REC_CODE], 'B');
    EXPECT_EQ(r[REC_END_MARK], RECORD_END_MARK);
    if (std::string(c.endField) == "G") {
      EXPECT_EQ(r[254], 'G');
    } else {
      EXPECT_EQ(Text(r + 253, 2), c.endField);
      // Between the data and the end field only spaces.
      for (size_t i = 6 + c.size; i < 253; ++i) ASSERT_EQ(r[i], ' ') << i;
    }
    const uint8_t* decoded = nullptr;
    size_t size = 0;
    ASSERT_TRUE(DecodeBlock(r, &decoded, &size));
    EXPECT_EQ(Bytes(decoded, decoded + size), data);
  }
}

TEST(NodeRecordsTest, DecodeBlockOfHostileEndFields) {
  struct Case {
    const char* field;  // bytes 253..254
    bool valid;
    size_t size;
  };
  // Lower-case hex is read, and offsets of 6 or less give an empty block. An unreadable field
  // returns false but still sets size 0 and data r + 6; G0 fails because the G must sit at 254.
  const Case cases[] = {
      {"FF", true, 249},  // the largest offset takes 6..254, never the end mark
      {"fd", true, 247},  {"06", true, 0},  {"03", true, 0}, {"00", true, 0},
      {"ZZ", false, 0},   {"G0", false, 0}, {"  ", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    uint8_t r[RECORD_SIZE];
    std::memset(r, 'x', sizeof r);
    r[253] = static_cast<uint8_t>(c.field[0]);
    r[254] = static_cast<uint8_t>(c.field[1]);
    const uint8_t* data = nullptr;
    size_t size = 99;
    EXPECT_EQ(DecodeBlock(r, &data, &size), c.valid);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(data, r + 6);
  }
}

TEST(NodeRecordsTest, BlockCountsAndParameters) {
  uint8_t r[RECORD_SIZE];
  std::memset(r, ' ', sizeof r);
  // 70000 is 0x11170, written as eight hex digits at 6..13.
  PutBlockCount(r, 70000);
  EXPECT_EQ(Text(r + 6, 9), "00011170 ");
  uint32_t count = 0;
  ASSERT_TRUE(ReadBlockCount(r, &count));
  EXPECT_EQ(count, 70000u);
  PutBlockCount(r, 0xFFFFFFFFu);
  ASSERT_TRUE(ReadBlockCount(r, &count));
  EXPECT_EQ(count, 0xFFFFFFFFu);
  std::memcpy(r + 6, "0001 170", 8);
  EXPECT_FALSE(ReadBlockCount(r, &count));

  std::memcpy(r + 6, "0032", 4);
  EXPECT_EQ(ReadParam16(r), 50);
  std::memcpy(r + 6, "FFFF", 4);
  EXPECT_EQ(ReadParam16(r), 0xFFFF);
  std::memcpy(r + 6, "00-1", 4);
  // Text that is not four hex digits reads as -1.
  EXPECT_EQ(ReadParam16(r), -1);
}

}  // namespace
}  // namespace node

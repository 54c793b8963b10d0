// The record's string chain, hex fields, header composition and dispatch.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_lodex.h"
#include "server/engine.h"
#include "server/record.h"

namespace {

TEST(ChainString, PutDashAtFourteenWritesChainSeparatorAndZero) {
  uint8_t r[RECORD_SIZE];
  std::memset(r, ' ', sizeof r);
  // The string goes right after the chain byte at 14, one separator byte is left untouched, and a
  // zero goes at the next chain position; that position, 14 + 1 + 2 = 17, is both stored in r[14]
  // and returned.
  EXPECT_EQ(PutChainString(r, "-", REC_CHAIN), 17);
  EXPECT_EQ(r[14], 17);
  EXPECT_EQ(r[15], '-');
  EXPECT_EQ(r[16], ' ');
  EXPECT_EQ(r[17], 0);
  EXPECT_EQ(r[18], ' ');
}

TEST(ChainString, ChainByteTwentyCarriesFourCharactersAndIgnoresSeparator) {
  uint8_t r[RECORD_SIZE];
  std::memset(r, ' ', sizeof r);
  r[14] = 20;
  std::memcpy(r + 15, "abcdX", 5);  // X at 19 is the separator
  r[20] = 30;
  char text[64];
  // The string length is the chain value minus the start minus 2: 20 - 14 - 2 = 4, so the byte at
  // 19 is skipped as the separator, and the chain value itself is returned.
  EXPECT_EQ(GetChainString(text, sizeof text, r, REC_CHAIN), 20);
  EXPECT_STREQ(text, "abcd");
}

TEST(ChainString, TwoStringsRoundTripAndZeroByteEndsAString) {
  uint8_t r[RECORD_SIZE];
  std::memset(r, ' ', sizeof r);
  int p = PutChainString(r, "/ED/host.txt", REC_CHAIN);
  // The second string starts at the offset the first call returned, where the first left its zero
  // chain byte.
  PutChainString(r, "NODE.TXT", p);
  char first[240], second[256];
  const int next = GetChainString(first, sizeof first, r, REC_CHAIN);
  GetChainString(second, sizeof second, r, next);
  EXPECT_STREQ(first, "/ED/host.txt");
  EXPECT_STREQ(second, "NODE.TXT");

  // A zero byte inside a string ends it early although the chain byte still spans the whole text.
  r[15 + 3] = 0;  // cuts string 1 after "/ED"
  GetChainString(first, sizeof first, r, REC_CHAIN);
  EXPECT_STREQ(first, "/ED");
}

// A hostile record may point its chain anywhere; nothing is read outside the
// 256 bytes and a chain that points backwards carries no string.
TEST(ChainString, HostileChainBytesGiveEmptyStrings) {
  struct Case {
    int chainValue;
    const char* expected;
  };
  const Case cases[] = {
      {0, ""},    // below p + 2
      {14, ""},   // points at itself
      {15, ""},   // p + 1: negative length
      {16, ""},   // p + 2: empty string
      {255, ""},  // up to the end mark: 239 characters of zero bytes -> empty
  };
  for (const Case& c : cases) {
    // A zeroed record, so each case holds only its chain byte and zeros after it.
    uint8_t r[RECORD_SIZE] = {};
    r[14] = static_cast<uint8_t>(c.chainValue);
    char text[240];
    // Prefilled with 'x' so that an output left untouched or unterminated would show.
    std::memset(text, 'x', sizeof text);
    GetChainString(text, sizeof text, r, REC_CHAIN);
    EXPECT_STREQ(text, c.expected) << "chain byte " << c.chainValue;
  }
  // A full-length string 1 is 239 characters and fits the 240-byte field.
  uint8_t r[RECORD_SIZE];
  std::memset(r, 'a', sizeof r);
  r[14] = 255;
  char text[240];
  // 255 - 14 - 2 = 239 characters plus the terminator fill the 240-byte buffer exactly.
  EXPECT_EQ(GetChainString(text, sizeof text, r, REC_CHAIN), 255);
  EXPECT_EQ(std::strlen(text), 239u);
  // Starting offsets outside the record never read it.
  EXPECT_EQ(GetChainString(text, sizeof text, r, 256), 255);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(GetChainString(text, sizeof text, r, -3), 255);
  EXPECT_STREQ(text, "");
}

TEST(ChainString, PutCutsATextThatWouldRunOverTheEndMark) {
  uint8_t r[RECORD_SIZE];
  std::memset(r, ' ', sizeof r);
  r[255] = RECORD_END_MARK;
  const std::string longText(400, 'z');
  const int next = PutChainString(r, longText.c_str(), REC_CHAIN);
  // Writing stops at 254 so the zero written at the returned offset lands below the end mark at
  // 255; the string gets 254 - 14 - 2 = 238 characters.
  EXPECT_EQ(next, 254);
  EXPECT_EQ(r[255], RECORD_END_MARK) << "the end mark stays";
  char text[240];
  GetChainString(text, sizeof text, r, REC_CHAIN);
  EXPECT_EQ(std::strlen(text), 238u);
}

TEST(ParseHex16, DigitsLettersAndSignedResult) {
  struct Case {
    const char* text;
    int value;
  };
  const Case cases[] = {
      {"0010", 16}, {"fd", 253},  {"FD", 253},  {"FFFF", -1}, {"7FFF", 32767},
      {"8000", -32768}, {"0FFF", 4095}, {"", 0}, {"12345", 0x2345}, {"0009", 9},
  };
  // Values are signed 16 bits: "FFFF" is -1 and "8000" is -32768; a fifth digit pushes the first
  // one out, so "12345" gives 0x2345, and an empty text gives 0.
  for (const Case& c : cases) EXPECT_EQ(ParseHex16(c.text), c.value) << c.text;
}

TEST(ParseHex16, FieldReadsExactlyItsWidth) {
  const uint8_t field[] = {'0', '0', '3', '2', '9', '9'};
  // Only the first 4 bytes, "0032", count; the trailing "99" is never read.
  EXPECT_EQ(ParseHex16Field(field, 4), 0x32);
  const uint8_t count[] = {'0', '0', '0', '1', '1', '1', '7', '0', '9'};
  // The 32-bit field reads eight digits, "00011170", and ignores the ninth; "FFFFFFFF" stays
  // unsigned.
  EXPECT_EQ(ParseHex32Field(count), 0x11170u);
  const uint8_t big[] = {'F', 'F', 'F', 'F', 'F', 'F', 'F', 'F'};
  EXPECT_EQ(ParseHex32Field(big), 0xFFFFFFFFu);
}

TEST(ComposeHeader, PriorityCopiedOnlyForOpeningCodes) {
  FakeLodex lodex;
  Auftrag job{};
  job.station[0] = '0';
  job.station[1] = '5';
  // 259 is 256 + 3, so the job byte at 4 carries 3.
  job.atragnr = 3 + 256;  // only the low byte travels
  std::strcpy(job.priority, "0010");
  for (char code : std::string("ABCDGIJKLMOQRSTU")) {
    ClearReply();
    ComposeHeader(&job, code);
    const uint8_t* r = Reply();
    EXPECT_EQ(r[0], '0');
    EXPECT_EQ(r[1], '5');
    EXPECT_EQ(r[2], ' ');
    EXPECT_EQ(r[4], 3);
    EXPECT_EQ(r[5], code);
    EXPECT_EQ(r[255], RECORD_END_MARK);
    // Only these codes copy the job's priority into bytes 10 to 13; the others leave four spaces.
    const bool copies = std::string("ADMQRST").find(code) != std::string::npos;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r) + 10, 4), copies ? "0010" : "    ")
        << code;
  }
}

TEST(ComposeHeader, ShortPriorityCopiesOnlyWhatIsSet) {
  FakeLodex lodex;
  Auftrag job{};
  job.station[0] = '0';
  job.station[1] = '1';
  std::strcpy(job.priority, "01");
  ClearReply();
  ComposeHeader(&job, 'A');
  // A shorter priority is copied up to its end, and the rest of the field keeps its spaces.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Reply()) + 10, 4), "01  ");
}

// Codes without a handler are logged with their byte and get no answer.
TEST(Dispatch, UnknownCodesAreLoggedAndNotAnswered) {
  struct Case {
    uint8_t code;
    const char* hex;
  };
  // Covers letters past the handled ones, a lower-case letter, and the 0 and 0xFF bytes; each is
  // logged as two lower-case hex digits.
  const Case cases[] = {{'V', "56"}, {'Z', "5a"}, {'a', "61"}, {0, "00"}, {0xFF, "ff"}, {'@', "40"}};
  for (const Case& c : cases) {
    FakeLodex lodex;
    auto r = MakeRequest("07", 3, 'A');
    r[REC_CODE] = c.code;
    DispatchRequest(r);
    ASSERT_EQ(lodex.errors.size(), 1u);
    EXPECT_EQ(lodex.errors[0],
              std::string("Protocol error! Unknown function code: =x") + c.hex +
                  " -> >> WRONG FUNCTIONCODE");
    EXPECT_TRUE(lodex.sent.empty());
    EXPECT_TRUE(Jobs().empty());
  }
}

TEST(HandleRequest, StationByteBecomesTwoCharacters) {
  struct Case {
    uint8_t stationByte;
    const char* chars;
  };
  // Both the tens count and the units are added to '0': 123 gives '0' + 12, which is '<', then
  // '3'; 255 gives '0' + 25, 'I', then '5'.
  const Case cases[] = {{7, "07"}, {0, "00"}, {48, "48"}, {99, "99"}, {123, "<3"}, {255, "I5"}};
  for (const Case& c : cases) {
    FakeLodex lodex;
    uint8_t record[RECORD_SIZE];
    std::memset(record, ' ', sizeof record);
    record[0] = 48;
    record[1] = c.stationByte;
    record[REC_JOB] = 9;
    record[REC_CODE] = 'L';
    std::memcpy(record + REC_PARAM, "0032", 4);
    HandleRequest(record);
    EXPECT_EQ(Request()[0], c.chars[0]);
    EXPECT_EQ(Request()[1], c.chars[1]);
    // The link layer maps the characters back to the station number.
    EXPECT_EQ(DecodeStationChars(Request()), c.stationByte);
  }
}

}  // namespace

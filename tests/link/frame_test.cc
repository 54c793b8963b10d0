// Frame layout, classification, acceptance of received datagrams and the
// packet trace.
#include "link/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/log_mask.h"
#include "common/scripted_peer.h"
#include "link/Sockets.h"
#include "log/Log.h"

namespace {

using pdvtest::BuildFrame;
using pdvtest::RecordingSocket;

const platform::Ipv4Address kLoopbackNode{0x7F000001u, 6000};
const platform::Ipv4Address kLanNode{0x0A000007u, 4711};

constexpr char kNonRtos[] = "[PDVSocket] Non-RTOS-data received on socket, ignored";
constexpr char kOtherNode[] = "[PDVSocket] PDV-message for other node received, ignored";

// Builds a control-length frame of zeros with the 12-byte magic at 0..11 and the four type letters
// at 12..15. kControlLength must be at least 16 for the two copies to fit.
std::vector<uint8_t> FrameWithLetters(const char* letters) {
  std::vector<uint8_t> f(pdvtest::kControlLength, 0);
  std::memcpy(f.data(), "VESTRAL LDX ", 12);
  std::memcpy(f.data() + 12, letters, 4);
  return f;
}

// Each case changes only bytes 12..15, so whatever decides the frame type lies in those four
// letters.
TEST(ClassifyFrameTest, DecidesByTheFourLetters) {
  struct Case {
    const char* letters;
    PDVFrameType expected;
  };
  const Case cases[] = {
      {"SYNC", PDV_SYNC},    {"SACK", PDV_SACK},    {"SREQ", PDV_SREQ},    {"DATA", PDV_DATA},
      {"REPT", PDV_REPT},    {"DACK", PDV_DACK},    {"NACK", PDV_NACK},
      // Only D, N and S may stand before "ACK".
      {"XACK", PDV_UNKNOWN}, {"AACK", PDV_UNKNOWN}, {"RACK", PDV_UNKNOWN},
      // Case-sensitive, exact.
      {"sync", PDV_UNKNOWN}, {"dack", PDV_UNKNOWN}, {"Sack", PDV_UNKNOWN}, {"DAck", PDV_UNKNOWN},
      {"data", PDV_UNKNOWN}, {"DATa", PDV_UNKNOWN}, {"SYN ", PDV_UNKNOWN}, {"REPE", PDV_UNKNOWN},
      {"SREQ", PDV_SREQ},    {"\0ACK", PDV_UNKNOWN}, {"DAC\0", PDV_UNKNOWN},
      {"    ", PDV_UNKNOWN},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> f = FrameWithLetters(c.letters);
    // Building the message from four bytes shows letters with an embedded NUL, such as "\0ACK",
    // instead of cutting them at the NUL.
    EXPECT_EQ(ClassifyFrame(f.data()), c.expected) << std::string(c.letters, 4);
  }
}

TEST(ClassifyFrameTest, IgnoresEverythingButTheTypeBytes) {
  // A wrong magic or odd node bytes do not change the type.
  std::vector<uint8_t> f = FrameWithLetters("DACK");
  std::memset(f.data(), 'x', 12);
  std::memset(f.data() + 16, 0xFF, 6);
  EXPECT_EQ(ClassifyFrame(f.data()), PDV_DACK);
}

// EncodePdvHeader returns the full frame length: 22 for control types and 276 for DATA and REPT.
// It must write only the 22 header bytes.
TEST(EncodePdvHeaderTest, WritesHeaderAndLeavesTheRecordAlone) {
  struct Case {
    int type;
    const char* letters;
    int length;
  };
  const Case cases[] = {
      {PDV_SYNC, "SYNC", 22}, {PDV_SACK, "SACK", 22}, {PDV_SREQ, "SREQ", 22}, {PDV_DATA, "DATA", 276},
      {PDV_REPT, "REPT", 276}, {PDV_DACK, "DACK", 22}, {PDV_NACK, "NACK", 22},
  };
  for (const Case& c : cases) {
    uint8_t buffer[PDV_DATA_FRAME_LENGTH];
    // The 0xAB fill makes any write past the header, or any header byte left unwritten, show up in
    // the checks below.
    std::memset(buffer, 0xAB, sizeof buffer);
    // Station numbers travel as their low 8 bits.
    EXPECT_EQ(EncodePdvHeader(buffer, c.type, 0x01020304u, 300, -1), c.length) << c.letters;
    EXPECT_EQ(std::memcmp(buffer, "VESTRAL LDX ", 12), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 12, 4), c.letters);
    // The sequence 0x01020304 is stored big-endian in bytes 16..19.
    EXPECT_EQ(buffer[16], 0x01);
    EXPECT_EQ(buffer[17], 0x02);
    EXPECT_EQ(buffer[18], 0x03);
    EXPECT_EQ(buffer[19], 0x04);
    // The destination is 300 (0x12C), so its low byte 0x2C is stored. The source is -1, so 0xFF is
    // stored at 21.
    EXPECT_EQ(buffer[20], 0x2C);
    EXPECT_EQ(buffer[21], 0xFF);
    // ASSERT ends the case at the first changed byte rather than reporting up to 254 failures.
    for (int i = 22; i < PDV_DATA_FRAME_LENGTH; ++i) ASSERT_EQ(buffer[i], 0xAB) << "byte " << i;
  }
}

// For each refused type the function returns 0 and leaves the buffer untouched.
TEST(EncodePdvHeaderTest, RefusesTypesOutsideZeroToSix) {
  for (int type : {-1, static_cast<int>(PDV_UNKNOWN), 8, 255}) {
    uint8_t buffer[PDV_DATA_FRAME_LENGTH];
    std::memset(buffer, 0xAB, sizeof buffer);
    EXPECT_EQ(EncodePdvHeader(buffer, type, 1, 1, 1), 0) << type;
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xAB) << "type " << type << " wrote into the buffer";
  }
}

// Every station 0..255 is the number its byte holds: one form from the wire
// to the peer table and the reply.
TEST(FrameFieldsTest, NodesAreStationNumbersAndSequenceIsBigEndian) {
  // The byte is read unsigned, so 0x80 gives 128 and 0xFF gives 255, not negative numbers.
  EXPECT_EQ(DecodePdvNode(0xC8), 200);
  EXPECT_EQ(DecodePdvNode(0x80), 128);
  EXPECT_EQ(DecodePdvNode(0xFF), 255);
  EXPECT_EQ(DecodePdvNode(0x7F), 127);
  EXPECT_EQ(DecodePdvNode(0x00), 0);
  // The top bit of 0xFEDCBA98 is set, so a signed or byte-swapped decode would not match.
  const std::vector<uint8_t> f = BuildFrame("SYNC", 0xFEDCBA98u, 0, 0);
  EXPECT_EQ(DecodePdvSequence(f.data()), 0xFEDCBA98u);
}

// --- Acceptance of a received datagram. ---

struct AcceptanceCase {
  const char* name;
  std::string magic;  // 12 bytes
  // -1 means no station learned yet. The "learns" cases start with -1 and expect the frame's
  // destination to be learned.
  int ownBefore;
  uint8_t destByte;
  bool accepted;
  int ownAfter;
  // This is nullptr for accepted cases, which must log nothing at all.
  const char* droppedLine;
};

// Each case sends a SYNC from source 5 to destByte, with its magic swapped in, and checks whether
// the frame is learned from, answered and logged.
TEST(FrameAcceptanceTest, MagicAndDestinationDecide) {
  const std::string magic = "VESTRAL LDX ";
  const AcceptanceCase cases[] = {
      {"12th byte NUL", std::string("VESTRAL LDX\0", 12), 7, 7, false, 7, kNonRtos},
      {"12th byte underscore", "VESTRAL LDX_", 7, 7, false, 7, kNonRtos},
      {"lower-case magic, no learning", "vestral ldx ", -1, 7, false, -1, kNonRtos},
      {"learns the first destination", magic, -1, 7, true, 7, nullptr},
      {"learns node 0", magic, -1, 0, true, 0, nullptr},
      {"learns node 200", magic, -1, 200, true, 200, nullptr},
      {"own 200, frame to 200", magic, 200, 200, true, 200, nullptr},
      {"own 128, frame to 255", magic, 128, 255, false, 128, kOtherNode},
      {"own 7, frame to 8", magic, 7, 8, false, 7, kOtherNode},
      {"own 7, frame to 7", magic, 7, 7, true, 7, nullptr},
      {"own 127, frame to 127", magic, 127, 127, true, 127, nullptr},
  };
  for (const AcceptanceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Only user messages are logged here, so the capture holds the refusal line without any packet
    // trace.
    testutil::ScopedLogMask mask(LOG_USER_MESSAGES);
    LogCapture log;
    RecordingSocket socket;
    socket.SetOwnStation(c.ownBefore);
    std::vector<uint8_t> f = BuildFrame("SYNC", 3, c.destByte, 5);
    std::memcpy(f.data(), c.magic.data(), 12);
    socket.Feed(f, kLanNode);

    EXPECT_EQ(socket.GetOwnStation(), c.ownAfter);
    const std::vector<pdvtest::WireFrame> sent = socket.TakeSent();
    // An accepted SYNC creates one peer entry and is answered with exactly one SACK.
    if (c.accepted) {
      EXPECT_EQ(socket.GetPeerCount(), 1);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].Letters(), "SACK");
      EXPECT_TRUE(log.Lines().empty());
    } else {
      EXPECT_EQ(socket.GetPeerCount(), 0);
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.droppedLine});
    }
  }
}

// The first destination seen is learned (here 200). A later frame to 9 is refused without changing
// it.
TEST(FrameAcceptanceTest, LearningTakesTheFirstDestinationOfAnyNumber) {
  testutil::ScopedLogMask mask(LOG_USER_MESSAGES);
  LogCapture log;
  RecordingSocket socket;
  socket.Feed(BuildFrame("SYNC", 1, 200, 5), kLanNode);
  EXPECT_EQ(socket.GetOwnStation(), 200);
  socket.Feed(BuildFrame("SYNC", 1, 9, 5), kLanNode);
  EXPECT_EQ(socket.GetOwnStation(), 200);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kOtherNode});
}

// --- Packet trace. ---

class TraceTest : public ::testing::Test {
 protected:
  // LOG_PACKETS turns the trace on, and LOG_USER_MESSAGES puts refusal lines in the same capture,
  // so their order after the trace can be checked.
  testutil::ScopedLogMask mask_{LOG_USER_MESSAGES | LOG_PACKETS};
  LogCapture log_;
};

// The drain trims trailing blanks, so the leading " " line and the blank
// after the last hex pair are not seen by a destination.
TEST_F(TraceTest, SyncFrameIn) {
  // Destination 48 is 0x30 and source 5 is 0x05, which are the last two bytes of the second hex
  // row.
  const std::vector<uint8_t> f = BuildFrame("SYNC", 7, 48, 5);
  TraceFrame(f.data(), 22, kLoopbackNode, false);
  const std::vector<std::string> expected = {
      "",
      "--- MSG IN from 127.0.0.1 (length 22) ---",
      "      Header: VESTRAL LDX SYNC",
      " Sequence Nr: 7",
      "   Dest Node: 48",
      " Source Node: 5",
      "56 45 53 54 52 41 4C 20 4C 44 58 20 53 59 4E 43 VESTRAL LDX SYNC",
      "00 00 00 07 30 05",
      "--- EOM ---",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(TraceTest, ControlFrameOut) {
  // 0x0A0B0C0D is printed in decimal as 168496141.
  const std::vector<uint8_t> f = BuildFrame("NACK", 0x0A0B0C0Du, 7, 48);
  // The last argument true marks an outgoing frame, giving "MSG OUT to" and the destination
  // address.
  TraceFrame(f.data(), 22, kLanNode, true);
  const std::vector<std::string> expected = {
      "",
      "--- MSG OUT to 10.0.0.7 (length 22) ---",
      "      Header: VESTRAL LDX NACK",
      " Sequence Nr: 168496141",
      "   Dest Node: 7",
      " Source Node: 48",
      "56 45 53 54 52 41 4C 20 4C 44 58 20 4E 41 43 4B VESTRAL LDX NACK",
      "0A 0B 0C 0D 07 30",
      "--- EOM ---",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(TraceTest, DataFrameWithAllBitsSetSequence) {
  // An all-ones sequence prints as -1, so the trace shows the field signed. Source 0xC8 prints as
  // 200.
  std::vector<uint8_t> f = BuildFrame("DATA", 0xFFFFFFFFu, 48, 0xC8);
  // Each payload byte holds its own index, modulo 256. The 276 bytes make 17 full rows of 16, and
  // the last 4 bytes (index 272..275) wrap to 10 11 12 13.
  for (int k = 22; k < 276; ++k) f[k] = static_cast<uint8_t>(k);
  TraceFrame(f.data(), 276, kLoopbackNode, false);
  const std::vector<std::string> expected = {
      "",
      "--- MSG IN from 127.0.0.1 (length 276) ---",
      "      Header: VESTRAL LDX DATA",
      " Sequence Nr: -1",
      "   Dest Node: 48",
      " Source Node: 200",
      "56 45 53 54 52 41 4C 20 4C 44 58 20 44 41 54 41 VESTRAL LDX DATA",
      "FF FF FF FF 30 C8 16 17 18 19 1A 1B 1C 1D 1E 1F ....0...........",
      "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F  !\"#$%&'()*+,-./",
      "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 0123456789:;<=>?",
      "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F @ABCDEFGHIJKLMNO",
      "50 51 52 53 54 55 56 57 58 59 5A 5B 5C 5D 5E 5F PQRSTUVWXYZ[\\]^_",
      "60 61 62 63 64 65 66 67 68 69 6A 6B 6C 6D 6E 6F `abcdefghijklmno",
      // 0x7F is shown as itself, 0x80 and above as '.'.
      "70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F pqrstuvwxyz{|}~\x7f",
      "80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F ................",
      "90 91 92 93 94 95 96 97 98 99 9A 9B 9C 9D 9E 9F ................",
      "A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF ................",
      "B0 B1 B2 B3 B4 B5 B6 B7 B8 B9 BA BB BC BD BE BF ................",
      "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF ................",
      "D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF ................",
      "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF ................",
      "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF ................",
      "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ................",
      "10 11 12 13",
      "--- EOM ---",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

// 32 bytes fill exactly two rows, and the trace still emits one empty group row. That makes ten
// lines: blank, title, three fields plus the header, two rows, the empty row and EOM.
TEST_F(TraceTest, LengthMultipleOfSixteenLogsAnEmptyLastGroup) {
  std::vector<uint8_t> f(32, 0x41);
  TraceFrame(f.data(), 32, kLoopbackNode, false);
  const std::vector<std::string>& lines = log_.Lines();
  ASSERT_EQ(lines.size(), 10u);
  // With no NUL in the data, the header shows 16 characters, ending where the type letters end.
  EXPECT_EQ(lines[2], "      Header: AAAAAAAAAAAAAAAA");
  EXPECT_EQ(lines[6], "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 AAAAAAAAAAAAAAAA");
  EXPECT_EQ(lines[7], lines[6]);
  EXPECT_EQ(lines[8], "");
  EXPECT_EQ(lines[9], "--- EOM ---");
}

TEST_F(TraceTest, HeaderEndsAtTheFirstNul) {
  std::vector<uint8_t> f = BuildFrame("SYNC", 1, 1, 1);
  // This replaces the space after "VESTRAL" with a NUL, which cuts the header text there.
  f[7] = 0;
  TraceFrame(f.data(), 22, kLoopbackNode, false);
  const std::vector<std::string>& lines = log_.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "      Header: VESTRAL");
}

// The incoming frame is traced first, then the SACK reply. The reply keeps sequence 7 and has
// destination and source swapped (5 and 48).
TEST_F(TraceTest, ProcessingTracesTheFrameInThenTheReplyOut) {
  RecordingSocket socket;
  socket.SetOwnStation(48);
  socket.Feed(BuildFrame("SYNC", 7, 48, 5), kLoopbackNode);
  const std::vector<std::string> expected = {
      "",
      "--- MSG IN from 127.0.0.1 (length 22) ---",
      "      Header: VESTRAL LDX SYNC",
      " Sequence Nr: 7",
      "   Dest Node: 48",
      " Source Node: 5",
      "56 45 53 54 52 41 4C 20 4C 44 58 20 53 59 4E 43 VESTRAL LDX SYNC",
      "00 00 00 07 30 05",
      "--- EOM ---",
      "",
      "--- MSG OUT to 127.0.0.1 (length 22) ---",
      "      Header: VESTRAL LDX SACK",
      " Sequence Nr: 7",
      "   Dest Node: 5",
      " Source Node: 48",
      "56 45 53 54 52 41 4C 20 4C 44 58 20 53 41 43 4B VESTRAL LDX SACK",
      "00 00 00 07 05 30",
      "--- EOM ---",
  };
  EXPECT_EQ(log_.Lines(), expected);
}

TEST_F(TraceTest, NonPdvDatagramIsTracedBeforeItIsRefused) {
  RecordingSocket socket;
  const std::string text = "hello";
  // Five bytes are shorter than a header; the trace prints the missing fields as 0 and the refusal
  // follows the EOM line.
  socket.ProcessDatagram(reinterpret_cast<const uint8_t*>(text.data()), 5, kLoopbackNode);
  const std::vector<std::string> expected = {
      "",
      "--- MSG IN from 127.0.0.1 (length 5) ---",
      "      Header: hello",
      " Sequence Nr: 0",
      "   Dest Node: 0",
      " Source Node: 0",
      "68 65 6C 6C 6F",
      "--- EOM ---",
      kNonRtos,
  };
  EXPECT_EQ(log_.Lines(), expected);
  EXPECT_EQ(socket.GetPeerCount(), 0);
}

TEST_F(TraceTest, EmptyDatagramIsTracedAndRefused) {
  RecordingSocket socket;
  const std::vector<uint8_t> empty;
  socket.ProcessDatagram(empty.data(), 0, kLoopbackNode);
  const std::vector<std::string>& lines = log_.Lines();
  // Nine lines: blank, title, header, three fields, an empty hex row, EOM, and the refusal.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[1], "--- MSG IN from 127.0.0.1 (length 0) ---");
  EXPECT_EQ(lines[2], "      Header:");
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[8], kNonRtos);
  EXPECT_EQ(socket.GetPeerCount(), 0);
}

TEST_F(TraceTest, FrameForAnotherNodeIsTracedBeforeItIsRefused) {
  RecordingSocket socket;
  socket.SetOwnStation(3);
  socket.Feed(BuildFrame("SYNC", 1, 4, 5), kLoopbackNode);
  const std::vector<std::string>& lines = log_.Lines();
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[1], "--- MSG IN from 127.0.0.1 (length 22) ---");
  EXPECT_EQ(lines[9], kOtherNode);
}

TEST(TraceOffTest, NothingWithoutThePacketBit) {
  // Every mask lacks LOG_PACKETS, including ~LOG_PACKETS, which has every other bit set.
  for (uint32_t mask : {0u, LOG_USER_MESSAGES, LOG_TRANSACTIONS, LOG_USER_MESSAGES | LOG_TRANSACTIONS,
                        ~LOG_PACKETS}) {
    SCOPED_TRACE(mask);
    testutil::ScopedLogMask guard(mask);
    LogCapture log;
    const std::vector<uint8_t> f = BuildFrame("SYNC", 7, 48, 5);
    TraceFrame(f.data(), 22, kLoopbackNode, false);
    TraceFrame(f.data(), 22, kLoopbackNode, true);
    RecordingSocket socket;
    socket.Feed(f, kLoopbackNode);  // SYNC in, SACK out: neither traced
    // The link still answers with a SACK, so only the tracing is switched off, not the processing.
    EXPECT_EQ(socket.TakeSent().size(), 1u);
    EXPECT_TRUE(log.Lines().empty());
  }
}

}  // namespace

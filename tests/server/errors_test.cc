// Error texts, the error record 'L' and error records from nodes.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_lodex.h"
#include "server/errors.h"
#include "server/jobs.h"

namespace {

// Codes 0 to 15 and 30 to 58 each have their own text. Codes 16 and 29, at the two ends of the gap
// between those ranges, fall back to "UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)", and so do 59, -1 and
// 65535. Station 7 is written as two digits, "SN07".
TEST(ErrorText, EveryCodeOfTheTable) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {
      {0, ">> #LODEX:SN07/:UNDEFINED ERROR (NETWORK)"},
      {1, ">> #LODEX:SN07/:UNDEFINED USER-FUNCTIONCODE (NETWORK)"},
      {2, ">> #LODEX:SN07/:INAKTIV (NETWORK)"},
      {3, ">> #LODEX:SN07/:DEVICE NOT FOUND (NETWORK)"},
      {4, ">> #LODEX:SN07/:WRONG I/O (NETWORK)"},
      {5, ">> #LODEX:SN07/:WRONG BLOCKSUM (NETWORK)"},
      {6, ">> #LODEX:SN07/:PROTOCOL ERROR (NETWORK)"},
      {7, ">> #LODEX:SN07/:INTERNAL ERROR (NETWORK)"},
      {8, ">> #LODEX:SN07/:PRINTER OCCUPIED BY SOMEONE ELSE (NETWORK)"},
      {9, ">> #LODEX:SN07/:ACCESS NOT ALLOWED (NETWORK)"},
      {10, ">> #LODEX:SN07/:WRONG I/O (MODE)"},
      {11, ">> #LODEX:SN07/:SUBTASK ERROR (NETWORK)"},
      {12, ">> #LODEX:SN07/:OWN ADDRESS ERROR (NETWORK)"},
      {13, ">> #LODEX:SN07/:MEMORY OVERFLOW (NETWORK)"},
      {14, ">> #LODEX:SN07/:JOB ABORTED (NETWORK)"},
      {15, ">> #LODEX:SN07/:NOT POSSIBLE ON THIS SYSTEM (NETWORK)"},
      {16, ">> #LODEX:SN07/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
      {29, ">> #LODEX:SN07/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
      {30, ">> #LODEX:SN07/:FRAMING ERROR (NETWORK)"},
      {31, ">> #LODEX:SN07/:SERIAL ERROR (NETWORK)"},
      {32, ">> #LODEX:SN07/:PARITY ERROR (NETWORK)"},
      {33, ">> #LODEX:SN07/:DATA ADRESS MARK ERROR (NETWORK)"},
      {34, ">> #LODEX:SN07/:TRACK xxx NOT FOUND (NETWORK)"},
      {35, ">> #LODEX:SN07/:ABORTED COMMAND ERROR (NETWORK)"},
      {36, ">> #LODEX:SN07/:CONTROLLER FAULT (NETWORK)"},
      {37, ">> #LODEX:SN07/:ID FIELD NOT FOUND (NETWORK)"},
      {38, ">> #LODEX:SN07/:CRC ERROR IN ID OR DATA (NETWORK)"},
      {39, ">> #LODEX:SN07/:UNCORRECTABLE DATA ERROR (NETWORK)"},
      {40, ">> #LODEX:SN07/:BAD BLOCK FOUND (NETWORK)"},
      {41, ">> #LODEX:SN07/:DRIVE NOT READY (NETWORK)"},
      {42, ">> #LODEX:SN07/:DEVICE WRITE PROTECTED (NETWORK)"},
      {43, ">> #LODEX:SN07/:DISK CHANGED (NETWORK)"},
      {44, ">> #LODEX:SN07/:DRIVE NOT PRESENT (NETWORK)"},
      {45, ">> #LODEX:SN07/:NO VSFM DISK (NETWORK)"},
      {46, ">> #LODEX:SN07/:DIRECTORY ACTIVE (NETWORK)"},
      {47, ">> #LODEX:SN07/:PATH LIST ERROR (NETWORK)"},
      {48, ">> #LODEX:SN07/:DIRECTORY IN SYSTEM (NETWORK)"},
      {49, ">> #LODEX:SN07/:DIRECTORY NOT FOUND (NETWORK)"},
      {50, ">> #LODEX:SN07/:FILE NOT FOUND (NETWORK)"},
      {51, ">> #LODEX:SN07/:DISK FULL ERROR (NETWORK)"},
      {52, ">> #LODEX:SN07/:FILE SYSTEM NOT CONSISTENT (NETWORK)"},
      {53, ">> #LODEX:SN07/:DRIVE BUSY (RAW) (NETWORK)"},
      {54, ">> #LODEX:SN07/:FILE IN SYSTEM (NETWORK)"},
      {55, ">> #LODEX:SN07/:ROOT DIRECTORY OR DISK FULL (NETWORK)"},
      {56, ">> #LODEX:SN07/:NO DOS DISK (NETWORK)"},
      {57, ">> #LODEX:SN07/:FATAL ERROR IN BLOCK x (NETWORK)"},
      {58, ">> #LODEX:SN07/:EXCLUSIV OPEN (NO ACCESS RIGHT)"},
      {59, ">> #LODEX:SN07/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
      {-1, ">> #LODEX:SN07/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
      {65535, ">> #LODEX:SN07/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)"},
  };
  // Each code is written into a fresh buffer of ERROR_TEXT_SIZE bytes, and streaming c.code names
  // the case that failed.
  for (const Case& c : cases) {
    char text[ERROR_TEXT_SIZE];
    ErrorText(c.code, 7, text);
    EXPECT_STREQ(text, c.text) << c.code;
  }
}

// Code 8 has the longest text in the table, and station 255 needs three digits ("SN255"). The
// strlen check shows that the text and its terminator still fit the buffer.
TEST(ErrorText, LongestTextAndThreeDigitStationFitTheBuffer) {
  char text[ERROR_TEXT_SIZE];
  ErrorText(8, 255, text);
  EXPECT_STREQ(text, ">> #LODEX:SN255/:PRINTER OCCUPIED BY SOMEONE ELSE (NETWORK)");
  EXPECT_LT(std::strlen(text), ERROR_TEXT_SIZE);
}

// ReportError takes the station and job number from the record in Request(). It sends one 'L'
// record built like this: station at bytes 0-1, bytes 2-3 blank, job at byte 4, 'L' at byte 5 and
// the code as four hex digits at 6-9. Byte 10 is zero, bytes 11-254 are spaces and byte 255 is
// 0x04. It also logs the text as an error.
TEST(ReportError, FileNotFoundFromStationSevenJobThree) {
  FakeLodex lodex;
  std::memcpy(Request(), MakeRequest("07", 3, 'S').data(), RECORD_SIZE);
  ReportError(ErrorCode::kFileNotFound);
  ASSERT_EQ(lodex.sent.size(), 1u);
  const auto& r = lodex.sent[0];
  EXPECT_EQ(Field(r, 0, 2), "07");
  EXPECT_EQ(Field(r, 2, 2), "  ");
  EXPECT_EQ(r[4], 3);
  EXPECT_EQ(r[5], 'L');
  // kFileNotFound is code 50, which is 0x32, so the field reads "0032" and the logged text is the
  // table entry for 50.
  EXPECT_EQ(Field(r, 6, 4), "0032");
  EXPECT_EQ(r[10], 0);
  for (int i = 11; i < 255; ++i) EXPECT_EQ(r[i], ' ') << i;
  EXPECT_EQ(r[255], 0x04);
  ASSERT_EQ(lodex.errors.size(), 1u);
  EXPECT_EQ(lodex.errors[0], ">> #LODEX:SN07/:FILE NOT FOUND (NETWORK)");
}

// Code 20 has no entry of its own, so the text is the unknown one, but the record still carries
// the raw number: 20 is 0x14, giving "0014".
TEST(ReportError, CodeOutsideTheTableKeepsItsNumber) {
  FakeLodex lodex;
  std::memcpy(Request(), MakeRequest("05", 1, 'S').data(), RECORD_SIZE);
  ReportError(static_cast<ErrorCode>(20));
  ASSERT_EQ(lodex.sent.size(), 1u);
  EXPECT_EQ(Field(lodex.sent[0], 6, 4), "0014");
  EXPECT_EQ(lodex.errors.back(), ">> #LODEX:SN05/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)");
}

// With an engine that has no interface made current, CurrentLodexInterface returns null.
// ReportError must then return without sending or logging. Without a FakeLodex there is nothing to
// inspect, so the test only shows it returns.
TEST(ReportError, WithoutInterfaceNothingIsSentOrLogged) {
  Engine engine(nullptr);
  CurrentEngineScope current(engine);
  std::memcpy(Request(), MakeRequest("05", 1, 'S').data(), RECORD_SIZE);
  EXPECT_EQ(CurrentLodexInterface(), nullptr);
  ReportError(ErrorCode::kAccessNotAllowed);  // must not crash
}

// An incoming 'L' for station 05, job 4, with code "0032" removes the job opened from the matching
// request, so the list ends up empty. The text is logged as a transaction, not as an error, and
// nothing is answered.
TEST(L_in, ErrorFromNodeDeletesItsJobAndLogsTheTextAsTransaction) {
  FakeLodex lodex;
  std::memcpy(Request(), MakeRequest("05", 4, 'S').data(), RECORD_SIZE);
  Auftrag* job = NewAuftrag();
  TakeRequestFields(job);
  DispatchRequest(MakeRequest("05", 4, 'L', "0032"));
  EXPECT_TRUE(Jobs().empty()) << "the job was deleted and purged";
  ASSERT_EQ(lodex.transactions.size(), 1u);
  EXPECT_EQ(lodex.transactions[0], ">> #LODEX:SN05/:FILE NOT FOUND (NETWORK)");
  EXPECT_TRUE(lodex.errors.empty());
  EXPECT_TRUE(lodex.sent.empty());
}

// No job has number 9 at station 12, so the lookup failure is logged as an error. The code's text
// is still logged as a transaction, and "FFFF" lies outside the table, so that text is the unknown
// one. Nothing is sent.
TEST(L_in, WithoutJobLogsAndStillReportsTheText) {
  FakeLodex lodex;
  DispatchRequest(MakeRequest("12", 9, 'L', "FFFF"));
  ASSERT_EQ(lodex.errors.size(), 1u);
  EXPECT_EQ(lodex.errors[0], "L_in: Kein Auftrag mit dieser Auftragsnummer!");
  ASSERT_EQ(lodex.transactions.size(), 1u);
  EXPECT_EQ(lodex.transactions[0], ">> #LODEX:SN12/:UNKNOWN ERROR NUMBER (PDV-BUSMANAGER)");
  EXPECT_TRUE(lodex.sent.empty());
}

}  // namespace

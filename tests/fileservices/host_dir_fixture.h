// Test fixture: the engine behind a FakeLodex, with a temporary host
// directory mapped to the node prefix /ED, and helpers to drive records
// through dispatch and pump and to look at what was sent.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/fake_lodex.h"
#include "common/temp_files.h"
#include "fileservices/modes.h"
#include "server/engine.h"
#include "server/jobs.h"

class HostDirEngineTest : public ::testing::Test {
 protected:
  using Record = FakeLodex::Record;

  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    lodex_.SetPaths({{"/ED", dir_.Path()}});
  }

  std::string HostPath(const std::string& name) const { return dir_.File(name); }

  void WriteHostFile(const std::string& name, const std::string& content) {
    ASSERT_TRUE(testfiles::WriteWhole(HostPath(name), content)) << name;
  }

  std::string ReadHostFile(const std::string& name) const {
    return testfiles::ReadWhole(HostPath(name));
  }

  // A host file last written and accessed at 00:00:01.500 on 1 January 1984,
  // local time: node day 1, 1500 ms.
  void WriteHostFileOfNodeDay1(const std::string& name) {
    WriteHostFile(name, "x");
    std::tm local{};
    local.tm_year = 84;
    local.tm_mday = 1;
    local.tm_sec = 1;
    local.tm_isdst = -1;
    const time_t seconds = std::mktime(&local);
    const timespec times[2] = {{seconds, 500'000'000}, {seconds, 500'000'000}};
    ASSERT_EQ(utimensat(AT_FDCWD, HostPath(name).c_str(), times, 0), 0) << name;
  }

  // One received record, then the pump, as the worker runs them.
  void Exchange(const Record& record) {
    DispatchRequest(record);
    Pump();
  }

  // The records sent since the last call.
  std::vector<Record> TakeSent() {
    std::vector<Record> sent = std::move(lodex_.sent);
    lodex_.sent.clear();
    return sent;
  }

  // Function codes of the records sent since the last call, as a string.
  std::string TakeSentCodes() {
    std::string codes;
    for (const Record& r : TakeSent()) codes += static_cast<char>(r[REC_CODE]);
    return codes;
  }

  // Error codes of the 'L' records among records.
  static std::vector<int> ErrorCodes(const std::vector<Record>& records) {
    std::vector<int> codes;
    for (const Record& r : records) {
      if (r[REC_CODE] == 'L') codes.push_back(std::stoi(Field(r, REC_PARAM, 4), nullptr, 16));
    }
    return codes;
  }

  bool LoggedError(const std::string& text) const {
    for (const std::string& line : lodex_.errors)
      if (line == text) return true;
    return false;
  }

  // What a job's host stream has written so far, read through its
  // descriptor: a file that replaces another has no name before its end.
  static std::string WrittenByStream(const Auftrag& job) {
    if (!job.stream.IsHostFile()) return "(no host file)";
    return testfiles::ReadWhole("/proc/self/fd/" + std::to_string(fileno(job.stream.HostFile())));
  }

  int LiveJobs() const {
    int n = 0;
    for (const Auftrag& job : Jobs()) n += !IsDeleted(job);
    return n;
  }

  testfiles::TempDir dir_{"files"};  // mapped to the node prefix /ED
  FakeLodex lodex_;
};

// A 'B' record from a node: data from byte 6 and the end offset at 253-254
// ("G" at 254 for 248 bytes) unless end is given as two characters.
inline FakeLodex::Record MakeBlock(const char station[2], uint8_t job, const std::string& data,
                                   const char* end = nullptr) {
  FakeLodex::Record r = MakeRequest(station, job, 'B', "", "");
  std::memcpy(r.data() + REC_PARAM, data.data(), std::min<size_t>(data.size(), 249));
  if (end) {
    r[REC_BLOCK_END] = static_cast<uint8_t>(end[0]);
    r[REC_BLOCK_END + 1] = static_cast<uint8_t>(end[1]);
  } else if (data.size() == 248) {
    r[REC_BLOCK_END + 1] = 'G';
  } else {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02X", static_cast<unsigned>(6 + data.size()));
    r[REC_BLOCK_END] = static_cast<uint8_t>(digits[0]);
    r[REC_BLOCK_END + 1] = static_cast<uint8_t>(digits[1]);
  }
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

// The data of a 'B' record the server sent, by its end offset.
inline std::string BlockData(const FakeLodex::Record& r) {
  if (r[REC_BLOCK_END + 1] == 'G') return Field(r, REC_PARAM, 248);
  const int end = std::stoi(Field(r, REC_BLOCK_END, 2), nullptr, 16);
  return Field(r, REC_PARAM, end - REC_PARAM);
}

// Some bytes that are easy to tell apart, 0 and 0xFF included.
inline std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

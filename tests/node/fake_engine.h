// Test helpers for the node side:
//  - FakeEngine: the server's real link layer (an MPDVSocket on a free port)
//    with a scripted stand-in for its engine: every record a node sends is
//    handed to a script on the engine's own thread, which answers with Reply;
//  - scripts that answer like the server's transfers do (ServeFileScript,
//    ServeEveryReadScript, StoreFileScript, ServeTransferScript);
//  - FreeUdpPort: a port nobody is bound to right now.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait.h"
#include "link/Sockets.h"
#include "link/station.h"
#include "platform/udp_endpoint.h"
#include "server/record.h"

namespace nodetest {

using Record = std::array<uint8_t, RECORD_SIZE>;

// A record as the server composes it: spaces, job number, code, end mark.
// The station characters are filled in by FakeEngine::Reply.
inline Record ServerRecord(int job, char code, const char* param = nullptr) {
  Record r;
  r.fill(' ');
  r[REC_JOB] = static_cast<uint8_t>(job);
  r[REC_CODE] = static_cast<uint8_t>(code);
  if (param) std::memcpy(r.data() + REC_PARAM, param, std::strlen(param));
  r[REC_END_MARK] = RECORD_END_MARK;
  return r;
}

inline Record CountRecord(int job, char code, uint32_t count) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", count);
  return ServerRecord(job, code, text);
}

// The data of a 'B' record, read the way the server's receiving side does.
inline std::string BlockData(const Record& r) {
  int end = r[254] == 'G' ? 254 : ParseHex16Field(r.data() + REC_BLOCK_END, 2);
  if (end > 255) end = 255;
  return end > 6 ? std::string(reinterpret_cast<const char*>(r.data() + 6), end - 6) : "";
}

inline std::string EndField(const Record& r) {
  return r[254] == 'G' ? "G" : std::string(reinterpret_cast<const char*>(r.data() + 253), 2);
}

inline std::string String1(const Record& r) {
  char text[RECORD_SIZE];
  GetChainString(text, sizeof text, r.data(), REC_CHAIN);
  return text;
}

class FakeEngine final : private MPDVSocketOwner {
 public:
  using Script = std::function<void(const Record& request, FakeEngine& engine)>;

  explicit FakeEngine(Script script) : script_(std::move(script)), socket_(this, 0) {
    thread_ = std::thread([this] { Run(); });
  }
  ~FakeEngine() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    signal_.notify_all();
    thread_.join();
  }
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  platform::Ipv4Address Address() const {
    return platform::Ipv4Address::Loopback(static_cast<uint16_t>(socket_.GetPort()));
  }
  MPDVSocket& Socket() { return socket_; }

  // Queues a reply to the station of the request being handled. Script only.
  void Reply(Record record) {
    EncodeStationChars(station_, record.data());
    socket_.QueueReply(record.data());
  }

  // Every record received so far, with the station characters rewritten.
  std::vector<Record> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  // The function codes of Requests(), as a string.
  std::string Codes() {
    std::string codes;
    for (const Record& r : Requests()) codes += static_cast<char>(r[REC_CODE]);
    return codes;
  }

  // Waits (up to testutil::kWaitTimeout) until count records have arrived.
  bool WaitForRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, testutil::kWaitTimeout,
                             [&] { return requests_.size() >= count; });
  }

 private:
  void WakeUp() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
    }
    signal_.notify_all();
  }

  void Run() {
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        signal_.wait_for(lock, std::chrono::milliseconds(100), [&] { return woken_ || stop_; });
        if (stop_) return;
        woken_ = false;
      }
      uint8_t frame[PDV_DATA_FRAME_LENGTH];
      while (socket_.TakeMessage(frame)) {
        Record r;
        std::memcpy(r.data(), frame + PDV_RECORD_OFFSET, RECORD_SIZE);
        station_ = static_cast<int8_t>(r[1]);
        EncodeStationChars(station_, r.data());
        {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(r);
        }
        arrived_.notify_all();
        script_(r, *this);
      }
      while (socket_.ServiceTransmit()) {
      }
    }
  }

  Script script_;
  int station_ = 0;  // engine thread
  std::mutex mutex_;
  std::condition_variable signal_;
  std::condition_variable arrived_;
  bool woken_ = false;
  bool stop_ = false;
  std::vector<Record> requests_;
  MPDVSocket socket_;  // after what its receive thread uses through WakeUp
  std::thread thread_;
};

// Answers 'S' with 'K' and 'D' with content in blocks as the server reads a
// host file: full blocks of 248 marked 'G', the end found by a read (a length
// that is a multiple of 248 ends with an empty block), a pause after every
// 16 blocks until 'I', then 'O' with the count.
struct ServeFileScript {
  std::string content;
  uint32_t reportedCountDelta = 0;  // added to the count in 'O'
  size_t offset = 0;
  uint32_t blocks = 0;
  bool exhausted = false;

  void operator()(const Record& request, FakeEngine& engine) {
    const int job = request[REC_JOB];
    switch (request[REC_CODE]) {
      case 'S': engine.Reply(CountRecord(job, 'K', 0)); break;
      case 'D':
      case 'I': SendWindow(job, engine); break;
      default: break;
    }
  }

  void SendWindow(int job, FakeEngine& engine) {
    for (;;) {
      if (exhausted) {
        engine.Reply(CountRecord(job, 'O', blocks + reportedCountDelta));
        return;
      }
      Record b = ServerRecord(job, 'B');
      const size_t rest = content.size() - offset;
      if (rest >= 248) {
        std::memcpy(b.data() + 6, content.data() + offset, 248);
        b[254] = 'G';
        offset += 248;
      } else {
        std::memcpy(b.data() + 6, content.data() + offset, rest);
        char end[3];
        std::snprintf(end, sizeof end, "%02X", static_cast<unsigned>(6 + rest));
        b[253] = static_cast<uint8_t>(end[0]);
        b[254] = static_cast<uint8_t>(end[1]);
        offset += rest;
        exhausted = true;
      }
      engine.Reply(b);
      if (++blocks % 16 == 0) return;
    }
  }
};

// A fresh ServeFileScript for every 'S': content for each of consecutive reads.
struct ServeEveryReadScript {
  std::string content;
  ServeFileScript serve;

  void operator()(const Record& request, FakeEngine& engine) {
    if (request[REC_CODE] == 'S') serve = ServeFileScript{content};
    serve(request, engine);
  }
};

// Answers 'A' with 'J' (window 16), keeps the data of 'B' blocks, answers
// every 16th block with 'I' and 'C' with 'G' and the count.
// The data arrive in the engine's Requests(); read them with ReceivedData.
struct StoreFileScript {
  uint32_t reportedCountDelta = 0;  // added to the count in 'G'
  uint32_t blocks = 0;

  void operator()(const Record& request, FakeEngine& engine) {
    const int job = request[REC_JOB];
    switch (request[REC_CODE]) {
      case 'A': {
        Record j = ServerRecord(job, 'J', "00100000");
        PutChainString(j.data(), "-", REC_CHAIN);
        engine.Reply(j);
        break;
      }
      case 'B':
        if (++blocks % 16 == 0) engine.Reply(ServerRecord(job, 'I', "00000000"));
        break;
      case 'C': engine.Reply(CountRecord(job, 'G', blocks + reportedCountDelta)); break;
      default: break;
    }
  }
};

// Answers 'T' as the server sends a listing from its ram file: 'A' under a
// job number of its own, after 'J' blocks of at most 247 bytes ("FD" when
// full, never 'G'), the end found by a read, 'I' awaited after every 16,
// then 'C'; after the node's 'G' the closing 'U' under the node's number.
struct ServeTransferScript {
  std::string text;
  int serverJob = 90;
  int nodeJob = -1;
  size_t offset = 0;
  uint32_t blocks = 0;
  bool exhausted = false;

  void operator()(const Record& request, FakeEngine& engine) {
    switch (request[REC_CODE]) {
      case 'T': {
        nodeJob = request[REC_JOB];
        Record a = ServerRecord(serverJob, 'A', "0000");
        PutChainString(a.data(), "NODEFILE", REC_CHAIN);
        engine.Reply(a);
        break;
      }
      case 'J':
      case 'I': SendWindow(engine); break;
      case 'G': {
        Record u = ServerRecord(nodeJob, 'U', "800E0010");
        u[14] = 21;
        engine.Reply(u);
        break;
      }
      default: break;
    }
  }

  void SendWindow(FakeEngine& engine) {
    for (;;) {
      if (exhausted) {
        engine.Reply(ServerRecord(serverJob, 'C', "00000000"));
        return;
      }
      Record b = ServerRecord(serverJob, 'B');
      const size_t n = std::min<size_t>(247, text.size() - offset);
      std::memcpy(b.data() + 6, text.data() + offset, n);
      offset += n;
      if (n < 247) exhausted = true;
      char end[3];
      std::snprintf(end, sizeof end, "%02X", static_cast<unsigned>(6 + n));
      b[253] = static_cast<uint8_t>(end[0]);
      b[254] = static_cast<uint8_t>(end[1]);
      engine.Reply(b);
      if (++blocks % 16 == 0) return;
    }
  }
};

// The data of every 'B' among records, in order.
inline std::string ReceivedData(const std::vector<Record>& records) {
  std::string data;
  for (const Record& r : records) {
    if (r[REC_CODE] == 'B') data += BlockData(r);
  }
  return data;
}

// A UDP port that was free a moment ago (for tests that need a fixed local
// port across two runs).
inline uint16_t FreeUdpPort() {
  platform::UdpEndpoint probe;
  if (!probe.Create() || !probe.Bind(0)) return 0;
  return probe.LocalPort();
}

}  // namespace nodetest

// libFuzzer target: hostile datagrams from many stations against the link
// layer's frame processing, interleaved with the calls the server makes
// (QueueReply, TakeMessage, ServiceTransmit, ResetPeer), on a socket without
// endpoint or thread whose sends are checked and recorded, under a calendar
// clock the input moves. The input layout is in fuzz_format.h.
//
// Beyond "no crash" every operation checks that
//  - each datagram sent is a 22-byte control frame or a 276-byte DATA/REPT
//    frame with the magic, known letters and our own number as source, goes
//    to an address a datagram came from, and a DATA/REPT carries a record
//    that was queued;
//  - TakeMessage hands out only DATA/REPT frame images of the peer it names;
//  - the peer table holds at most one peer per source byte seen, every peer
//    in a state the protocol can reach, DACK_WAIT only with a job in flight,
//    and a retry budget within its limit while a frame is waiting, and no
//    more received records than the per-station bound;
//  - the transmit service settles (OnIdle's loop ends).
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fuzz_format.h"
#include "fuzz_support.h"
#include "link/Sockets.h"
#include "log/Log.h"
#include "platform/clock.h"

namespace {

using platform::Ipv4Address;

// Passes of the transmit service after which OnIdle would still be looping:
// one pass moves every synchronised peer with jobs on to DACK_WAIT.
constexpr int kServiceSettlePasses = 4;
// Operations between two drains of the log queue.
constexpr int kLogDrainInterval = 32;

std::atomic<uint32_t> g_clock{0};
uint32_t ReadFakeClock() { return g_clock.load(std::memory_order_relaxed); }

bool IsKnownLetters(const uint8_t* frame, bool* carriesRecord) {
  static constexpr const char* kControl[] = {"SYNC", "SACK", "SREQ", "DACK", "NACK"};
  for (const char* letters : kControl) {
    if (std::memcmp(frame + PDV_TYPE_OFFSET, letters, 4) == 0) {
      *carriesRecord = false;
      return true;
    }
  }
  if (std::memcmp(frame + PDV_TYPE_OFFSET, "DATA", 4) == 0 ||
      std::memcmp(frame + PDV_TYPE_OFFSET, "REPT", 4) == 0) {
    *carriesRecord = true;
    return true;
  }
  return false;
}

uint64_t AddressKey(const Ipv4Address& a) { return (uint64_t{a.ip} << 16) | a.port; }

// What the input has shown the socket so far, to judge what it sends.
struct Observed {
  std::set<uint8_t> sourceBytes;     // byte 21 of every datagram fed
  std::set<uint64_t> senders;        // every address a datagram came from
  std::set<std::string> queuedBodies;  // record bytes 2..255 of every QueueReply
};

class CountingOwner : public MPDVSocketOwner {
 public:
  void WakeUp() override { ++wakeUps; }
  int wakeUps = 0;
};

class FuzzSocket : public MPDVSocket {
 public:
  FuzzSocket(MPDVSocketOwner* owner, const Observed& observed)
      : MPDVSocket(owner, -1), observed_(observed) {}

  fuzzfmt::SendResult sendResult = fuzzfmt::kSendOk;
  int sends = 0;

 protected:
  int SendDatagram(const uint8_t* data, int length, const Ipv4Address& to) override {
    CheckSent(data, length, to);
    ++sends;
    switch (sendResult) {
      case fuzzfmt::kSendFails: return -1;
      case fuzzfmt::kSendShort: return length - 1;
      default: return length;
    }
  }

 private:
  void CheckSent(const uint8_t* data, int length, const Ipv4Address& to) {
    FUZZ_CHECK(length == PDV_CONTROL_FRAME_LENGTH || length == PDV_DATA_FRAME_LENGTH,
               "sent a datagram of %d bytes", length);
    FUZZ_CHECK(std::memcmp(data, PDV_MAGIC, PDV_MAGIC_LENGTH) == 0, "sent a frame without magic");
    bool carriesRecord = false;
    FUZZ_CHECK(IsKnownLetters(data, &carriesRecord), "sent unknown letters %.4s",
               reinterpret_cast<const char*>(data + PDV_TYPE_OFFSET));
    FUZZ_CHECK(carriesRecord == (length == PDV_DATA_FRAME_LENGTH), "%.4s sent with %d bytes",
               reinterpret_cast<const char*>(data + PDV_TYPE_OFFSET), length);
    FUZZ_CHECK(data[PDV_SOURCE_OFFSET] == static_cast<uint8_t>(GetOwnStation()),
               "source byte %d, own station %d", data[PDV_SOURCE_OFFSET], GetOwnStation());
    FUZZ_CHECK(observed_.sourceBytes.count(data[PDV_DEST_OFFSET]) == 1,
               "sent to station byte %d that never sent anything", data[PDV_DEST_OFFSET]);
    FUZZ_CHECK(observed_.senders.count(AddressKey(to)) == 1, "sent to an address never heard from");
    if (carriesRecord) {
      const std::string body(reinterpret_cast<const char*>(data) + PDV_RECORD_OFFSET + 2,
                             PDV_RECORD_LENGTH - 2);
      FUZZ_CHECK(observed_.queuedBodies.count(body) == 1, "sent a record that was never queued");
    }
  }

  const Observed& observed_;
};

void CheckPeerTable(FuzzSocket& socket, const Observed& observed) {
  const int count = socket.GetPeerCount();
  FUZZ_CHECK(count <= static_cast<int>(observed.sourceBytes.size()),
             "%d peers from %zu distinct source bytes", count, observed.sourceBytes.size());
  FUZZ_CHECK(count <= 256, "%d peers", count);
  std::set<int> stations;
  for (int i = 0; i < count; ++i) {
    MPDVPeerState s{};
    FUZZ_CHECK(socket.GetPeerState(i, &s), "peer %d of %d has no state", i, count);
    FUZZ_CHECK(stations.insert(s.station).second, "two peers for station %d", s.station);
    FUZZ_CHECK(s.station >= 0 && s.station <= 255, "station %d", s.station);
    FUZZ_CHECK(observed.sourceBytes.count(static_cast<uint8_t>(s.station)) == 1,
               "peer %d never sent a frame", s.station);
    FUZZ_CHECK(observed.senders.count(AddressKey(s.address)) == 1, "peer %d at a strange address",
               s.station);
    FUZZ_CHECK(s.state == DISCONNECTED || s.state == SACK_WAIT || s.state == DACK_WAIT ||
                   s.state == SYNCHRONIZED,
               "peer %d in state %d", s.station, s.state);
    if (s.state == DACK_WAIT) {
      FUZZ_CHECK(s.jobCount > 0, "peer %d waits for a DACK with nothing in flight", s.station);
    }
    FUZZ_CHECK(s.messageCount <= MAX_WAITING_MESSAGES, "peer %d holds %zu received records",
               s.station, s.messageCount);
    if (s.state == SACK_WAIT || s.state == DACK_WAIT) {
      FUZZ_CHECK(s.retriesLeft >= 1 && s.retriesLeft <= RETRY_LIMIT,
                 "peer %d waiting with %d transmissions left", s.station, s.retriesLeft);
    }
  }
}

// A record whose station characters name station (negative ones too) and
// whose body is a pattern.
void BuildReply(int station, uint8_t pattern, uint8_t* record) {
  EncodeStationChars(station, record);
  for (int i = 2; i < PDV_RECORD_LENGTH; ++i) record[i] = static_cast<uint8_t>(pattern + i * 31);
}

void QueueReply(FuzzSocket& socket, FuzzReader& in, Observed& observed) {
  const uint8_t selector = in.Byte();
  const uint8_t pattern = in.Byte();
  int station = static_cast<int8_t>(selector);
  const int count = socket.GetPeerCount();
  if ((selector & 1) == 0 && count > 0) {
    MPDVPeerState s{};
    socket.GetPeerState((selector >> 1) % count, &s);
    station = s.station;
  }
  uint8_t record[PDV_RECORD_LENGTH];
  BuildReply(station, pattern, record);
  observed.queuedBodies.emplace(reinterpret_cast<const char*>(record) + 2, PDV_RECORD_LENGTH - 2);
  socket.QueueReply(record);
}

void TakeMessage(FuzzSocket& socket, bool withoutBuffer) {
  if (withoutBuffer) {
    socket.TakeMessage(nullptr);
    return;
  }
  uint8_t message[PDV_DATA_FRAME_LENGTH];
  std::memset(message, 0xEE, sizeof message);
  const MPDVPeer* peer = socket.TakeMessage(message);
  if (!peer) return;
  FUZZ_CHECK(std::memcmp(message, PDV_MAGIC, PDV_MAGIC_LENGTH) == 0, "message without magic");
  FUZZ_CHECK(std::memcmp(message + PDV_TYPE_OFFSET, "DATA", 4) == 0 ||
                 std::memcmp(message + PDV_TYPE_OFFSET, "REPT", 4) == 0,
             "message with letters %.4s", reinterpret_cast<const char*>(message + PDV_TYPE_OFFSET));
  FUZZ_CHECK(message[PDV_SOURCE_OFFSET] == static_cast<uint8_t>(peer->station),
             "message from source byte %d handed out as peer %d", message[PDV_SOURCE_OFFSET],
             peer->station);
}

void Service(FuzzSocket& socket, bool untilSettled) {
  if (!untilSettled) {
    socket.ServiceTransmit();
    return;
  }
  int passes = 0;
  while (socket.ServiceTransmit()) {
    FUZZ_CHECK(++passes < kServiceSettlePasses, "the transmit service does not settle");
  }
}

void FeedDatagram(FuzzSocket& socket, FuzzReader& in, Observed& observed) {
  const uint8_t selector = in.Byte();
  const size_t wanted = in.Be16() & fuzzfmt::kDatagramLengthMask;
  size_t length = 0;
  const uint8_t* data = in.Take(wanted, &length);
  const Ipv4Address from{fuzzfmt::AddressIp(selector), fuzzfmt::AddressPort(selector)};
  // The socket sees zeros beyond a short datagram.
  observed.sourceBytes.insert(length > PDV_SOURCE_OFFSET ? data[PDV_SOURCE_OFFSET] : 0);
  observed.senders.insert(AddressKey(from));
  socket.ProcessDatagram(data, static_cast<int>(length), from);
}

void RunInput(FuzzReader& in) {
  const uint8_t settings = in.Byte();
  const int fixedStation = static_cast<int8_t>(in.Byte());
  g_clock.store(in.Be32());
  LogMask = LOG_USER_MESSAGES | ((settings & fuzzfmt::kFrameSettingPacketTrace) ? LOG_PACKETS : 0);

  Observed observed;
  CountingOwner owner;
  FuzzSocket socket((settings & fuzzfmt::kFrameSettingOwner) ? &owner : nullptr, observed);
  if (settings & fuzzfmt::kFrameSettingFixedStation) socket.SetOwnStation(fixedStation);

  int operations = 0;
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const bool variant = (op & fuzzfmt::kFrameOpVariant) != 0;
    switch (op % fuzzfmt::kFrameOpModulus) {
      case fuzzfmt::kFrameOpQueueReply: QueueReply(socket, in, observed); break;
      case fuzzfmt::kFrameOpTakeMessage: TakeMessage(socket, variant); break;
      case fuzzfmt::kFrameOpService: Service(socket, variant); break;
      case fuzzfmt::kFrameOpResetPeer: socket.ResetPeer(static_cast<int8_t>(in.Byte())); break;
      case fuzzfmt::kFrameOpAdvanceClock: g_clock.fetch_add(in.Byte() & 7u); break;
      case fuzzfmt::kFrameOpOwnStation: {
        const int station = static_cast<int8_t>(in.Byte());
        socket.SetOwnStation(variant ? -1 : station);
        break;
      }
      case fuzzfmt::kFrameOpSendResult:
        socket.sendResult = static_cast<fuzzfmt::SendResult>(in.Byte() % 3);
        break;
      default: FeedDatagram(socket, in, observed); break;
    }
    CheckPeerTable(socket, observed);
    if (++operations % kLogDrainInterval == 0) LogFlushQueue();
  }

  std::vector<MPDVPeerInfo> rows;
  socket.GetPeerInfo(rows);
  for (const MPDVPeerInfo& row : rows) {
    FUZZ_CHECK(std::memchr(row.stationText, 0, sizeof row.stationText) != nullptr &&
                   std::memchr(row.description, 0, sizeof row.description) != nullptr,
               "peer row without terminator");
  }
  LogFlushQueue();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  LogConsole.store(nullptr);  // the drain only empties the queue
  platform::SetCalendarClockHook(&ReadFakeClock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzReader in(data, size);
  RunInput(in);
  return 0;
}

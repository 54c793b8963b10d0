// Writes the seed corpora of the fuzz targets: make_seeds DIR writes
// DIR/frame/*.bin and DIR/engine/*.bin. Frames and records are put together
// byte by byte here, the way a node would, so the seeds do not depend on the
// product's own encoders. The input layouts are in fuzz_format.h.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_format.h"
#include "link/station.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------------------
// Frame seeds

constexpr int kOwn = 48;
constexpr int kNode = 5;
constexpr uint8_t kNodeAddress = 0x00;  // 127.0.0.1:4700

Bytes Record(int station, uint8_t seed) {
  Bytes r(256);
  EncodeStationChars(station, r.data());
  for (int i = 2; i < 256; ++i) r[i] = static_cast<uint8_t>(seed + i * 3);
  return r;
}

Bytes Frame(const char* letters, uint32_t seq, int dest, int source, const Bytes* record = nullptr) {
  const bool data = std::strcmp(letters, "DATA") == 0 || std::strcmp(letters, "REPT") == 0;
  Bytes f(data ? 276 : 22, 0);
  std::memcpy(f.data(), "VESTRAL LDX ", 12);
  std::memcpy(f.data() + 12, letters, 4);
  f[16] = static_cast<uint8_t>(seq >> 24);
  f[17] = static_cast<uint8_t>(seq >> 16);
  f[18] = static_cast<uint8_t>(seq >> 8);
  f[19] = static_cast<uint8_t>(seq);
  f[20] = static_cast<uint8_t>(dest);
  f[21] = static_cast<uint8_t>(source);
  if (data && record) std::memcpy(f.data() + 22, record->data() + 2, 254);
  return f;
}

class FrameScript {
 public:
  FrameScript(uint8_t settings, int ownStation, uint32_t clock) {
    bytes_ = {settings, static_cast<uint8_t>(ownStation), static_cast<uint8_t>(clock >> 24),
              static_cast<uint8_t>(clock >> 16), static_cast<uint8_t>(clock >> 8),
              static_cast<uint8_t>(clock)};
  }

  FrameScript& Datagram(const Bytes& datagram, uint8_t address = kNodeAddress) {
    bytes_.push_back(fuzzfmt::kFrameOpDatagram);
    bytes_.push_back(address);
    bytes_.push_back(static_cast<uint8_t>(datagram.size() >> 8));
    bytes_.push_back(static_cast<uint8_t>(datagram.size()));
    bytes_.insert(bytes_.end(), datagram.begin(), datagram.end());
    return *this;
  }
  // A frame from kNode (or source) to kOwn.
  FrameScript& Send(const char* letters, uint32_t seq, int source = kNode,
                    const Bytes* record = nullptr, uint8_t address = kNodeAddress) {
    return Datagram(Frame(letters, seq, kOwn, source, record), address);
  }
  FrameScript& QueueReplyToPeer(int peerIndex, uint8_t pattern) {
    return Op(fuzzfmt::kFrameOpQueueReply, static_cast<uint8_t>(peerIndex * 2), pattern);
  }
  FrameScript& QueueReplyToStation(int8_t oddStation, uint8_t pattern) {
    return Op(fuzzfmt::kFrameOpQueueReply, static_cast<uint8_t>(oddStation), pattern);
  }
  FrameScript& Take(bool intoBuffer = true) {
    bytes_.push_back(fuzzfmt::kFrameOpTakeMessage | (intoBuffer ? 0 : fuzzfmt::kFrameOpVariant));
    return *this;
  }
  FrameScript& Service(bool untilSettled = true) {
    bytes_.push_back(fuzzfmt::kFrameOpService | (untilSettled ? fuzzfmt::kFrameOpVariant : 0));
    return *this;
  }
  FrameScript& ResetPeer(int8_t index) {
    return Op(fuzzfmt::kFrameOpResetPeer, static_cast<uint8_t>(index));
  }
  FrameScript& Advance(uint8_t seconds) { return Op(fuzzfmt::kFrameOpAdvanceClock, seconds); }
  FrameScript& OwnStation(int station) {
    if (station < 0) return Op(fuzzfmt::kFrameOpOwnStation | fuzzfmt::kFrameOpVariant, 0);
    return Op(fuzzfmt::kFrameOpOwnStation, static_cast<uint8_t>(station));
  }
  FrameScript& Sends(fuzzfmt::SendResult result) {
    return Op(fuzzfmt::kFrameOpSendResult, result);
  }

  const Bytes& bytes() const { return bytes_; }

 private:
  FrameScript& Op(uint8_t op, uint8_t a) {
    bytes_.push_back(op);
    bytes_.push_back(a);
    return *this;
  }
  FrameScript& Op(uint8_t op, uint8_t a, uint8_t b) {
    Op(op, a);
    bytes_.push_back(b);
    return *this;
  }

  Bytes bytes_;
};

constexpr uint8_t kFixed = fuzzfmt::kFrameSettingFixedStation;
constexpr uint8_t kTrace = fuzzfmt::kFrameSettingPacketTrace;
constexpr uint8_t kOwner = fuzzfmt::kFrameSettingOwner;
constexpr uint32_t kClock = 1000000;

std::vector<std::pair<std::string, Bytes>> FrameSeeds() {
  const Bytes r1 = Record(kNode, 1), r2 = Record(kNode, 2), r3 = Record(kNode, 3);
  std::vector<std::pair<std::string, Bytes>> seeds;

  // The receive side: sequence rules, repetitions, gaps, SYNC(0).
  seeds.emplace_back("receive_sequence",
                     FrameScript(kFixed | kOwner, kOwn, kClock)
                         .Send("DATA", 3, kNode, &r1)
                         .Send("SYNC", 7)
                         .Send("DATA", 8, kNode, &r1)
                         .Send("DATA", 8, kNode, &r1)
                         .Send("DATA", 10, kNode, &r2)
                         .Send("REPT", 9, kNode, &r2)
                         .Take()
                         .Take()
                         .Take()
                         .Send("SYNC", 0)
                         .Send("DATA", 1, kNode, &r3)
                         .bytes());

  // The transmit side: SYNC(1), SACK, DATA(2), DACK, the next DATA, NACK.
  seeds.emplace_back("transmit_exchange",
                     FrameScript(kFixed | kOwner, kOwn, kClock)
                         .Send("SYNC", 7)
                         .QueueReplyToPeer(0, 10)
                         .QueueReplyToPeer(0, 11)
                         .Service()
                         .Send("SACK", 1)
                         .Send("DACK", 2)
                         .Send("DACK", 2)
                         .QueueReplyToPeer(0, 12)
                         .Service()
                         .Send("NACK", 4)
                         .Service()
                         .Send("DACK", 4)
                         .Send("DACK", 3)
                         .bytes());

  // Retransmission and reset under the fake clock, SREQ, failing sends.
  seeds.emplace_back("retransmit",
                     FrameScript(kOwner, 0, kClock)
                         .Send("SYNC", 40, 9)
                         .QueueReplyToPeer(0, 20)
                         .Service()
                         .Advance(2).Service().Advance(2).Service().Advance(2).Service()
                         .Advance(2).Service().Advance(2).Service()
                         .QueueReplyToPeer(0, 21)
                         .Service()
                         .Advance(3).Service()
                         .Send("DACK", 9, 9)
                         .Send("SREQ", 0, 9)
                         .Advance(2).Service()
                         .Sends(fuzzfmt::kSendFails)
                         .Advance(2).Service()
                         .Sends(fuzzfmt::kSendShort)
                         .Send("SYNC", 50, 9)
                         .Sends(fuzzfmt::kSendOk)
                         .Send("SACK", 3, 9)
                         .Service()
                         .bytes());

  // Packet trace on; frames the acceptance refuses or cannot classify.
  Bytes junk(600);
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7);
  Bytes almostMagic = Frame("SYNC", 1, kOwn, kNode);
  almostMagic[11] = 'X';
  Bytes shortData = Frame("DATA", 2, kOwn, kNode);
  shortData.resize(30);
  seeds.emplace_back("trace_and_junk",
                     FrameScript(kTrace | kOwner, 0, kClock)
                         .Datagram(junk)
                         .Datagram(almostMagic)
                         .Send("SYNC", 1)  // learns station 48
                         .Datagram(Frame("SYNC", 1, 7, kNode))
                         .Send("XACK", 1)
                         .Send("sync", 1)
                         .Datagram(shortData)
                         .Datagram(Bytes{'V', 'E', 'S'})
                         .ResetPeer(0)
                         .ResetPeer(-1)
                         .ResetPeer(100)
                         .OwnStation(-1)
                         .Send("SYNC", 3, kNode, nullptr, 0x13)
                         .bytes());

  // Several stations, negative station numbers, replies to unknown stations.
  FrameScript many(kFixed, kOwn, kClock);
  for (int s = 0; s < 6; ++s) {
    const int station = s == 5 ? -56 : s * 20 + 1;
    const Bytes r = Record(s, static_cast<uint8_t>(s));
    many.Send("SYNC", 100, station, nullptr, static_cast<uint8_t>(s))
        .Send("DATA", 101, station, &r, static_cast<uint8_t>(s));
  }
  many.Take().Take(false).Take().QueueReplyToPeer(3, 30).QueueReplyToPeer(5, 31)
      .QueueReplyToStation(77, 32).Service().Send("SACK", 1, 61, nullptr, 3)
      .Service().ResetPeer(2).Take().Take();
  seeds.emplace_back("many_stations", many.bytes());

  // Sequence numbers at the wrap-around.
  seeds.emplace_back("sequence_wrap",
                     FrameScript(kFixed, kOwn, 0xFFFFFFF0u)
                         .Send("SYNC", 0xFFFFFFFFu)
                         .Send("DATA", 2, kNode, &r1)
                         .Send("DATA", 0, kNode, &r1)
                         .Send("DATA", 3, kNode, &r2)
                         .Send("DATA", 5, kNode, &r2)
                         .Take()
                         .Advance(7)
                         .Service()
                         .bytes());
  return seeds;
}

// ---------------------------------------------------------------------------
// Engine seeds

constexpr uint8_t kEngineOwn = 48;
constexpr uint8_t kEngineNode = 5;

// A record as the link layer hands it over: byte 0 our station, byte 1 the
// node's; then job number, code, parameter, priority and chained strings.
class Rec {
 public:
  Rec(char code, uint8_t job, const char* param = "0000", const char* priority = "0010") {
    r_.assign(256, ' ');
    r_[0] = kEngineOwn;
    r_[1] = kEngineNode;
    r_[4] = job;
    r_[5] = static_cast<uint8_t>(code);
    const size_t paramLength = std::strlen(param) < 8 ? std::strlen(param) : 8;
    std::memcpy(r_.data() + 6, param, paramLength);
    // A block count (8 digits) covers the priority's place.
    if (priority && paramLength <= 4) std::memcpy(r_.data() + 10, priority, 4);
    next_ = 14;
    r_[255] = 0x04;
  }
  Rec& String(const std::string& s) {
    std::memcpy(r_.data() + next_ + 1, s.data(), s.size());
    r_[next_ + 1 + s.size()] = ' ';
    r_[next_ + 2 + s.size()] = 0;
    r_[next_] = static_cast<uint8_t>(next_ + s.size() + 2);
    next_ = r_[next_];
    return *this;
  }
  // The node time stamp that follows the last chain byte ('R' C011).
  Rec& Stamp(uint16_t date, uint32_t time) {
    uint8_t* p = r_.data() + next_ + 1;
    p[0] = static_cast<uint8_t>(date >> 8);
    p[1] = static_cast<uint8_t>(date);
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<uint8_t>(time >> (24 - 8 * i));
    return *this;
  }
  // Block data from 6; end offset at 253-254, or "G" at 254 for 248 bytes.
  Rec& Block(const std::string& data) {
    std::memcpy(r_.data() + 6, data.data(), data.size());
    if (data.size() == 248) {
      r_[254] = 'G';
    } else {
      char end[4];
      std::snprintf(end, sizeof end, "%02X", static_cast<unsigned>(6 + data.size()));
      r_[253] = static_cast<uint8_t>(end[0]);
      r_[254] = static_cast<uint8_t>(end[1]);
    }
    return *this;
  }
  // Handled 1 + n times by the engine fuzzer.
  Rec& Repeat(uint8_t n) {
    r_[fuzzfmt::kEngineRepeatByte] = n;
    return *this;
  }
  const Bytes& bytes() const { return r_; }

 private:
  Bytes r_;
  int next_;
};

Bytes Records(const std::vector<Rec>& records) {
  Bytes out;
  for (const Rec& r : records) out.insert(out.end(), r.bytes().begin(), r.bytes().end());
  return out;
}

std::vector<std::pair<std::string, Bytes>> EngineSeeds() {
  std::vector<std::pair<std::string, Bytes>> seeds;
  const std::string full(248, 'x');

  // The node reads a host file: S, D (window 2), I..., then C after our O; K
  // asks for the opening record again.
  seeds.emplace_back("read_file", Records({
      Rec('S', 1, "8008").String("/ED/long.txt"),
      Rec('K', 1),
      Rec('D', 1, "0002").String("/ED/long.txt"),
      Rec('I', 1), Rec('I', 1), Rec('I', 1),
      Rec('C', 1),
      Rec('S', 2, "8008").String("/ED/block.bin"),
      Rec('D', 2, "0010").String("/ED/block.bin"),
      Rec('K', 2),
      Rec('C', 2),
  }));

  // The node writes host files: A, B blocks, C (we answer G); A, B, O (we answer C).
  seeds.emplace_back("write_file", Records({
      Rec('A', 3, "8015").String("/ED/new.txt"),
      Rec('A', 3, "8015").String("/ED/new.txt"),
      Rec('B', 3).Block(full),
      Rec('B', 3).Block("short block\r"),
      Rec('B', 3).Block(""),
      Rec('C', 3),
      Rec('A', 4, "8015").String("/SUB/out.bin"),
      Rec('B', 4).Block("one"),
      Rec('O', 4, "00000001"),
      Rec('A', 5, "8015").String("/ED/ro.txt"),
  }));

  // Two receive windows and a half of full blocks (our I after the 16th and
  // the 32nd), then the node's count; a mode word on the open job.
  seeds.emplace_back("write_windows", Records({
      Rec('A', 8, "8015").String("/ED/windows.bin"),
      Rec('B', 8).Block(full).Repeat(15),
      Rec('B', 8).Block("half").Repeat(16),
      Rec('N', 8, "8008"),
      Rec('N', 8, "8010"),
      Rec('O', 8, "00000021"),
      Rec('A', 9).String("A1"),
      Rec('B', 9).Block(std::string(200, 'q')).Repeat(15),
      Rec('C', 9),
  }));

  // Writing to the console: lines end at CR.
  seeds.emplace_back("write_console", Records({
      Rec('A', 6).String("A1"),
      Rec('B', 6).Block("first line\rsecond line\r" + std::string(100, 'c')),
      Rec('B', 6).Block("tail"),
      Rec('C', 6),
      Rec('S', 7, "8008").String("a1"),
      Rec('D', 7, "0010").String("a1"),
  }));

  // Single operations by mode word, each answered with U.
  seeds.emplace_back("operations", Records({
      Rec('R', 10, "800E").String("/ED"),
      Rec('R', 11, "860E").String("/ED/sub"),
      Rec('R', 12, "870E").String("/ED"),
      Rec('R', 13, "801A").String("/ED/newdir"),
      Rec('R', 14, "801B").String("/ED/newdir"),
      Rec('R', 15, "8001").String("/ED/hello.txt"),
      Rec('R', 16, "8011").String("/ED/block.bin"),
      Rec('R', 17, "C011").String("/ED/block.bin").Stamp(12000, 3600000),
      Rec('R', 18, "800D").String("/ED"),
      Rec('R', 19, "8001").String("/ED/ro.txt"),
      Rec('R', 20, "801B").String("/EMPTY"),
  }));

  // More mode words: append, create, close by name, flush, the refused ones.
  seeds.emplace_back("mode_words", Records({
      Rec('R', 21, "8009").String("/ED/app.txt"),
      Rec('R', 22, "8015").String("/ED/made.txt"),
      Rec('R', 23, "C015").String("/ED/hello.txt"),
      Rec('R', 24, "8004").String("/ED/hello.txt"),
      Rec('R', 25, "8010").String("/ED/hello.txt"),
      Rec('R', 26, "8019").String("/ED"),
      Rec('R', 27, "801C").String("/ED"),
      Rec('R', 28, "810E").String("/ED"),
      Rec('R', 29, "800C").String("/ED"),
      Rec('R', 30, "8x0E").String("/ED"),
      Rec('R', 31, "C00E").String("/ED/sub/"),
      Rec('N', 21, "8008"),
      Rec('R', 32, "8031").String("/SUB/nested.txt"),
  }));

  // A listing copied to the node: T, our A (job 1), node J, B, C, node G, our U.
  seeds.emplace_back("listing_copy", Records({
      Rec('T', 40, "860E").String("/ED/sub").String("list.txt"),
      Rec('J', 1, "0010"),
      Rec('G', 1, "00000001"),
      Rec('T', 41, "800D").String("/ED").String("free.txt"),
      Rec('J', 2, "0001"),
      Rec('I', 2),
      Rec('G', 2, "00000002"),
      Rec('T', 42, "870E").String("/ED").String("tree.txt"),
      Rec('J', 3, "0002"),
      Rec('I', 3),
      Rec('L', 3, "0032"),
  }));

  // Announcement, messages, printer notice, error reports, stray records.
  seeds.emplace_back("notices", Records({
      Rec('F', 0),
      Rec('M', 50).String("Hallo Server"),
      Rec('Q', 50),
      Rec('H', 51, "0007"),
      Rec('L', 51, "0032"),
      Rec('E', 52),
      Rec('P', 53),
      Rec('U', 54),
      Rec('K', 55),
      Rec('N', 56, "8008"),
      Rec('G', 57, "00000000"),
      Rec('J', 58, "0010"),
      Rec('V', 59),
      Rec('a', 60),
      Rec('F', 0),
  }));

  // Paths that try to leave the share; all must be refused or stay inside.
  seeds.emplace_back("traversal", Records({
      Rec('R', 70, "800E").String("/ED/../outside"),
      Rec('R', 71, "800E").String("/ED/.."),
      Rec('R', 72, "8001").String("/EDX/../../top.txt"),
      Rec('R', 73, "870E").String("/ED/sub/../../outside"),
      Rec('R', 74, "8001").String("/SUB/../../top.txt"),
      Rec('A', 75).String("/ED/..\\..\\top.txt"),
      Rec('S', 76, "8008").String("/ed/./sub/nested.txt"),
      Rec('R', 77, "801A").String("/EDX"),
      Rec('R', 78, "8001").String("/EMPTY/../hello.txt"),
      Rec('A', 79).String("/dev/null"),
      Rec('A', 80).String("CH1"),
      Rec('R', 81, "800E").String("../ED"),
  }));

  // Names as the nodes' host takes them: UTF-8 on disk, the nodes' own
  // bytes, other cases, trailing dots and spaces, forbidden characters.
  seeds.emplace_back("names", Records({
      Rec('S', 90, "8008").String("/ED/GR\xDCN.TXT"),
      Rec('D', 90, "0010").String("/ED/GR\xDCN.TXT"),
      Rec('C', 90),
      Rec('R', 91, "8011").String("/ED/\xC4RGER.TXT. "),
      Rec('A', 92).String("/ED/Case.Txt"),
      Rec('B', 92).Block("no twin"),
      Rec('C', 92),
      Rec('R', 93, "801A").String("/ED/SUB"),
      Rec('R', 94, "8001").String("/ED/a?b"),
      Rec('R', 95, "800E").String("/ED"),
  }));

  // Links inside, outside and in circles: nothing outside is read or changed.
  seeds.emplace_back("links", Records({
      Rec('S', 100, "8008").String("/ED/out_file"),
      Rec('D', 100, "0010").String("/ED/out_file"),
      Rec('S', 101, "8008").String("/ED/out_abs/inner.txt"),
      Rec('D', 101, "0010").String("/ED/out_abs/inner.txt"),
      Rec('A', 102).String("/ED/sub/out_climb/new.txt"),
      Rec('R', 103, "870E").String("/ED"),
      Rec('T', 104, "860E").String("/ED/out_abs").String("list.txt"),
      Rec('J', 1, "0010"),
      Rec('S', 105, "8008").String("/ED/loop_a"),
      Rec('R', 106, "8001").String("/ED/out_file"),
      Rec('R', 107, "801B").String("/ED/sub/out_climb/dir"),
      Rec('S', 108, "8008").String("/ED/in_abs/in_up"),
      Rec('D', 108, "0010").String("/ED/in_abs/in_up"),
      Rec('T', 109, "870E").String("/SUB").String("tree.txt"),
      Rec('J', 2, "0010"),
  }));
  return seeds;
}

void WriteSeeds(const std::filesystem::path& dir,
                const std::vector<std::pair<std::string, Bytes>>& seeds) {
  std::filesystem::create_directories(dir);
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / (name + ".bin"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root(argv[1]);
  WriteSeeds(root / "frame", FrameSeeds());
  WriteSeeds(root / "engine", EngineSeeds());
  return 0;
}

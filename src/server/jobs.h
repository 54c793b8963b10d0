// Jobs (Auftrag): one multi-record exchange with a station, found by station
// and job number; the job list, the choice of the next job to serve, and the
// job-number allocator for jobs the server opens. A job owns its stream and
// its ram buffers: freeing the job releases both. Current engine's thread
// only.
#pragma once

#include <concepts>
#include <cstdint>
#include <list>
#include <string>

#include "link/pdv_peer.h"
#include "server/job_stream.h"
#include "server/ram_buffers.h"

// State bits of a job (flags). Whether the job's stream is open is the
// stream's own state (JobStream::IsOpen), not a bit.
enum class JobFlag : uint8_t {
  DELETE_AFTER_SEND = 0x01,  // deleted once its next record is composed
  SOURCE_EXHAUSTED = 0x02,   // the data source is at its end
  RAMFILE_SOURCE = 0x04,     // data to send come from the ram buffers
  WRITE_JOB = 0x08,          // opened by 'A': the node writes
  READ_JOB = 0x10,           // started by 'D': the server sends a file
  SEND_PENDING = 0x20,       // a record is ready to be composed
};

// Kind bits of a job (flags2).
enum class JobMark : uint8_t {
  DELETED = 0x10,  // waiting for the purge
};

// A byte of bits of one enum type; bits of another type do not compile.
template <typename Bit>
class BitFlags {
 public:
  template <std::same_as<Bit>... Bits>
  void Set(Bits... bits) {
    bits_ = static_cast<uint8_t>(bits_ | (Mask(bits) | ...));
  }
  template <std::same_as<Bit>... Bits>
  void Clear(Bits... bits) {
    bits_ = static_cast<uint8_t>(bits_ & ~(Mask(bits) | ...));
  }
  bool Has(Bit bit) const { return (bits_ & Mask(bit)) != 0; }
  uint8_t Bits() const { return bits_; }

 private:
  static constexpr uint8_t Mask(Bit bit) { return static_cast<uint8_t>(bit); }
  uint8_t bits_ = 0;
};

struct Auftrag;

// The state bits of a job. Setting SEND_PENDING makes the job known to the
// current engine as one that may be ready (EngineState::readyJobs), so that
// choosing the next job to serve looks at those alone, and is counted
// (EngineState::readyMarks): the worker pumps after a request only when the
// request made some job ready.
class JobFlags : public BitFlags<JobFlag> {
 public:
  explicit JobFlags(Auftrag* job) : job_(job) {}
  JobFlags(const JobFlags&) = delete;
  JobFlags& operator=(const JobFlags&) = delete;

  template <std::same_as<JobFlag>... Bits>
  void Set(Bits... bits) {
    BitFlags<JobFlag>::Set(bits...);
    if ((... || IsSendPending(bits))) NoteReady(job_);
  }

 private:
  static constexpr bool IsSendPending(JobFlag bit) { return bit == JobFlag::SEND_PENDING; }
  static void NoteReady(Auftrag* job);
  Auftrag* const job_;
};

inline constexpr int NODE_PATH_SIZE = 240;  // longest string 1 of a record + terminator
inline constexpr int NODE_PATH_KEPT = 77;   // node_path after translation
inline constexpr int SECOND_NAME_SIZE = 256;
inline constexpr int HOST_PATH_SIZE = 1024;
// Stations with job-number counters: every station, so that the server leads
// transfers (listings, reports) for any of them.
inline constexpr int JOB_COUNTER_STATIONS = 256;
// Seconds a station may stay silent (no frame at all) before its jobs are
// abandoned (0: never). A node that vanishes mid-transfer never ends its jobs
// itself; a node that keeps a file open through a shift is not silent that
// long, as its link carries at least its repetitions and answers.
inline constexpr uint32_t JOB_IDLE_TIMEOUT_DEFAULT = 86400;

struct Auftrag {
  Auftrag() = default;
  Auftrag(const Auftrag&) = delete;
  Auftrag& operator=(const Auftrag&) = delete;

  // What finding and choosing a job looks at comes first, in one cache
  // line with the list's links: with hundreds of jobs open, every record
  // walks them all.
  JobFlags flags{this};
  BitFlags<JobMark> flags2;
  char code = 0;  // function code of the next record the server sends
  char priority[5] = {};
  char station[2] = {};  // the node's two station characters
  int atragnr = 0;
  uint8_t node_atragnr = 0;  // the node's own job number while a 'T' runs under ours
  JobStream stream;  // host file, the console, or nothing
  RamChain ramfile;  // in-memory data of the job
  char node_path[NODE_PATH_SIZE] = {};
  char second_name[SECOND_NAME_SIZE] = {};
  // The translated host path: the path map row's host prefix (its first
  // host_prefix_length bytes, trusted), then the node's rest (code page 1252).
  char host_path[HOST_PATH_SIZE] = {};
  int host_prefix_length = 0;
  bool follow_links_outside = false;  // the row lets links lead anywhere
  bool read_only = false;             // the row lets nodes read only
  int path_row = 0;                   // the path map row that translated host_path
  // Where the host file the job opened, or the entry it made or removed,
  // lies on disk (its case found, links followed); empty: not known.
  std::string found_path;
  char mode_word[5] = {};
  // What the transfer journal calls the job where its mode word is not kept
  // in it: a 'T' answers with blanks there, an 'M' is a message. Static text.
  const char* journal_kind = nullptr;
  int window = 0;
  int block_count = 0;
  uint64_t bytes = 0;          // data bytes moved by the job's blocks
  uint64_t started_ms = 0;     // platform::MonotonicMilliseconds() at creation
  int error = -1;              // the error number the job ended with; -1: none
  uint32_t file_date = 0;
  uint32_t file_time = 0;
  // String 1 of the opening record as received, to tell a repeated opening
  // request from one that names another file.
  char opening_path[NODE_PATH_SIZE] = {};
  bool server_numbered = false;  // runs under a number from get_atragnr ('T')
  uint32_t link_epoch = 0;       // the life of the station's link the job belongs to
  // Its place in the order jobs are made, which is their order in the list.
  const uint64_t serial = NextJobSerial();
  bool readyListed = false;  // in EngineState::readyJobs

 private:
  static uint64_t NextJobSerial();
};

// The jobs, oldest first. A job keeps its address until it is purged.
using JobList = std::list<Auftrag>;

// A fresh job appended to the list; null (error 13 reported) when memory is out.
Auftrag* NewAuftrag();

// Copies station, job number, priority and mode word from the request.
void TakeRequestFields(Auftrag* job);

// The live job of the current request (station and job number), or null:
// the first in list order. Blocks of a transfer find it without a walk
// through every job.
Auftrag* FindAuftrag();
// To be called before and after a request that may change the station or
// number of an existing job is handled: FindAuftrag then looks again.
void ForgetJobHints();
// The live job of the request's station that holds the request's job number:
// its own number, or either number of a transfer that runs under one of ours
// ('T': ours, and the node's it answers under at the end). At most one job
// holds a number.
Auftrag* FindNodeNumberedAuftrag();
// For a request that opens a job: a node that opens a number again has
// forgotten the job that held it (it restarted, or gave the job up), so that
// job ends with its partial work and the request is served as new; old and
// new data never mix.
void FreeJobNumber();
// The same for a handler that needs the job: without one, the request is
// answered with NoInstruction(handler) and null returned.
Auftrag* FindAuftragFor(const char* handler);

// Marks the job deleted; it stays in the list until the next purge. Null ignored.
void DeleteAuftrag(Auftrag* job);

// Ends a job that did not succeed: its stream is abandoned (see
// JobStream::Abandon), its partial data dropped, the job deleted and the
// reason logged. Every end without success that is not an error already
// reported to the node comes through here. Null ignored.
void AbandonAuftrag(Auftrag* job, const char* reason);

// Takes epoch as the newest life of station's link: every job of an older
// life is abandoned. False when epoch itself is older than one seen before:
// the caller then has a record of an ended life in hand.
bool ObserveStationLife(int station, uint32_t epoch);
// ObserveStationLife for every station the link has heard.
void EndJobsOfEndedLives(const StationLife (&lives)[256]);

// Abandons every job whose station has been silent for timeoutMs or longer
// (0: never), whatever the job itself last saw.
void EndIdleJobs(uint64_t timeoutMs, const StationLife (&lives)[256]);
inline bool IsDeleted(const Auftrag& job) { return job.flags2.Has(JobMark::DELETED); }

// Frees every deleted job with its stream and ram buffers. Walks the list
// only when DeleteAuftrag has marked a job since the last purge.
void PurgeAuftraege();

// The ready job (SEND_PENDING, not deleted) with the smallest priority below
// 0x0FFF; the older one on equal values. Null when none. mayCompose (may be
// null) passes over jobs whose station cannot take a record now; it is asked
// only about a job that would be chosen otherwise.
Auftrag* NextReadyAuftrag(bool (*mayCompose)(const Auftrag&, void*) = nullptr,
                          void* context = nullptr);

// A fresh job number for a job the server opens towards station, or -1.
int get_atragnr(int station);

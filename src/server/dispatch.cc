#include "server/dispatch.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>

#include "fileservices/listings.h"
#include "fileservices/transfer.h"
#include "link/station.h"
#include "server/engine.h"
#include "server/handlers.h"
#include "server/Lodex_api.h"
#include "server/jobs.h"
#include "server/record.h"

namespace {

using Handler = void (*)();

// One entry per capital letter; 'V' to 'Z' stay empty.
constexpr Handler kHandlers[26] = {
    A_in, B_in, C_in, D_in, E_in, F_in, G_in, H_in, I_in,    J_in,    K_in,    L_in,    M_in,
    N_in, O_in, P_in, Q_in, R_in, S_in, T_in, U_in, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Per station, how many more records the pump may compose now; -1 until
// asked. Rooms only grow while the pump runs (the link drains them), so what
// was asked once is a safe bound for the rest of the pass.
struct ReplyRooms {
  int left[kStationCount];
  bool heldBack = false;  // a ready job was passed over for lack of room
};

bool HasRoom(const Auftrag& job, void* context) {
  auto* rooms = static_cast<ReplyRooms*>(context);
  const int station = DecodeStationChars(job.station);
  if (!IsStation(station)) return true;
  int& left = rooms->left[station];
  if (left < 0) {
    Lodex_MessageInterface* iface = CurrentLodexInterface();
    left = iface ? iface->ReplyRoom(station) : INT_MAX;
  }
  if (left <= 0) rooms->heldBack = true;
  return left > 0;
}

// A block's worth of text, and what a listing that streams writes ahead
// while the worker has nothing else to do: a few windows of blocks.
constexpr size_t kOneBlock = RAM_BLOCK_DATA + 1;
constexpr size_t kStreamAhead = 16 * 1024;

// What is composed now belongs to job: its life, and the request buffer,
// from which an error raised meanwhile (a failing close, read or flush, a
// listing that fails while it streams) is answered, points at it rather
// than at the last record handled, which may be another node's.
void ComposeFor(const Auftrag* job) {
  State().lastError = -1;
  State().replyLinkEpoch = job->link_epoch;
  uint8_t* r = Request();
  r[REC_STATION] = static_cast<uint8_t>(job->station[0]);
  r[REC_STATION + 1] = static_cast<uint8_t>(job->station[1]);
  r[REC_JOB] = static_cast<uint8_t>(job->atragnr);
}

}  // namespace

bool HandleRequest(const uint8_t* record, uint32_t linkEpoch) {
  // A record that arrived in a life of its station's link that has ended
  // since is not served: its answers would reach the node's next life.
  if (!ObserveStationLife(record[REC_STATION + 1], linkEpoch)) return false;
  EngineState& state = State();
  const uint64_t readyMarks = state.readyMarks;
  state.requestLinkEpoch = linkEpoch;
  state.replyLinkEpoch = linkEpoch;
  std::memcpy(Request(), record, RECORD_SIZE);
  // From here on the engine knows the station only as two characters.
  EncodeStationChars(record[REC_STATION + 1], Request() + REC_STATION);
  Dispatch();
  PurgeAuftraege();
  return state.readyMarks != readyMarks;
}

bool Pump() {
  ReplyRooms rooms;
  std::fill(std::begin(rooms.left), std::end(rooms.left), -1);
  Auftrag* job = NextReadyAuftrag(HasRoom, &rooms);
  while (job) {
    ComposeFor(job);
    // A listing that streams writes at least the block to come first; one
    // that failed meanwhile has sent its error record instead, and ends.
    if (!StreamListing(job, kOneBlock)) {
      DeleteAuftrag(job);
      job = NextReadyAuftrag(HasRoom, &rooms);
      continue;
    }
    const int station = DecodeStationChars(job->station);
    file_send(job);
    if (IsStation(station)) --rooms.left[station];
    // Composing changed this job alone: while it is still ready and has
    // room it is still the one NextReadyAuftrag would choose, and a window
    // of blocks costs one walk through the jobs instead of one per block.
    const bool again = !IsDeleted(*job) && job->flags.Has(JobFlag::SEND_PENDING) &&
                       ParseHex16(job->priority) < 0x0FFF && HasRoom(*job, &rooms);
    if (!again) job = NextReadyAuftrag(HasRoom, &rooms);
  }
  PurgeAuftraege();
  return rooms.heldBack;
}

bool AdvanceStreams() {
  if (RamChain::StreamingChains() == 0) return false;
  bool more = false;
  for (Auftrag& job : Jobs()) {
    if (IsDeleted(job) || !job.ramfile.NeedsText(kStreamAhead)) continue;
    ComposeFor(&job);
    if (!StreamListing(&job, kStreamAhead, 1)) {
      DeleteAuftrag(&job);
      continue;
    }
    more = more || job.ramfile.NeedsText(kStreamAhead);
  }
  PurgeAuftraege();
  return more;
}

void Dispatch() {
  State().lastError = -1;
  const unsigned code = Request()[REC_CODE];
  if (code >= 'A' && code <= 'Z' && kHandlers[code - 'A']) {
    // Only a block leaves every job's station and number as they were.
    const bool mayChangeKeys = code != 'B';
    if (mayChangeKeys) ForgetJobHints();
    kHandlers[code - 'A']();
    if (mayChangeKeys) ForgetJobHints();
    return;
  }
  LogErrorf("Protocol error! Unknown function code: =x%02x -> %s", code, ">> WRONG FUNCTIONCODE");
}

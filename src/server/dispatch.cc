#include "server/dispatch.h"

#include <cstring>

#include "fileservices/transfer.h"
#include "link/station.h"
#include "server/engine.h"
#include "server/handlers.h"
#include "server/jobs.h"
#include "server/record.h"

namespace {

using Handler = void (*)();

// One entry per capital letter; 'V' to 'Z' stay empty.
constexpr Handler kHandlers[26] = {
    A_in, B_in, C_in, D_in, E_in, F_in, G_in, H_in, I_in,    J_in,    K_in,    L_in,    M_in,
    N_in, O_in, P_in, Q_in, R_in, S_in, T_in, U_in, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

void HandleRequest(const uint8_t* record, uint32_t linkEpoch) {
  State().requestLinkEpoch = linkEpoch;
  std::memcpy(Request(), record, RECORD_SIZE);
  // From here on the engine knows the station only as two characters.
  EncodeStationChars(record[REC_STATION + 1], Request() + REC_STATION);
  Dispatch();
  PurgeAuftraege();
}

void Pump() {
  while (Auftrag* job = NextReadyAuftrag()) {
    State().lastError = -1;
    // An error raised while composing (a failing close, read or flush) is
    // answered from the request buffer: point it at this job, not at the
    // last record handled, which may be another node's.
    uint8_t* r = Request();
    r[REC_STATION] = static_cast<uint8_t>(job->station[0]);
    r[REC_STATION + 1] = static_cast<uint8_t>(job->station[1]);
    r[REC_JOB] = static_cast<uint8_t>(job->atragnr);
    file_send(job);
  }
  PurgeAuftraege();
}

void Dispatch() {
  State().lastError = -1;
  const unsigned code = Request()[REC_CODE];
  if (code >= 'A' && code <= 'Z' && kHandlers[code - 'A']) {
    kHandlers[code - 'A']();
    return;
  }
  LogErrorf("Protocol error! Unknown function code: =x%02x -> %s", code, ">> WRONG FUNCTIONCODE");
}

#include "server/engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "fileservices/transfer.h"
#include "log/Log.h"
#include "server/Lodex_api.h"
#include "server/errors.h"
#include "server/handlers.h"

EngineState engine;

namespace {

using Handler = void (*)();

// One entry per capital letter; 'V' to 'Z' stay empty.
constexpr Handler kHandlers[26] = {
    A_in, B_in, C_in, D_in, E_in, F_in, G_in, H_in, I_in, J_in, K_in, L_in, M_in,
    N_in, O_in, P_in, Q_in, R_in, S_in, T_in, U_in, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Formats into the engine's 8192-byte line (longer output is cut) and hands
// the text to one of the interface's log operations.
void FormatTo(void (Lodex_MessageInterface::*out)(const char*), const char* format,
              va_list args) {
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (!iface) return;
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  (iface->*out)(text);
}

}  // namespace

void ResetEngine() {
  for (Auftrag* job = engine.jobs; job; job = job->next) DeleteAuftrag(job);
  PurgeAuftraege();
  std::memset(&engine, 0, sizeof engine);
}

void HandleRequest(const uint8_t* record) {
  std::memcpy(engine.request, record, RECORD_SIZE);
  // From here on the engine knows the station only as two characters; for
  // 100 and more the first one lies beyond '9' ("<3" is 123), which the link
  // layer maps back all the same.
  const int n = record[1];
  engine.request[0] = static_cast<uint8_t>('0' + n / 10);
  engine.request[1] = static_cast<uint8_t>('0' + n % 10);
  Dispatch();
  PurgeAuftraege();
}

void Pump() {
  while (Auftrag* job = NextReadyAuftrag()) file_send(job);
  PurgeAuftraege();
}

void Dispatch() {
  const unsigned code = engine.request[REC_CODE];
  if (code >= 'A' && code <= 'Z' && kHandlers[code - 'A']) {
    kHandlers[code - 'A']();
    return;
  }
  LogErrorf("Protocol error! Unknown function code: =x%02x -> %s", code, ">> WRONG FUNCTIONCODE");
}

void NoInstruction(const char* handler) {
  LogErrorf("%s:%s.", handler, "CANT FIND INSTRUCTION.");
  ReportError(4);
}

void ComposeHeader(const Auftrag* job, char code) {
  uint8_t* r = engine.reply;
  r[0] = static_cast<uint8_t>(job->station[0]);
  r[1] = static_cast<uint8_t>(job->station[1]);
  r[REC_JOB] = static_cast<uint8_t>(job->atragnr);
  if (std::strchr("ADMQRST", code) && code != '\0') {
    for (int i = 0; i < 4 && job->priority[i] != '\0'; ++i) {
      r[REC_PRIORITY + i] = static_cast<uint8_t>(job->priority[i]);
    }
  }
  r[REC_CODE] = static_cast<uint8_t>(code);
  r[REC_END_MARK] = RECORD_END_MARK;
}

void ClearReply() { std::memset(engine.reply, ' ', RECORD_SIZE); }

void SendReply() {
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) iface->SendRecord(engine.reply);
}

void LogError(const char* text) {
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) iface->ErrorMessage(text);
}

void LogErrorf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatTo(&Lodex_MessageInterface::ErrorMessage, format, args);
  va_end(args);
}

void LogTransaction(const char* text) {
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) iface->TransactionMessage(text);
}

void LogTransactionf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatTo(&Lodex_MessageInterface::TransactionMessage, format, args);
  va_end(args);
}

void ShowUserMessage(const char* text) {
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) iface->UserMessage(text);
}

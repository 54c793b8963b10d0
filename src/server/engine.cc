/*
 * Keeps one current engine per thread, installed by CurrentEngineScope, and routes state access,
 * replies and log lines through it. ComposeHeader and ClearReply fill the reply buffer, and
 * SendReply hands that buffer to the interface with the state's replyLinkEpoch. The output calls
 * do nothing without an interface or an engine.
 */
#include "server/engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Each thread sees its own pointer, which stays null until a scope installs an engine.
thread_local Engine* t_current = nullptr;

// Formats into the engine's 8192-byte line (longer output is cut) and hands
// the text to one of the interface's log operations.
void FormatTo(void (Lodex_MessageInterface::*out)(const char*), const char* format, va_list args) {
  Lodex_MessageInterface* iface = CurrentLodexInterface();
  if (!iface) return;
  char text[8192];
  std::vsnprintf(text, sizeof text, format, args);
  (iface->*out)(text);
}

}  // namespace

// Scopes nest: each one saves the engine before it and its destructor restores that engine, so
// scopes must end in the reverse order of their creation.
CurrentEngineScope::CurrentEngineScope(Engine& engine) : previous_(t_current) {
  t_current = &engine;
}

CurrentEngineScope::~CurrentEngineScope() { t_current = previous_; }

Engine* CurrentEngine() { return t_current; }

EngineState& State() { return t_current->State(); }

Lodex_MessageInterface* CurrentLodexInterface() {
  return t_current != nullptr ? t_current->Interface() : nullptr;
}

void ComposeHeader(const Auftrag* job, char code) {
  uint8_t* r = Reply();
  r[REC_STATION] = static_cast<uint8_t>(job->station[0]);
  r[REC_STATION + 1] = static_cast<uint8_t>(job->station[1]);
  r[REC_JOB] = static_cast<uint8_t>(job->atragnr);
  // The '\0' test is needed because strchr finds the terminator, so a zero code would otherwise
  // copy the priority. Up to four priority characters are copied, stopping at the first NUL.
  if (code != '\0' && std::strchr("ADMQRST", code)) {
    for (int i = 0; i < 4 && job->priority[i] != '\0'; ++i) {
      r[REC_PRIORITY + i] = static_cast<uint8_t>(job->priority[i]);
    }
  }
  r[REC_CODE] = static_cast<uint8_t>(code);
  r[REC_END_MARK] = RECORD_END_MARK;
}

void ClearReply() { std::memset(Reply(), ' ', RECORD_SIZE); }

void SendReply() {
  if (Lodex_MessageInterface* iface = CurrentLodexInterface()) {
    iface->SendRecord(Reply(), State().replyLinkEpoch);
  }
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

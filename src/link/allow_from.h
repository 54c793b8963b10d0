// The sources the listener serves: IPv4 addresses and networks the operator
// lists (AllowFrom). A datagram from anywhere else is dropped before any
// frame is looked at. Also keeps the count of dropped datagrams and limits
// their log lines to one a minute per address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// One address or network: the addresses whose first prefixLength bits are
// those of network.
struct Ipv4Network {
  uint32_t network = 0;  // host byte order, bits beyond the prefix zero
  int prefixLength = 32;
  bool operator==(const Ipv4Network&) const = default;
};

// Parses a list such as "192.168.10.0/24, 10.1.2.3" (commas or blanks
// between entries). An entry that is no dotted IPv4 address with an
// optional /0../32 is left out and its text added to *rejected. Host bits
// set in a network entry are cleared ("10.1.2.3/24" is 10.1.2.0/24).
std::vector<Ipv4Network> ParseAllowFrom(const std::string& text,
                                        std::vector<std::string>* rejected);

// The list as it is applied, for the log: "192.168.10.0/24, 10.1.2.3" (a
// single address without /32).
std::string FormatAllowFrom(const std::vector<Ipv4Network>& networks);

// The allowed sources and what was dropped. Every member is thread-safe:
// the owner's thread replaces the list while the receive thread asks.
//
// Log lines about dropped datagrams are bounded twice: one a minute per
// address, and kLogBudget a minute for the whole process. Drops that are not
// logged one by one (the budget is spent, or too many addresses are
// remembered already) are summed up in one line a minute, so that a flood of
// forged sources neither fills the log nor hides the real lines in it.
class AllowFromFilter {
 public:
  // Seconds between two log lines for the same dropped address, and the
  // length of the budget's minute. Monotonic: a calendar step changes neither.
  static constexpr uint32_t kLogIntervalSeconds = 60;
  // Addresses whose last log time is remembered; beyond it a new address is
  // not logged one by one (entries older than a minute make room).
  static constexpr size_t kRememberedSources = 1024;
  // Lines about single addresses a minute, over all filters of the process.
  static constexpr int kLogBudget = 20;

  // An empty list allows every source.
  void Set(std::vector<Ipv4Network> networks);
  // True when a datagram from ip (host byte order) is served. A refused one
  // is counted and logged within the bounds above.
  bool Admit(uint32_t ip);
  // Writes the summary of a minute that has ended; the receive thread calls
  // it when it is idle, so the last minute of a flood is summed up too.
  void Tick();
  uint64_t DroppedCount();

 private:
  // REQUIRES: lock_ held.
  void LogSummaryIfDue(uint64_t nowMs);
  bool RememberForLog(uint32_t ip, uint64_t nowMs);

  std::mutex lock_;
  std::vector<Ipv4Network> networks_;        // guarded by lock_
  uint64_t dropped_ = 0;                     // guarded by lock_
  uint64_t unlogged_ = 0;         // dropped, not logged one by one, since the summary; lock_
  uint64_t summaryStartMs_ = 0;   // monotonic ms the summed-up minute began; lock_
  std::map<uint32_t, uint64_t> lastLogged_;  // address -> monotonic ms; guarded by lock_
};

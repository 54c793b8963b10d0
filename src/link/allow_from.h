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
class AllowFromFilter {
 public:
  // Seconds between two log lines for the same dropped address.
  static constexpr uint32_t kLogIntervalSeconds = 60;
  // Addresses whose last log time is remembered; beyond it the memory
  // starts afresh (a flood of sources then logs at most this many a minute).
  static constexpr size_t kRememberedSources = 1024;

  // An empty list allows every source.
  void Set(std::vector<Ipv4Network> networks);
  // True when a datagram from ip (host byte order) is served. A refused one
  // is counted and, at most once a minute per address, logged.
  bool Admit(uint32_t ip);
  int DroppedCount();

 private:
  std::mutex lock_;
  std::vector<Ipv4Network> networks_;        // guarded by lock_
  int dropped_ = 0;                          // guarded by lock_
  std::map<uint32_t, uint32_t> lastLogged_;  // address -> second; guarded by lock_
};

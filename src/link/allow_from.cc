/*
 * Turns the operator's AllowFrom text into masked IPv4 networks and back, and implements the
 * filter the receive thread asks for each datagram. Admit matches a source against the list under
 * lock_. Each refusal is counted and then may get a log line of its own. Three limits decide that:
 * a per-address map allows one line per interval, a budget shared by every filter of the process
 * caps lines further, and refusals without a line add to unlogged_. LogSummaryIfDue, reached from
 * Admit or Tick, reports unlogged_ in one summary line.
 */
#include "link/allow_from.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "log/Log.h"
#include "platform/clock.h"
#include "platform/udp_endpoint.h"

namespace {

uint32_t MaskOf(int prefixLength) {
  // A 32-bit shift by 32 is undefined, so prefix 0 (match everything) is handled apart; prefix 24
  // gives 0xFFFFFF00.
  return prefixLength == 0 ? 0u : ~uint32_t{0} << (32 - prefixLength);
}

// A decimal number from 0 to max with no sign and no leading blanks.
bool ParseNumber(std::string_view text, unsigned max, unsigned* value) {
  // At most three characters is enough for 255 and 32, and it rejects long zero-padded text such
  // as "0010".
  if (text.empty() || text.size() > 3) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
  // The whole text must be digits, so "1a" or "2 " fails.
  return error == std::errc() && end == text.data() + text.size() && *value <= max;
}

bool ParseEntry(std::string_view entry, Ipv4Network* network) {
  int prefixLength = 32;
  const size_t slash = entry.find('/');
  if (slash != std::string_view::npos) {
    unsigned bits = 0;
    if (!ParseNumber(entry.substr(slash + 1), 32, &bits)) return false;
    prefixLength = static_cast<int>(bits);
    entry = entry.substr(0, slash);
  }
  uint32_t ip = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = entry.find('.');
    // A dot must follow each of the first three parts and none may follow the fourth, so "1.2.3"
    // fails at part 2 and "1.2.3.4.5" at part 3.
    if ((dot == std::string_view::npos) != (part == 3)) return false;
    unsigned byte = 0;
    if (!ParseNumber(entry.substr(0, dot), 255, &byte)) return false;
    ip = (ip << 8) | byte;
    entry = dot == std::string_view::npos ? std::string_view() : entry.substr(dot + 1);
  }
  network->network = ip & MaskOf(prefixLength);
  network->prefixLength = prefixLength;
  return true;
}

}  // namespace

std::vector<Ipv4Network> ParseAllowFrom(const std::string& text,
                                        std::vector<std::string>* rejected) {
  std::vector<Ipv4Network> networks;
  size_t start = 0;
  while (start < text.size()) {
    // Any comma, blank or tab ends an entry. In "a, b" the blank after the comma yields an empty
    // entry, which the check below skips.
    const size_t end = text.find_first_of(", \t", start);
    const std::string_view entry = std::string_view(text).substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    if (!entry.empty()) {
      Ipv4Network network;
      if (ParseEntry(entry, &network)) {
        networks.push_back(network);
      } else {
        rejected->emplace_back(entry);
      }
    }
    // A trailing separator sets start to text.size(), which also ends the loop.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return networks;
}

std::string FormatAllowFrom(const std::vector<Ipv4Network>& networks) {
  std::string text;
  for (const Ipv4Network& n : networks) {
    if (!text.empty()) text += ", ";
    text += platform::DottedQuad(n.network);
    // /32 is left out, matching the default prefix that ParseEntry assumes.
    if (n.prefixLength != 32) text += "/" + std::to_string(n.prefixLength);
  }
  return text;
}

namespace {

// The whole process's budget of lines about single addresses.
struct LogBudget {
  std::mutex lock;
  uint64_t minuteStartMs = 0;
  int left = AllowFromFilter::kLogBudget;

  bool Take(uint64_t nowMs) {
    std::lock_guard<std::mutex> guard(lock);
    // The minute restarts at the first Take after it has run out, not on a fixed grid, and the
    // budget is refilled then.
    if (nowMs - minuteStartMs >= uint64_t{AllowFromFilter::kLogIntervalSeconds} * 1000) {
      minuteStartMs = nowMs;
      left = AllowFromFilter::kLogBudget;
    }
    if (left <= 0) return false;
    --left;
    return true;
  }
};

LogBudget& ProcessLogBudget() {
  // One budget for all filters of the process, built on first use.
  static LogBudget budget;
  return budget;
}

constexpr uint64_t kIntervalMs = uint64_t{AllowFromFilter::kLogIntervalSeconds} * 1000;

}  // namespace

void AllowFromFilter::Set(std::vector<Ipv4Network> networks) {
  std::lock_guard<std::mutex> guard(lock_);
  networks_ = std::move(networks);
  // Remembered log times belong to the old list, so they are dropped with it.
  lastLogged_.clear();
}

bool AllowFromFilter::Admit(uint32_t ip) {
  std::lock_guard<std::mutex> guard(lock_);
  if (networks_.empty()) return true;
  for (const Ipv4Network& n : networks_) {
    if ((ip & MaskOf(n.prefixLength)) == n.network) return true;
  }
  ++dropped_;
  const uint64_t now = platform::MonotonicMilliseconds();
  // Before this drop is judged, any summary from the minute that has ended is written.
  LogSummaryIfDue(now);
  auto logged = lastLogged_.find(ip);
  // An address already logged within the interval is dropped silently, and it is not added to
  // unlogged_ either.
  if (logged != lastLogged_.end() && now - logged->second < kIntervalMs) return false;
  // The budget is only spent when the address could be remembered.
  if (!RememberForLog(ip, now) || !ProcessLogBudget().Take(now)) {
    ++unlogged_;
    return false;
  }
  LogPrintf(LogSeverity::kWarning,
            "[Socket] Datagram from %s dropped: not in AllowFrom (%llu dropped so far)",
            platform::DottedQuad(ip).c_str(), static_cast<unsigned long long>(dropped_));
  return false;
}

bool AllowFromFilter::RememberForLog(uint32_t ip, uint64_t nowMs) {
  auto it = lastLogged_.find(ip);
  if (it == lastLogged_.end()) {
    if (lastLogged_.size() >= kRememberedSources) {
      // A full map first evicts entries older than the interval. If none are that old, the new
      // address gets no line of its own.
      std::erase_if(lastLogged_, [nowMs](const auto& entry) { return nowMs - entry.second >= kIntervalMs; });
      if (lastLogged_.size() >= kRememberedSources) return false;
    }
    it = lastLogged_.emplace(ip, nowMs).first;
  }
  // A new entry already has nowMs; this refreshes an existing one.
  it->second = nowMs;
  return true;
}

void AllowFromFilter::LogSummaryIfDue(uint64_t nowMs) {
  static_assert(kIntervalMs > 0);
  // While nothing is pending, the window start follows the calls, so a summary comes at least one
  // interval after the first unlogged drop.
  if (unlogged_ == 0) {
    summaryStartMs_ = nowMs;
    return;
  }
  if (nowMs - summaryStartMs_ < kIntervalMs) return;
  LogPrintf(LogSeverity::kWarning,
            "[Socket] %llu more datagrams dropped in the last minute, not logged one by one: not in "
            "AllowFrom (%llu dropped so far)",
            static_cast<unsigned long long>(unlogged_), static_cast<unsigned long long>(dropped_));
  unlogged_ = 0;
  summaryStartMs_ = nowMs;
}

void AllowFromFilter::Tick() {
  std::lock_guard<std::mutex> guard(lock_);
  LogSummaryIfDue(platform::MonotonicMilliseconds());
}

uint64_t AllowFromFilter::DroppedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

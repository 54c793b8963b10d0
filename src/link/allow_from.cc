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
  return prefixLength == 0 ? 0u : ~uint32_t{0} << (32 - prefixLength);
}

// A decimal number from 0 to max with no sign and no leading blanks.
bool ParseNumber(std::string_view text, unsigned max, unsigned* value) {
  if (text.empty() || text.size() > 3) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value, 10);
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
    if (n.prefixLength != 32) text += "/" + std::to_string(n.prefixLength);
  }
  return text;
}

void AllowFromFilter::Set(std::vector<Ipv4Network> networks) {
  std::lock_guard<std::mutex> guard(lock_);
  networks_ = std::move(networks);
  lastLogged_.clear();
}

bool AllowFromFilter::Admit(uint32_t ip) {
  std::lock_guard<std::mutex> guard(lock_);
  if (networks_.empty()) return true;
  for (const Ipv4Network& n : networks_) {
    if ((ip & MaskOf(n.prefixLength)) == n.network) return true;
  }
  ++dropped_;
  const uint32_t now = platform::CalendarSeconds();
  auto logged = lastLogged_.find(ip);
  if (logged != lastLogged_.end() && now - logged->second < kLogIntervalSeconds) return false;
  if (logged == lastLogged_.end()) {
    if (lastLogged_.size() >= kRememberedSources) lastLogged_.clear();
    logged = lastLogged_.emplace(ip, now).first;
  }
  logged->second = now;
  LogPrintf(LogSeverity::kWarning,
            "[Socket] Datagram from %s dropped: not in AllowFrom (%d dropped so far)",
            platform::DottedQuad(ip).c_str(), dropped_);
  return false;
}

int AllowFromFilter::DroppedCount() {
  std::lock_guard<std::mutex> guard(lock_);
  return dropped_;
}

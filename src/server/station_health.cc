/*
 * Renders link health as text: StationHealthCells turns one StationHealth into eight strings, and
 * StationHealthLines builds a heading line and one line per row, padding each cell on the left to
 * its heading's length; a longer cell is not cut, so it pushes the columns after it to the right.
 */
#include "server/station_health.h"

#include <cstdio>

#include "platform/udp_endpoint.h"

const std::array<const char*, kStationHealthColumns> kStationHealthHeadings = {
    "Last heard", "RTT ms", "Records in", "Records out", "Repeats", "NACKs", "Resets", "Open jobs"};

std::array<std::string, kStationHealthColumns> StationHealthCells(const StationHealth& health) {
  return {std::to_string(health.lastHeardSecondsAgo),
          health.rttMs < 0 ? std::string("-") : std::to_string(health.rttMs),
          std::to_string(health.recordsIn),
          std::to_string(health.recordsOut),
          std::to_string(health.repeatsSent),
          std::to_string(health.nacksReceived),
          std::to_string(health.resets),
          std::to_string(health.openJobs)};
}

namespace {

// Station and address, then the cells, each right-aligned to its heading.
std::string Line(const std::string& station, const std::string& address,
                 const std::array<std::string, kStationHealthColumns>& cells) {
  char lead[64];
  std::snprintf(lead, sizeof lead, "%-8s %-21s", station.c_str(), address.c_str());
  std::string line = lead;
  for (int i = 0; i < kStationHealthColumns; ++i) {
    const std::string& cell = cells[static_cast<size_t>(i)];
    // Example: "RTT ms" is 6 long, so an unmeasured "-" gets five blanks before it.
    const size_t width = std::string(kStationHealthHeadings[static_cast<size_t>(i)]).size();
    line += "  ";
    if (cell.size() < width) line.append(width - cell.size(), ' ');
    line += cell;
  }
  return line;
}

}  // namespace

std::vector<std::string> StationHealthLines(const std::vector<StationHealth>& rows) {
  std::vector<std::string> lines;
  std::array<std::string, kStationHealthColumns> headings;
  for (int i = 0; i < kStationHealthColumns; ++i) {
    headings[static_cast<size_t>(i)] = kStationHealthHeadings[static_cast<size_t>(i)];
  }
  // Headings go through the same padding as cells, so each is exactly its own width and gets none.
  lines.push_back(Line("Station", "Address", headings));
  for (const StationHealth& row : rows) {
    const std::string address = platform::DottedQuad(row.address.ip) + ":" +
                                std::to_string(static_cast<unsigned>(row.address.port));
    lines.push_back(Line("SN" + std::to_string(row.station), address, StationHealthCells(row)));
  }
  return lines;
}

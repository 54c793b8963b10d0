// The link health table as text: the cells the window's peers grid shows
// and the lines the daemon logs, so both say the same.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "link/pdv_peer.h"

inline constexpr int kStationHealthColumns = 8;

// Headings of the health columns, in order.
extern const std::array<const char*, kStationHealthColumns> kStationHealthHeadings;

// One station's health cells, in the order of kStationHealthHeadings; a
// round trip not yet measured shows "-".
std::array<std::string, kStationHealthColumns> StationHealthCells(const StationHealth& health);

// The table as lines: a heading line, then one line per station with its
// number and address in front of the cells.
std::vector<std::string> StationHealthLines(const std::vector<StationHealth>& rows);

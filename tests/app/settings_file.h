// The settings file as the store writes it: lines ended by CR LF.
#pragma once

#include <string>
#include <vector>

namespace apptest {

// The lines of a settings file written with CR LF (the CR LF removed).
inline std::vector<std::string> CrLfLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2) {
    lines.push_back(bytes.substr(start, end - start));
  }
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  return lines;
}

}  // namespace apptest

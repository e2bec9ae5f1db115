/*
 * Reads the whole file and trims white space at both ends only, with a fixed fallback name for
 * callers that need one.
 */
#include "platform/base/hostname.hpp"

#include <fstream>
#include <sstream>

namespace mq {

std::optional<std::string> hostname_in_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  auto last = s.find_last_not_of(" \t\r\n\f\v");
  // Both positions are inclusive, hence the + 1: " ab\n" gives first 1, last 2, length 2.
  return s.substr(first, last - first + 1);
}

std::string read_hostname(const std::filesystem::path& file) { return hostname_in_file(file).value_or("localhost"); }

}  // namespace mq

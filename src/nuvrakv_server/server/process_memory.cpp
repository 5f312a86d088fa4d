/*
 * Gathers memory and disk figures for the running process and formats byte counts for people. The
 * argument-free readers fetch a procfs file and pass its text to parsers that work on any string.
 * Failures surface as values, not errors: an unreadable file becomes empty text, which parses to 0
 * or an empty list.
 */
#include "src/nuvrakv_server/server/process_memory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "src/nuvrakv_server/backend/decimal.h"

namespace nuvrakv::server {
namespace {

std::string read_file(const char* path) {
  std::ifstream file(path);
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The returned views point into the text behind `line`, so that text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  for (;;) {
    const auto start = line.find_first_not_of(kSpace);
    if (start == std::string_view::npos) return out;
    line.remove_prefix(start);
    const auto end = line.find_first_of(kSpace);
    out.push_back(line.substr(0, end));
    if (end == std::string_view::npos) return out;
    line.remove_prefix(end);
  }
}

}  // namespace

std::uint64_t resident_pages(std::string_view statm_text) {
  const auto numbers = words(statm_text);
  if (numbers.size() < 2) return 0;
  return backend::parse_unsigned_decimal(numbers[1]).value_or(0);
}

std::uint64_t resident_memory_bytes() {
  const long page = ::sysconf(_SC_PAGESIZE);
  // With 4096-byte pages, "5000 1200 300" gives 1200 pages and 4915200 bytes. A failed sysconf
  // returns -1, which makes the product 0.
  return resident_pages(read_file("/proc/self/statm")) * static_cast<std::uint64_t>(page > 0 ? page : 0);
}

std::vector<std::pair<std::string, std::string>> memory_status_figures(std::string_view status_text) {
  std::vector<std::pair<std::string, std::string>> figures;
  while (!status_text.empty()) {
    const auto end = status_text.find('\n');
    const auto line = status_text.substr(0, end);
    if (line.starts_with("VmRSS:") || line.starts_with("VmSize:")) {
      auto parts = words(line);
      if (parts.size() >= 2) {
        // "VmRSS:  1234 kB" splits into three words and is stored as ("VmRSS", "1234").
        std::string name(parts[0]);
        while (name.ends_with(':')) name.pop_back();
        figures.emplace_back(std::move(name), std::string(parts[1]));
      }
    }
    // Without this break, a last line with no newline would loop forever: npos + 1 wraps to 0, so
    // nothing would be removed.
    if (end == std::string_view::npos) break;
    status_text.remove_prefix(end + 1);
  }
  return figures;
}

std::vector<std::pair<std::string, std::string>> memory_status_figures() {
  return memory_status_figures(read_file("/proc/self/status"));
}

std::string format_bytes_human(std::uint64_t bytes) {
  constexpr std::uint64_t kK = 1024, kM = kK * 1024, kG = kM * 1024;
  if (bytes < kK) return std::to_string(bytes) + "B";
  const auto [unit, letter] = bytes < kM ? std::pair{kK, 'K'} : bytes < kG ? std::pair{kM, 'M'} : std::pair{kG, 'G'};
  // printf rounds the exact binary value, so exact halves go to the even digit.
  char text[64];
  // 1152 bytes are exactly 1.125 K and print as "1.12K". G is the largest unit, so 2048 G prints
  // as "2048.00G".
  std::snprintf(text, sizeof text, "%.2f%c", static_cast<double>(bytes) / static_cast<double>(unit), letter);
  return text;
}

std::uint64_t directory_file_bytes(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  std::uint64_t total = 0;
  // A failed increment leaves the end iterator, so the loop stops with the sum so far.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    // lstat does not follow symbolic links, so a link to a regular file adds nothing.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace nuvrakv::server

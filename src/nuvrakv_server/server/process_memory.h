#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvrakv::server {

// The resident set size in bytes: the second number of /proc/self/statm
// times the page size; 0 when it cannot be read.
std::uint64_t resident_memory_bytes();
std::uint64_t resident_pages(std::string_view statm_text);

// The VmSize and VmRSS lines of /proc/self/status, in file order, as (name
// without the colon, number without its unit).
std::vector<std::pair<std::string, std::string>> memory_status_figures();
std::vector<std::pair<std::string, std::string>> memory_status_figures(std::string_view status_text);

// "1023B", "1.12K", "5.00M", "2.50G": two decimals, ties to even.
std::string format_bytes_human(std::uint64_t bytes);

// The summed size of the regular files directly in `dir` (not below it);
// 0 when it cannot be listed.
std::uint64_t directory_file_bytes(const std::filesystem::path& dir);

}  // namespace nuvrakv::server

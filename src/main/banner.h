#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/main/cli.h"

namespace nuvrakv::app {

// The start-up banner, one entry per log line.
std::vector<std::string> banner_lines(const Args& args, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& socket_path);
void log_banner(const Args& args, const std::filesystem::path& data_dir, const std::filesystem::path& socket_path);

// The VmRSS and VmSize lines of a /proc/self/status text, trimmed, in file order.
std::vector<std::string> memory_lines(std::string_view status_text);

// Logs the process's memory figures; nothing when /proc/self/status cannot be read.
void log_memory_usage();

// A path as log text: byte sequences that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace nuvrakv::app

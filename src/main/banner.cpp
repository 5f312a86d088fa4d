/*
 * Builds the text for two start-up reports and sends it to the log. banner_lines and memory_lines
 * only assemble lines from their arguments, while log_banner and log_memory_usage feed them the
 * real inputs and log each entry, so the text can be tested without a log. Paths pass through
 * path_text first, and the admin keys and secrets appear only as counts.
 */
#include "src/main/banner.h"

#include <fstream>
#include <sstream>

#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::app {
namespace {

// The result is a view into the caller's text, so it must not outlive it. An all-blank text gives
// an empty view.
std::string_view trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return protocol::utf8_lossy(path.native()); }

std::vector<std::string> banner_lines(const Args& args, const std::filesystem::path& data_dir,
                                      const std::filesystem::path& socket_path) {
  std::vector<std::string> lines = {
      "Nuvrakv starting...",
      "  Data directory: " + path_text(data_dir),
      "  Unix socket: " + path_text(socket_path),
      "  TCP port: " + std::to_string(args.port),
      "  Max databases: 1000 (lazy loaded)",
      "  Encryption: ENABLED",
  };
  if (!args.admin_pubkeys.empty()) {
    lines.push_back(fmt::format("  Auth: Ed25519 signature-based ({} pubkeys)", args.admin_pubkeys.size()));
  }
  if (!args.admin_secrets.empty()) {
    lines.push_back(fmt::format("  Auth: Secret-based ({} secrets)", args.admin_secrets.size()));
  }
  lines.push_back("  Idle DB timeout: 5 minutes");
  return lines;
}

void log_banner(const Args& args, const std::filesystem::path& data_dir, const std::filesystem::path& socket_path) {
  for (const auto& line : banner_lines(args, data_dir, socket_path)) {
    // The line is an argument rather than the format string, so braces in a path are printed as
    // they are.
    logging::info(logging::kMainTarget, "{}", line);
  }
}

std::vector<std::string> memory_lines(std::string_view status_text) {
  std::vector<std::string> lines;
  while (!status_text.empty()) {
    auto end = status_text.find('\n');
    auto line = status_text.substr(0, end);
    // The prefix is tested before trimming, so an indented "VmRSS:" does not count.
    if (line.starts_with("VmRSS:") || line.starts_with("VmSize:")) lines.emplace_back(trim(line));
    // Leave before remove_prefix: on a last line without a newline end is npos, end + 1 wraps to
    // 0, and the loop would not end.
    if (end == std::string_view::npos) break;
    status_text.remove_prefix(end + 1);
  }
  return lines;
}

void log_memory_usage() {
  std::ifstream file("/proc/self/status");
  if (!file) return;
  std::stringstream text;
  text << file.rdbuf();
  for (const auto& line : memory_lines(text.str())) logging::info(logging::kMainTarget, "  {}", line);
}

}  // namespace nuvrakv::app

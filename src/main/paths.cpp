/*
 * Resolves a leading "~/" against a given home directory and reads environment variables as owned
 * strings.
 */
#include "src/main/paths.h"

#include <cstdlib>

namespace nuvrakv::app {

std::filesystem::path expand_home(std::string_view path, const std::optional<std::string>& home) {
  if (!path.starts_with("~/") || !home) return std::filesystem::path(path);
  // Dropping two characters can leave an absolute rest, which replaces `home` in the join:
  // "~//srv/db" gives "/srv/db".
  return std::filesystem::path(*home) / std::filesystem::path(path.substr(2));
}

std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace nuvrakv::app

#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrakv::app {

// Expands a leading "~/" with `home` (the HOME variable, absent when unset)
// by an ordinary path join; any other path is returned unchanged.
std::filesystem::path expand_home(std::string_view path, const std::optional<std::string>& home);

// The value of the process's environment variable `name`, absent when unset.
std::optional<std::string> environment_value(const char* name);

}  // namespace nuvrakv::app

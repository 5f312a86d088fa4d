#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

namespace nuvrakv {

// Whether an index name is one plain path component: not empty, not "." or
// "..", without "/" and without NUL. Only such a name may reach the file
// system, so no index lives or is removed outside its database's directory.
bool is_plain_index_name(std::string_view name);

// Makes `directory` and its missing parents; the error is an errno value.
std::expected<void, int> create_index_directory(const std::filesystem::path& directory);

// Removes the entry `name` of the directory `parent` with everything below
// it. Every step is relative to an open directory and no symbolic link is
// followed: a link is removed as a link, so nothing outside `parent` is
// touched even when entries change meanwhile. An entry that is not there
// (or whose parent is not there) counts as removed; any other failure is
// its errno value.
std::expected<void, int> remove_index_directory(const std::filesystem::path& parent, std::string_view name);

}  // namespace nuvrakv

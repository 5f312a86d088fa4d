#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace nuvrakv {

// Whether an index name is one plain path component: not empty, not "." or
// "..", without "/" and without NUL. Only such a name may reach the file
// system, so no index lives or is removed outside its database's directory.
bool is_plain_index_name(std::string_view name);

// The directory of index `name` of database `db`: "db" + number, then
// "vectors", then the name, below the data directory. Touches no file.
std::filesystem::path index_directory_path(const std::filesystem::path& data_dir, std::uint64_t db,
                                           std::string_view name);

// Makes the index directory, each missing directory on the way with mode
// 0700. No symbolic link below the data directory is followed: a link on
// the way is refused (ELOOP), dangling or not. The error is an errno value.
std::expected<void, int> create_index_directory(const std::filesystem::path& data_dir, std::uint64_t db,
                                                std::string_view name);

// Removes the index directory with everything below it. Every step is
// relative to an open directory and no symbolic link is followed: a link
// as the index's entry is removed as a link, and one on the way to it is
// refused, so nothing outside the database's directory is touched even
// when entries change meanwhile. An entry that is not there (or whose
// parent is not there) counts as removed; any other failure is its errno
// value.
std::expected<void, int> remove_index_directory(const std::filesystem::path& data_dir, std::uint64_t db,
                                                std::string_view name);

}  // namespace nuvrakv

#pragma once

// Start-up care of the data directory, before any database is opened.

#include <filesystem>

namespace nuvrakv::app {

// Logs a warning naming the mode when the data directory is open to its
// group or to others.
void warn_unless_private(const std::filesystem::path& data_dir);

// Settles what an interrupted or failed COMPACT left beside a database
// file, logging each step: a copy is removed; a backup is removed when the
// database file opens without repair and passes the engine's verify walk,
// and otherwise put back in its place. Databases open only when first
// used, so this is a walk of its own over the directory. Only regular files
// that no process holds open are touched; no link is followed.
void settle_compaction_leftovers(const std::filesystem::path& data_dir);

}  // namespace nuvrakv::app

#pragma once

#include <expected>
#include <filesystem>

#include "zelk/src/zelk.h"

namespace nuvrakv::backend {

// Whether the database file takes a write and a sync again: writes the
// first bytes of the file back unchanged through a descriptor of its own.
// Opening the file again after an I/O failure repairs it, which must write;
// while that would fail, the failed engine is kept for reads instead.
std::expected<void, zelk::StorageFailure> probe_writable(const std::filesystem::path& path);

}  // namespace nuvrakv::backend

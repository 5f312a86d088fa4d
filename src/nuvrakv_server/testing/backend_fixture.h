#pragma once

// A backend over a real database file in a fresh temporary directory.

#include <filesystem>
#include <string>

#include "common/fatal.h"
#include "src/nuvrakv_server/encrypted_backend/encrypted_backend.h"
#include "src/nuvrakv_server/testing/run_awaitable.h"
#include "zelk/src/testing/database_fixture.h"

namespace nuvrakv::testing {

inline EncryptedBackend open_backend_or_die(const std::filesystem::path& path, const std::string& key_text = "test key",
                                            BackendOptions options = {}) {
  auto opened = EncryptedBackend::open(path, key_text, options);
  if (!opened) common::fatal_error("cannot open the test database: " + opened.error().text());
  return std::move(*opened);
}

// Runs `co_await` of one backend operation to its end.
template <class T>
T run(asio::awaitable<T> task) {
  return run_awaitable(std::move(task));
}

}  // namespace nuvrakv::testing

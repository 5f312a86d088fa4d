#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/testing/command_fixture.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::protocol {
// Failures show a reply as it goes on the wire.
inline void PrintTo(const RespValue& value, std::ostream* out) {
  auto bytes = encode_resp(value);
  *out << std::string(bytes.begin(), bytes.end());
}
}  // namespace nuvrakv::protocol

namespace nuvrakv::server {

using protocol::RespValue;
using Args = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

inline RespValue err(std::string text) { return protocol::error_reply(text); }
inline RespValue integer(std::int64_t n) { return RespValue::integer(n); }
inline const RespValue ok = protocol::ok_reply();

// Calls vector handlers on the vector store of database 1 in a private data
// directory, as the executor would.
class VectorCommands : public ::testing::Test {
 protected:
  RespValue call(SyncHandler handler, Args args, std::optional<Bytes> batch = std::nullopt) {
    CommandContext context{.state = fixture_.state, .session = fixture_.session, .name = "TEST",
                           .args = std::move(args), .raw_batch = std::move(batch), .vectors = store_};
    return handler(context);
  }

  // Calls a handler that must answer `expected`.
  void must(SyncHandler handler, Args args, const RespValue& expected = ok) {
    EXPECT_EQ(call(handler, args), expected) << ::testing::PrintToString(args);
  }

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path index_dir(const std::string& name, std::uint64_t db = 1) const {
    return data_dir_ / ("db" + std::to_string(db)) / "vectors" / name;
  }
  // A new, empty store over the same directory, as after a restart.
  void restart() { store_ = std::make_shared<VectorStore>(data_dir_, 1); }

  nuvrakv::testing::CommandFixture fixture_;
  std::filesystem::path data_dir_ = fixture_.dir() / "data";
  std::shared_ptr<VectorStore> store_ = std::make_shared<VectorStore>(data_dir_, 1);
};

// The block of VECTOR.ADDBATCH for `items`, each of `dimensions` floats.
inline Bytes batch_block(std::uint32_t dimensions, const std::vector<std::pair<std::uint32_t, std::vector<float>>>& items) {
  Bytes out;
  auto put = [&](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
  };
  put(static_cast<std::uint32_t>(items.size()));
  put(dimensions);
  for (const auto& [id, vector] : items) {
    put(id);
    for (float value : vector) put(std::bit_cast<std::uint32_t>(value));
  }
  return out;
}

}  // namespace nuvrakv::server

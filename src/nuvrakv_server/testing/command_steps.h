#pragma once

// Replies written short, a table of handler calls run in order against one
// database with the reply each must give, and a test with such a database.

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/testing/command_fixture.h"

namespace nuvrakv::protocol {

// Failures show the reply as it would go on the wire.
inline void PrintTo(const RespValue& value, std::ostream* out) {
  const auto wire = encode_resp(value);
  *out << ::testing::PrintToString(std::string(wire.begin(), wire.end()));
}

}  // namespace nuvrakv::protocol

namespace nuvrakv::testing {

inline protocol::RespValue err(std::string text) { return protocol::RespValue::error(std::move(text)); }
inline protocol::RespValue bulk(std::string text) { return protocol::RespValue::bulk(std::move(text)); }
inline protocol::RespValue integer(std::int64_t n) { return protocol::RespValue::integer(n); }
inline protocol::RespValue bulks(const std::vector<std::string>& texts) { return protocol::bulk_array_reply(texts); }
inline protocol::RespValue array(std::vector<protocol::RespValue> elements) {
  return protocol::RespValue::array(std::move(elements));
}
inline const protocol::RespValue null_bulk = protocol::RespValue::null_bulk();
inline const protocol::RespValue ok = protocol::ok_reply();

inline const protocol::RespValue reserved_prefix = err("ERR key uses a reserved prefix");
inline const protocol::RespValue not_an_integer = err("ERR value is not an integer or out of range");
inline const protocol::RespValue syntax_error = err("ERR syntax error");

struct Step {
  server::AsyncHandler handler;
  std::vector<std::string> args;
  protocol::RespValue reply;
};

// Runs every step in order; a failure names the step by its position and
// arguments.
inline void expect_steps(CommandFixture& fixture, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    EXPECT_EQ(fixture.call(step.handler, step.args), step.reply)
        << "step " << i << ": " << ::testing::PrintToString(step.args);
  }
}

// A test of data handlers on a database of its own.
class DataCommandTest : public ::testing::Test {
 protected:
  DataCommandTest() { fixture_.open_database(); }
  protocol::RespValue call(server::AsyncHandler handler, std::vector<std::string> args) {
    return fixture_.call(handler, std::move(args));
  }
  void expect_steps(const std::vector<Step>& steps) { testing::expect_steps(fixture_, steps); }
  DataStore& database() { return *fixture_.database; }

  CommandFixture fixture_;
};

}  // namespace nuvrakv::testing

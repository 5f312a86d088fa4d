/*
 * Runs commands from four threads against one index while the main thread drops and recreates it
 * fifty times. Three threads write and one reads and builds; all pass their replies to one shared
 * check, which counts those outside the permitted errors. The main thread reads that count only
 * after it has stopped and joined the others.
 */
#include <atomic>
#include <chrono>
#include <thread>

#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

// False for a reply that is no error at all, whatever the prefix.
bool is_error_starting(const RespValue& reply, std::string_view prefix) {
  const auto* error = reply.get_if<protocol::Error>();
  return error && error->text.starts_with(prefix);
}

// Writers, readers and builds on one index while it is dropped and created
// again: every reply is a success or says the index is gone (or, while an
// old holder still has its environment, that it cannot be opened yet).
TEST_F(VectorCommands, CommandsRaceWithDropAndCreate) {
  must(handle_vector_create, {"x", "2", "METRIC", "l2"});
  std::atomic<bool> stop{false};
  // Atomic because all four threads may add to it through `check`.
  std::atomic<int> unexpected{0};
  auto check = [&](const RespValue& reply) {
    if (reply.is<protocol::Error>() && !is_error_starting(reply, "ERR index 'x' not found") &&
        !is_error_starting(reply, "ERR lorpex error: ") && !is_error_starting(reply, "ERR item 7 not found")) {
      ++unexpected;
      ADD_FAILURE() << ::testing::PrintToString(reply);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // Each writer has its own range of 500 ids (writer 2 uses 200000 to 200499), so single
        // adds and deletes do not collide between writers.
        check(call(handle_vector_add, {"x", std::to_string(t * 100000 + i % 500), "[1," + std::to_string(i) + "]"}));
        // Ids 7 and 8 are shared by all writers, so here they do overwrite each other.
        check(call(handle_vector_addbatch, {"x"}, batch_block(2, {{7, {1, 2}}, {8, {2, 1}}})));
        check(call(handle_vector_del, {"x", std::to_string(t * 100000 + i % 500)}));
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      check(call(handle_vector_info, {"x"}));
      check(call(handle_vector_build, {"x"}));
      check(call(handle_vector_search, {"x", "[1,1]", "3"}));
      // Id 7 is absent from a new index until some batch lands, hence the "item 7 not found" that
      // `check` permits.
      check(call(handle_vector_searchbyid, {"x", "7", "3"}));
    }
  });
  for (int round = 0; round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Only this thread drops, and each round ends with a successful create, so there is always an
    // index to drop.
    must(handle_vector_drop, {"x"}, integer(1));
    for (RespValue reply = call(handle_vector_create, {"x", "2", "METRIC", "l2"}); reply != ok;
         reply = call(handle_vector_create, {"x", "2", "METRIC", "l2"})) {
      ASSERT_TRUE(is_error_starting(reply, "ERR database error: environment already open"))
          << ::testing::PrintToString(reply);
      std::this_thread::yield();
    }
  }
  // The loops end only on this flag, so it must be set before the joins.
  stop = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected, 0);
  must(handle_vector_build, {"x"});
  EXPECT_TRUE(call(handle_vector_len, {"x"}).is<protocol::Integer>());
}

}  // namespace
}  // namespace nuvrakv::server

/*
 * Checks that a string written through the encrypted backend reads back unchanged, and that a
 * missing key is a success without a value.
 */
#include "src/nuvrakv_server/encrypted_backend/encrypted_backend.h"

#include <gtest/gtest.h>

#include "src/nuvrakv_server/testing/backend_fixture.h"

namespace nuvrakv {
namespace {

using testing::open_backend_or_die;
using testing::run;

class EncryptedBackendTest : public ::testing::Test {
 protected:
  zelk::testing::TempDir dir_;
  // Declared after dir_, so it opens inside an existing directory and closes before that goes.
  EncryptedBackend db_ = open_backend_or_die(dir_.path() / "db1.zelk");
};

TEST_F(EncryptedBackendTest, StringRoundTrip) {
  ASSERT_TRUE(run(db_.set("k", "value")));
  auto got = run(db_.get("k"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->value_or("<absent>"), "value");
  EXPECT_EQ(run(db_.get("missing")).value(), std::nullopt);
}

}  // namespace
}  // namespace nuvrakv

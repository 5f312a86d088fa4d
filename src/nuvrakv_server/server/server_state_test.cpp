/*
 * Checks how the server state is created and shared, against a real directory under the system's
 * temporary path. The cases cover a fresh nested directory, one that already exists, a file
 * blocking the path, and a copy of the state used side by side with the original.
 */
#include "src/nuvrakv_server/server/server_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "src/nuvrakv_server/testing/run_awaitable.h"

namespace nuvrakv::server {
namespace {

namespace fs = std::filesystem;

class ServerStateTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a broken test leaves no directory behind for the next one,
  // which uses the same path.
  ~ServerStateTest() override { fs::remove_all(root_); }
  // The process id keeps test processes running at the same time out of each other's directory.
  fs::path root_ = fs::temp_directory_path() / ("nuvrakv-state-" + std::to_string(::getpid()));
};

TEST_F(ServerStateTest, CreatesThePrivateDataDirectoryAndEmptyTables) {
  auto [sender, receiver] = make_shutdown_broadcast();
  auto state = ServerState::create(root_ / "a" / "b", "key", {"AB"}, {"s1", "s2"}, sender);
  ASSERT_TRUE(state);
  struct stat info{};
  ASSERT_EQ(::stat((root_ / "a" / "b").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The parent was missing as well, so it must have got the private mode from the recursion.
  ASSERT_EQ(::stat((root_ / "a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  auto registry = state->registry->try_read();
  EXPECT_EQ((*registry)->master_key, "key");
  EXPECT_EQ((*registry)->admin_pubkeys, std::vector<std::string>{"AB"});
  EXPECT_EQ((*registry)->admin_secrets, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE((*registry)->databases.empty());
  EXPECT_EQ((*state->auth->try_read())->tokens.size(), 0u);
}

TEST_F(ServerStateTest, ExistingDirectoryIsKeptAndAFileInTheWayFails) {
  fs::create_directories(root_);
  // Mode 0750 differs from the 0700 used for new directories, so a create that reset the mode
  // would be noticed.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  auto [sender, receiver] = make_shutdown_broadcast();
  ASSERT_TRUE(ServerState::create(root_, "key", {}, {}, sender));
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  std::ofstream(root_ / "file") << "x";
  // mkdir below a regular file fails with ENOTDIR, not ENOENT, so no parent is tried and the error
  // comes back unchanged.
  auto failed = ServerState::create(root_ / "file" / "data", "key", {}, {}, sender);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::error_code(ENOTDIR, std::system_category()));
}

TEST_F(ServerStateTest, CopiesShareTheRegistryAuthStateAndChannel) {
  auto [sender, receiver] = make_shutdown_broadcast();
  auto state = *ServerState::create(root_, "key", {}, {}, sender);
  ServerState copy = state;
  // The write guard is a temporary that dies with this statement, which frees the lock for the
  // try_read that follows.
  const std::string challenge = (*copy.auth->try_write())->challenges.issue(1, 1);
  EXPECT_EQ((*state.auth->try_read())->challenges.live(1, 60), std::vector<std::string>{challenge});
  copy.shutdown.send();
  EXPECT_EQ(receiver.try_receive(), ShutdownSignal::Message);
}

}  // namespace
}  // namespace nuvrakv::server

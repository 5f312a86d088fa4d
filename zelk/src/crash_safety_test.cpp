#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "zelk/src/testing/database_fixture.h"
#include "zelk/src/zelk.h"

namespace zelk {
namespace {

std::string key_of(std::uint64_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "key%010llu", static_cast<unsigned long long>(i));
  return buf;
}

std::string value_of(std::uint64_t i) { return std::string(40 + i % 200, static_cast<char>('a' + i % 26)); }

void send(int report, std::uint64_t value) {
  if (write(report, &value, sizeof value) != sizeof value) _exit(8);
}

// The writer: reports `start` once the database is open, then continues the
// key sequence from `start`, one key per commit, every fourth commit durable;
// after each durable commit it reports the number of keys written. Never
// returns.
[[noreturn]] void run_writer(const std::string& path, std::uint64_t start, int report) {
  auto db = DatabaseHandle::open(path);
  if (!db) _exit(3);
  send(report, start);
  for (std::uint64_t i = start;; ++i) {
    auto txn = db->begin_write();
    if (!txn) _exit(4);
    const bool durable = i % 4 == 3;
    txn->set_durability(durable ? CommitDurability::Durable : CommitDurability::NonDurable);
    auto table = txn->open_data_table();
    if (!table) _exit(5);
    if (!table->insert(key_of(i), value_of(i))) _exit(6);
    if (i % 7 == 0 && i > 0 && !table->insert(key_of(i - 1), value_of(i - 1) + "!")) _exit(6);
    table->close();
    if (!txn->commit()) _exit(7);
    if (durable) send(report, i + 1);
  }
}

// Keys present must be exactly key 0 .. key n-1 for one n.
std::uint64_t check_prefix(const testing::Contents& contents) {
  std::uint64_t n = 0;
  for (const auto& [k, v] : contents) {
    EXPECT_EQ(k, key_of(n)) << "gap or stray key";
    if (k != key_of(n)) break;
    ++n;
  }
  return n;
}

TEST(CrashSafety, KilledWriterLeavesAPrefixCoveringEveryDurableCommit) {
  testing::TempDir dir;
  const std::string path = dir.file("db1.zelk");
  std::mt19937 rng(12345);
  std::uint64_t present = 0;
  const int rounds = std::getenv("ZELK_CRASH_ROUNDS") ? std::atoi(std::getenv("ZELK_CRASH_ROUNDS")) : 24;
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      run_writer(path, present, fds[1]);
    }
    close(fds[1]);
    std::uint64_t reported = 0;
    // Every other round waits until the writer has opened the file; the
    // others may kill it during the open and its repair.
    if (round % 2 == 1) {
      ASSERT_EQ(read(fds[0], &reported, sizeof reported), sizeof reported);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 120)(rng)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with status " << WEXITSTATUS(status);
    std::uint64_t durable = present;
    while (read(fds[0], &reported, sizeof reported) == sizeof reported) durable = reported;
    close(fds[0]);

    auto db = DatabaseHandle::open(path);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().text();
    const auto contents = testing::read_all(*db);
    const std::uint64_t n = check_prefix(contents);
    ASSERT_EQ(n, contents.size()) << "round " << round;
    ASSERT_GE(n, durable) << "round " << round << ": a durable commit was lost";
    for (std::uint64_t i = 0; i < n; ++i) {
      const bool rewritten = (i + 1) % 7 == 0 && i + 1 < n;
      ASSERT_EQ(contents.at(key_of(i)), rewritten ? value_of(i) + "!" : value_of(i)) << key_of(i);
    }
    present = n;
  }
  EXPECT_GT(present, 0u);
}

}  // namespace
}  // namespace zelk

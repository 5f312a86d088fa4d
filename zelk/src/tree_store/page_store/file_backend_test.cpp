#include "zelk/src/tree_store/page_store/file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace zelk {
namespace {

struct TempPath {
  TempPath() {
    char dir[] = "/tmp/zelk_backend_XXXXXX";
    path = std::string(::mkdtemp(dir)) + "/db0.zelk";
  }
  ~TempPath() { std::filesystem::remove_all(std::filesystem::path(path).parent_path()); }
  std::string path;
};

TEST(FileBackend, PositionedReadsAndWrites) {
  TempPath tmp;
  auto backend = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(backend.has_value());
  auto& b = **backend;
  EXPECT_EQ(b.read_at(1'000'000, 0).value().size(), 0u);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  ASSERT_TRUE(b.write_at(10, data).has_value());
  ASSERT_TRUE(b.write_at(100, {}).has_value());
  EXPECT_EQ(b.byte_length().value(), 14u);
  EXPECT_EQ(b.read_at(10, 4).value(), data);
  auto past = b.read_at(12, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "failed to fill whole buffer");
  ASSERT_TRUE(b.resize(8192).has_value());
  EXPECT_EQ(b.read_at(8000, 192).value(), std::vector<std::uint8_t>(192, 0));
  EXPECT_TRUE(b.sync(true).has_value());
  EXPECT_TRUE(b.sync(false).has_value());
  EXPECT_FALSE(b.resize(std::uint64_t{1} << 63).has_value());
  EXPECT_NE(b.debug_text().find("FileBackend"), std::string::npos);
}

TEST(FileBackend, NewFilesAreOwnerOnly) {
  TempPath tmp;
  auto backend = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(backend.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileBackend, ASecondOpenOfTheSameFileIsRefusedUntilTheFirstGoes) {
  TempPath tmp;
  auto first = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(first.has_value());
  auto second = FileBackend::open_path(tmp.path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  first->reset();
  EXPECT_TRUE(FileBackend::open_path(tmp.path).has_value());
  EXPECT_FALSE(FileBackend::open_path(std::string("a\0b", 3)).has_value());
}

}  // namespace
}  // namespace zelk

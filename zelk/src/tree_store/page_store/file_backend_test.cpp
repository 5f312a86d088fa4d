/*
 * Runs the file backend against real files in throwaway directories: positioned reads and writes,
 * the exclusive lock, the open modes and the holes left by sparse writes. Each test opens a path
 * through FileBackend::open_path, then checks the bytes it reads back, the failure it gets or what
 * stat reports. The tests share no state. Each declares its TempPath before the backend, so the
 * backend closes its file before the directory is removed.
 */
#include "zelk/src/tree_store/page_store/file_backend.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <vector>

namespace zelk {
namespace {

// Names a file in a fresh directory but does not create it, so a test starts with nothing at the
// path. Removing the whole parent directory also takes files placed beside it, such as the link
// targets.
struct TempPath {
  TempPath() {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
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
  // A read of zero bytes never enters the pread loop, so it succeeds even far beyond the end of an
  // empty file.
  EXPECT_EQ(b.read_at(1'000'000, 0).value().size(), 0u);
  const std::vector<std::uint8_t> data = {1, 2, 3, 4};
  ASSERT_TRUE(b.write_at(10, data).has_value());
  // An empty write makes no system call and cannot extend the file, so the length stays 10 + 4 =
  // 14.
  ASSERT_TRUE(b.write_at(100, {}).has_value());
  EXPECT_EQ(b.byte_length().value(), 14u);
  EXPECT_EQ(b.read_at(10, 4).value(), data);
  // Only bytes 12 and 13 exist. The next pread returns 0, which is reported as an error instead of
  // handing back a short buffer.
  auto past = b.read_at(12, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().text(), "failed to fill whole buffer");
  ASSERT_TRUE(b.resize(8192).has_value());
  EXPECT_EQ(b.read_at(8000, 192).value(), std::vector<std::uint8_t>(192, 0));
  EXPECT_TRUE(b.sync(true).has_value());
  EXPECT_TRUE(b.sync(false).has_value());
  // 2^63 is one more than the largest signed 64-bit offset, so resize refuses it before calling
  // ftruncate.
  EXPECT_FALSE(b.resize(std::uint64_t{1} << 63).has_value());
  EXPECT_NE(b.debug_text().find("FileBackend"), std::string::npos);
}

TEST(FileBackend, NewFilesAreOwnerOnly) {
  TempPath tmp;
  auto backend = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(backend.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileBackend, ASecondOpenOfTheSameFileIsRefusedUntilTheFirstGoes) {
  TempPath tmp;
  auto first = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(first.has_value());
  // The file itself opens, but the lock attempt fails and that descriptor is closed again. With
  // flock this close leaves the first backend's lock in place.
  auto second = FileBackend::open_path(tmp.path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Database already open. Cannot acquire lock.");
  // Destroys the backend inside the expected, which unlocks and closes the file.
  first->reset();
  EXPECT_TRUE(FileBackend::open_path(tmp.path).has_value());
  // The explicit length keeps the NUL inside the string. Passed on as a C string the name would
  // end at "a", so open_path refuses it first.
  EXPECT_FALSE(FileBackend::open_path(std::string("a\0b", 3)).has_value());
}

// lstat looks at the link itself, so a dangling link counts as existing.
bool exists_at(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What each mode does with what may lie at the path. A link, dangling or
// not, is never followed: its target stays as it was (absent, or empty).
TEST(FileBackend, EachOpenModeTakesOnlyWhatItMayAndNeverFollowsALink) {
  enum class At { Nothing, File, DanglingLink, LinkToFile };
  struct Case {
    const char* what;
    OpenMode mode;
    At at;
    int error;  // 0: opens
  };
  // The expected code follows from the open flags: O_NOFOLLOW meets a link with ELOOP, while
  // O_CREAT with O_EXCL reports EEXIST for whatever is there, links included. Open-or-create tries
  // the plain open first, hence ELOOP.
  const Case cases[] = {
      {"open-or-create, nothing", OpenMode::OpenOrCreate, At::Nothing, 0},
      {"open-or-create, a file", OpenMode::OpenOrCreate, At::File, 0},
      {"open-or-create, a dangling link", OpenMode::OpenOrCreate, At::DanglingLink, ELOOP},
      {"open-or-create, a link to a file", OpenMode::OpenOrCreate, At::LinkToFile, ELOOP},
      {"create-new, nothing", OpenMode::CreateNew, At::Nothing, 0},
      {"create-new, a file", OpenMode::CreateNew, At::File, EEXIST},
      {"create-new, a dangling link", OpenMode::CreateNew, At::DanglingLink, EEXIST},
      {"create-new, a link to a file", OpenMode::CreateNew, At::LinkToFile, EEXIST},
      {"open-existing, nothing", OpenMode::OpenExisting, At::Nothing, ENOENT},
      {"open-existing, a file", OpenMode::OpenExisting, At::File, 0},
      {"open-existing, a dangling link", OpenMode::OpenExisting, At::DanglingLink, ELOOP},
      {"open-existing, a link to a file", OpenMode::OpenExisting, At::LinkToFile, ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPath tmp;
    const std::string target = tmp.path + ".target";
    if (c.at == At::File) {
      // The returned backend is a temporary, so its lock is gone when the statement ends. Were it
      // kept, the open under test would report AlreadyOpen.
      ASSERT_TRUE(FileBackend::open_path(tmp.path).has_value());
    }
    if (c.at == At::LinkToFile) {
      ASSERT_TRUE(FileBackend::open_path(target).has_value());
    }
    const bool link = c.at == At::DanglingLink || c.at == At::LinkToFile;
    if (link) {
      ASSERT_EQ(::symlink(target.c_str(), tmp.path.c_str()), 0);
    }

    auto opened = FileBackend::open_path(tmp.path, c.mode);
    if (c.error == 0) {
      ASSERT_TRUE(opened.has_value()) << opened.error().text();
      EXPECT_TRUE(exists_at(tmp.path));
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    const auto& failure = std::get<StorageFailure>(opened.error().value);
    ASSERT_TRUE(failure.is<StorageFailure::Io>());
    EXPECT_EQ(std::get<StorageFailure::Io>(failure.value).error.code, c.error);
    if (link) {
      EXPECT_EQ(opened.error().text(), "I/O error: " + tmp.path + " is a symbolic link, which is not followed");
      EXPECT_EQ(exists_at(target), c.at == At::LinkToFile);
      if (c.at == At::LinkToFile) {
        EXPECT_EQ(std::filesystem::file_size(target), 0u);
      }
    }
    // Reached only for open-existing with nothing there: the failed open must not leave a file
    // behind.
    if (c.at == At::Nothing) {
      EXPECT_FALSE(exists_at(tmp.path));
    }
  }
}

std::uint64_t disk_bytes(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // st_blocks counts allocated units of 512 bytes, so holes add to the file's length but not to
  // this figure.
  return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// A big part that ends in zeros, as a big value's page does, between two
// small ones.
std::vector<std::vector<std::uint8_t>> parts_with_a_zero_tail() {
  std::vector<std::uint8_t> big(4 << 20, 0);
  // The data ends five bytes into a 4096-byte block. That block is written whole, and the hole
  // covers the remaining 4 MiB - 1 MiB - 4096 = 3141632 bytes.
  std::fill(big.begin(), big.begin() + (1 << 20) + 5, std::uint8_t{2});
  return {std::vector<std::uint8_t>(4096, 1), std::move(big), std::vector<std::uint8_t>(4096, 3)};
}

IoResult<void> write_parts(FileBackend& b, std::uint64_t offset, const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::span<const std::uint8_t>> spans(parts.begin(), parts.end());
  return b.write_gathered(offset, spans);
}

TEST(FileBackend, ZeroTailsOfBigPartsTakeNoDiskSpaceAndReadAsZeros) {
  constexpr std::uint64_t kFile = 8 << 20;
  const auto parts = parts_with_a_zero_tail();
  std::vector<std::uint8_t> expected;
  for (const auto& part : parts) expected.insert(expected.end(), part.begin(), part.end());
  struct Case {
    const char* name;
    std::uint8_t old_byte;  // what the file held before; 0 for a file only grown
  };
  for (const Case& c : {Case{"grown file", 0}, Case{"written file", 0xAB}}) {
    SCOPED_TRACE(c.name);
    TempPath tmp;
    auto backend = FileBackend::open_path(tmp.path);
    ASSERT_TRUE(backend.has_value());
    auto& b = **backend;
    ASSERT_TRUE(b.resize(kFile).has_value());
    if (disk_bytes(tmp.path) > (1 << 20)) GTEST_SKIP() << "this file system keeps no holes";
    if (c.old_byte != 0) {
      // Old nonzero bytes show whether the tail is really cleared: merely skipping it would leave
      // 0xAB to be read back.
      ASSERT_TRUE(b.write_at(0, std::vector<std::uint8_t>(kFile, c.old_byte)).has_value());
    }
    ASSERT_TRUE(write_parts(b, 4096, parts).has_value());
    EXPECT_EQ(b.read_at(4096, expected.size()).value(), expected);
    EXPECT_EQ(b.byte_length().value(), kFile);
    // The grown file needs little more than 1 MiB for its data. The written one keeps 0xAB around
    // the parts, so its disk use is over the limit even with the hole.
    if (c.old_byte == 0) {
      EXPECT_LT(disk_bytes(tmp.path), std::uint64_t{2} << 20);
    }
    // Read back around the holes into zeros: the same bytes as a plain read.
    std::vector<std::uint8_t> whole(kFile, 0);
    ASSERT_TRUE(b.read_into_zeroed(0, whole).has_value());
    EXPECT_EQ(whole, b.read_at(0, kFile).value());
    // 2 MiB is above the size at which read_into_zeroed starts to look for holes, so this covers
    // its own check for a range that runs past the end.
    std::vector<std::uint8_t> past(2 << 20, 0);
    EXPECT_FALSE(b.read_into_zeroed(kFile - 4096, past).has_value());
  }
}

TEST(FileBackend, AZeroTailPastTheEndStillMakesTheFileLonger) {
  TempPath tmp;
  auto backend = FileBackend::open_path(tmp.path);
  ASSERT_TRUE(backend.has_value());
  const auto parts = parts_with_a_zero_tail();
  // The file is still empty, so the tail lies past its end. There the zeros are written out,
  // because punching a hole keeps the size as it is.
  ASSERT_TRUE(write_parts(**backend, 0, {parts[1]}).has_value());
  EXPECT_EQ((*backend)->byte_length().value(), parts[1].size());
  EXPECT_EQ((*backend)->read_at(0, parts[1].size()).value(), parts[1]);
}

}  // namespace
}  // namespace zelk

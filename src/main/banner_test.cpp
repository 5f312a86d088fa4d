/*
 * Checks the exact text and order of the banner and which status lines the memory report picks,
 * using literal inputs, so neither the log nor /proc is touched.
 */
#include "src/main/banner.h"

#include <gtest/gtest.h>

namespace nuvrakv::app {
namespace {

TEST(Banner, AuthLinesCountTheConfiguredValues) {
  Args args;
  args.port = 0;
  args.admin_pubkeys = {"k"};
  // The repeated secret shows that entries are counted, not distinct values: the line says 2.
  args.admin_secrets = {"s1", "s1"};
  auto lines = banner_lines(args, "/d", "/d/redis.sock");
  const std::vector<std::string> expected = {
      "Nuvrakv starting...",         "  Data directory: /d",
      "  Unix socket: /d/redis.sock", "  TCP port: 0",
      "  Max databases: 1000 (lazy loaded)", "  Encryption: ENABLED",
      "  Auth: Ed25519 signature-based (1 pubkeys)", "  Auth: Secret-based (2 secrets)",
      "  Idle DB timeout: 5 minutes",
  };
  EXPECT_EQ(lines, expected);
  args.admin_pubkeys.clear();
  // Without public keys their line is dropped rather than shown with a zero, so nine lines become
  // eight.
  EXPECT_EQ(banner_lines(args, "/d", "/s").size(), expected.size() - 1);
}

TEST(Banner, PathsThatAreNotUtf8AreShownWithReplacementCharacters) {
  auto lines = banner_lines(Args{}, "/d/\xff", "/s");
  EXPECT_EQ(lines[1], "  Data directory: /d/\xef\xbf\xbd");
}

TEST(MemoryLines, VmLinesTrimmedInFileOrder) {
  // VmPeak and the indented VmRSS must be passed over. The "\r" and the trailing blanks go, but
  // the tab and spaces inside a line stay.
  const char* status =
      "Name:\tnuvrakv\r\nVmPeak:\t 100 kB\nVmSize:\t   2048 kB\r\n  VmRSS:\t 9 kB\nVmRSS:\t    512 kB  \nThreads:\t4";
  EXPECT_EQ(memory_lines(status), (std::vector<std::string>{"VmSize:\t   2048 kB", "VmRSS:\t    512 kB"}));
  EXPECT_TRUE(memory_lines("").empty());
}

}  // namespace
}  // namespace nuvrakv::app

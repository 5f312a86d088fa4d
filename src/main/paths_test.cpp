/*
 * Checks which paths have their home prefix expanded and which come back untouched, with HOME set,
 * empty or absent.
 */
#include "src/main/paths.h"

#include <gtest/gtest.h>

namespace nuvrakv::app {
namespace {

TEST(ExpandHome, LeadingTildeSlashOnly) {
  struct Case {
    const char* path;
    std::optional<std::string> home;
    const char* expected;
  };
  // An empty HOME joins to a relative path, whereas an absent one leaves the tilde in place. A
  // lone "~" and "~user" lack the "~/" prefix and stay as they are.
  const Case cases[] = {
      {"~/.nuvrakv", "/home/u", "/home/u/.nuvrakv"},
      {"~/.nuvrakv/redis.sock", "/home/u/", "/home/u/.nuvrakv/redis.sock"},
      {"~/.nuvrakv", "", ".nuvrakv"},
      {"~/.nuvrakv", std::nullopt, "~/.nuvrakv"},
      {"~//srv/db", "/home/u", "/srv/db"},
      {"~", "/home/u", "~"},
      {"~user/db", "/home/u", "~user/db"},
      {"/var/lib/nuvrakv", "/home/u", "/var/lib/nuvrakv"},
      {"data/~/x", "/home/u", "data/~/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_home(c.path, c.home).string(), c.expected) << c.path << " with HOME " << c.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace nuvrakv::app

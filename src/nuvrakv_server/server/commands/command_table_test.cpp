#include "src/nuvrakv_server/server/commands/command_table.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/nuvrakv_server/server/executor.h"

namespace nuvrakv::server {
namespace {

// Each name and alias of the rows that carry `flag`.
std::set<std::string> names_with(CommandFlag flag) {
  std::set<std::string> names;
  for (const auto& spec : command_table()) {
    if (!spec.has(flag)) continue;
    names.emplace(spec.name);
    if (!spec.alias.empty()) names.emplace(spec.alias);
  }
  return names;
}

TEST(CommandTable, EveryNameAndAliasFindsItsRow) {
  std::set<std::string_view> seen;
  for (const auto& spec : command_table()) {
    EXPECT_TRUE(seen.insert(spec.name).second) << spec.name;
    EXPECT_EQ(find_command(spec.name), &spec);
    if (spec.alias.empty()) continue;
    EXPECT_TRUE(seen.insert(spec.alias).second) << spec.alias;
    EXPECT_EQ(find_command(spec.alias), &spec);
  }
  EXPECT_EQ(find_command("get"), nullptr);
  EXPECT_EQ(find_command("VADD")->name, "VECTOR.ADD");
  EXPECT_TRUE(find_command("VADDBATCH")->has(RawBatch));
}

TEST(CommandTable, ReadOnlyNames) {
  EXPECT_EQ(names_with(ReadOnly).size(), 52u);
  for (const char* name : {"GET", "PTTL", "PING", "COMMAND", "VLIST", "XPENDING", "DBSIZE"}) {
    EXPECT_TRUE(is_read_only_command(name)) << name;
  }
  for (const char* name : {"SET", "QUIT", "SELECT", "AUTH", "VADD", "get", "ECHO"}) {
    EXPECT_FALSE(is_read_only_command(name)) << name;
  }
}

TEST(CommandTable, ListedNamesAreTheRowsOfCommand) {
  EXPECT_EQ(names_with(Listed).size(), 92u);
  for (const auto& spec : command_table()) {
    if (spec.has(Listed)) EXPECT_NE(spec.stage, CommandStage::Vector) << spec.name;
  }
}

// The read right and the read-only flag differ: a vector search only reads
// but no Read permission allows it, and a Read permission allows names that
// are no read-only commands.
TEST(CommandTable, ReadRightIsApartFromReadOnly) {
  const auto read_right = names_with(ReadRight);
  EXPECT_EQ(read_right.size(), 46u);
  for (const char* name : {"AUTH", "QUIT", "SELECT", "ECHO", "LPOS", "GETEX", "GETBIT", "SRANDMEMBER"}) {
    EXPECT_TRUE(read_right.contains(name)) << name;
    EXPECT_FALSE(is_read_only_command(name)) << name;
  }
  for (const auto& spec : command_table()) {
    if (spec.stage == CommandStage::Vector) EXPECT_FALSE(spec.has(ReadRight)) << spec.name;
    if (spec.stage != CommandStage::Vector && spec.has(ReadOnly)) EXPECT_TRUE(spec.has(ReadRight)) << spec.name;
  }
}

TEST(CommandTable, AdministrationFacts) {
  EXPECT_EQ(names_with(ServerAdminOnly), (std::set<std::string>{"ADMIN.ADD", "ADMIN.LIST", "ADMIN.REMOVE",
                                                                 "USER.CREATE", "USER.DELETE", "DATABASE.CREATE"}));
  EXPECT_EQ(names_with(DatabaseAdminRight), (std::set<std::string>{"USER.GRANT", "USER.REVOKE"}));
  for (const auto& spec : command_table()) {
    if (spec.name.starts_with("ADMIN.") || spec.name.starts_with("USER.") || spec.name.starts_with("DATABASE.")) {
      EXPECT_EQ(spec.stage, CommandStage::Admin) << spec.name;
    }
  }
}

}  // namespace
}  // namespace nuvrakv::server

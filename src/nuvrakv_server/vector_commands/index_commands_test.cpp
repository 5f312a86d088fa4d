/*
 * Drives the commands that create, describe, list, build and drop vector indexes and compares
 * complete replies, looking at the directories on disk where a reply alone does not settle the
 * matter. Tests register an index, change it and read it back with INFO, LEN or LIST, so the calls
 * inside a test depend on their order. Several tests alter the data directory directly, to fix
 * what DROP and CREATE answer when the registered names and the files disagree. Others restart the
 * server, hold a handle or swap in a second store, to show which state lives in memory and which
 * on disk.
 */
#include <fstream>
#include <limits>

#include "src/nuvrakv_server/vector_commands/vector_test_fixture.h"

namespace nuvrakv::server {
namespace {

namespace fs = std::filesystem;

// The expected INFO reply is one flat array of seven name and value pairs, so comparing it checks
// order and types as well as values. The name sits at each even position and its value right
// after: "needs_build" is element 8 and its value, an integer 0 or 1 and not a boolean, is element
// 9.
RespValue info_reply(const std::string& name, std::int64_t dimensions, const std::string& metric, std::int64_t items,
                     bool needs_build, std::int64_t ef_construction, std::int64_t ef_search) {
  using protocol::bulk_reply;
  return RespValue::array({bulk_reply("name"), bulk_reply(name), bulk_reply("dimensions"), integer(dimensions),
                           bulk_reply("metric"), bulk_reply(metric), bulk_reply("n_items"), integer(items),
                           bulk_reply("needs_build"), integer(needs_build ? 1 : 0), bulk_reply("ef_construction"),
                           integer(ef_construction), bulk_reply("ef_search"), integer(ef_search)});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the text is in the file before the caller goes on.
void write_file(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

TEST_F(VectorCommands, CreateTakesDefaultsAndOptionsInAnyOrderAndCase) {
  must(handle_vector_create, {"plain", "4"});
  must(handle_vector_info, {"plain"}, info_reply("plain", 4, "cosine", 0, false, 100, 50));
  // A leading plus sign is accepted, option names match in either case, and of a repeated option
  // the last one counts: EF_SEARCH is given as 10 and then 20, and INFO shows 20.
  must(handle_vector_create, {"l2", "+8", "metric", "L2", "ef_search", "10", "EF_CONSTRUCTION", "7", "EF_SEARCH", "20"});
  must(handle_vector_info, {"l2", "ignored"}, info_reply("l2", 8, "euclidean", 0, false, 7, 20));
  must(handle_vector_create, {"l1", "2", "METRIC", "l1"});
  must(handle_vector_info, {"l1"}, info_reply("l1", 2, "manhattan", 0, false, 100, 50));
  // The largest dimension count accepted is 2^32 - 1, and EF_SEARCH takes the whole unsigned
  // 64-bit range. One dimension more is refused in the test of bad settings below.
  must(handle_vector_create, {"big", "4294967295", "EF_SEARCH", "18446744073709551615"});
  EXPECT_TRUE(fs::is_directory(index_dir("plain")));
}

// Settings past the largest reply integer mean "every candidate" and read back as that integer.
TEST_F(VectorCommands, InfoShowsHugeEfSettingsAsTheLargestInteger) {
  constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
  // Both values lie past the largest signed 64-bit integer: 2^64 - 1, and 2^63, which is past it
  // by exactly one.
  must(handle_vector_create, {"max", "2", "EF_SEARCH", "18446744073709551615", "EF_CONSTRUCTION", "9223372036854775808"});
  must(handle_vector_info, {"max"}, info_reply("max", 2, "cosine", 0, false, largest, largest));
  // The values at the limit and one below it read back unchanged, so the capping starts just past
  // the limit and not at it.
  must(handle_vector_create, {"edge", "2", "EF_SEARCH", "9223372036854775807", "EF_CONSTRUCTION", "9223372036854775806"});
  must(handle_vector_info, {"edge"}, info_reply("edge", 2, "cosine", 0, false, largest - 1, largest));
}

TEST_F(VectorCommands, CreateRefusesBadSettingsBeforeTouchingAnything) {
  struct Case {
    Args args;
    std::string reply;
  };
  // The rows also fix which complaint wins. Bad dimensions are reported ahead of an unknown
  // option, as "0" with "M=1" shows. 2^64 does not fit 64 bits and counts as no positive integer,
  // while 2^32 is read as a number and refused for its size. Option names come back in upper case,
  // but a bad metric comes back as it was typed.
  const Case cases[] = {
      {{"i", "0"}, "ERR dimensions must be a positive integer"},
      {{"i", "-3"}, "ERR dimensions must be a positive integer"},
      {{"i", "2.5"}, "ERR dimensions must be a positive integer"},
      {{"i", ""}, "ERR dimensions must be a positive integer"},
      {{"i", "18446744073709551616"}, "ERR dimensions must be a positive integer"},
      {{"i", "0", "M=1", "1"}, "ERR dimensions must be a positive integer"},
      {{"i", "3", "METRIC"}, "ERR METRIC requires a value"},
      {{"i", "3", "ef_construction"}, "ERR EF_CONSTRUCTION requires a value"},
      {{"i", "3", "EF_SEARCH"}, "ERR EF_SEARCH requires a value"},
      {{"i", "3", "METRIC", "Cosinus"}, "ERR invalid distance metric: Cosinus"},
      {{"i", "3", "EF_CONSTRUCTION", "0"}, "ERR EF_CONSTRUCTION must be a positive integer"},
      {{"i", "3", "EF_SEARCH", "x"}, "ERR EF_SEARCH must be a positive integer"},
      {{"i", "3", "M=1", "4"}, "ERR unknown option 'M=1'"},
      {{"i", "3", "metric", "l2", "extra"}, "ERR unknown option 'extra'"},
      {{"i", "4294967296"}, "ERR dimensions must be at most 4294967295"},
  };
  for (const Case& c : cases) must(handle_vector_create, c.args, err(c.reply));
  // A refused CREATE must not leave even the database directory behind, which
  // create_index_directory would make on the way to the index's own.
  EXPECT_FALSE(fs::exists(data_dir() / "db1"));
  EXPECT_EQ(call(handle_vector_list, {}), RespValue::array({}));
}

TEST_F(VectorCommands, NamesThatAreNotOnePlainComponentReachNoFile) {
  // The length is passed because the name holds a NUL byte. Without it the string would end at the
  // NUL and become "a", which is a valid name.
  const std::string nul_name("a\0b", 3);
  for (const std::string& name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                  std::string("../x"), std::string("../../escape"), std::string("/tmp/x"), nul_name}) {
    auto reply = call(handle_vector_create, {name, "3"});
    ASSERT_TRUE(reply.is<protocol::Error>()) << name;
    EXPECT_TRUE(reply.get_if<protocol::Error>()->text.starts_with("ERR invalid index name")) << name;
  }
  // Below db1/vectors the name "../../escape" would lead to "escape" in the data directory itself,
  // so both places are checked.
  EXPECT_FALSE(fs::exists(data_dir() / "db1"));
  EXPECT_FALSE(fs::exists(data_dir() / "escape"));
  // Dots are refused just when they are the whole name, as in "." and "..". Inside a longer name
  // they are ordinary characters.
  must(handle_vector_create, {"..a", "3"});
  must(handle_vector_create, {"a.b", "3"});
}

TEST_F(VectorCommands, SecondCreateOfANameChecksItsOptionsFirst) {
  must(handle_vector_create, {"x", "3"});
  // These options are valid, so the taken name is what gets reported. The next call differs only
  // in its bad metric, and then the metric is reported, although the name is still taken.
  must(handle_vector_create, {"x", "5", "METRIC", "l2"}, err("ERR index 'x' already exists"));
  must(handle_vector_create, {"x", "5", "METRIC", "nope"}, err("ERR invalid distance metric: nope"));
  // The refused calls asked for 5 dimensions; the index keeps its 3 and its first metric.
  must(handle_vector_info, {"x"}, info_reply("x", 3, "cosine", 0, false, 100, 50));
}

TEST_F(VectorCommands, DropAnswersWhetherItUnregisteredTheName) {
  // An unknown name is no error for DROP, which answers 0, while INFO and LEN below refuse the
  // same name.
  must(handle_vector_drop, {"x"}, integer(0));
  must(handle_vector_create, {"x", "3"});
  must(handle_vector_create, {"y", "3"});
  auto listed = call(handle_vector_list, {"ignored"});
  // The order of the listed names is not promised, so either one passes.
  EXPECT_TRUE(listed == protocol::bulk_array_reply({"x", "y"}) || listed == protocol::bulk_array_reply({"y", "x"}));
  must(handle_vector_drop, {"x", "ignored"}, integer(1));
  EXPECT_FALSE(fs::exists(index_dir("x")));
  must(handle_vector_drop, {"x"}, integer(0));
  must(handle_vector_info, {"x"}, err("ERR index 'x' not found"));
  must(handle_vector_len, {"x"}, err("ERR index 'x' not found"));
  must(handle_vector_list, {}, protocol::bulk_array_reply({"y"}));

  // Removed behind the server's back: gone is what DROP wanted.
  fs::remove_all(index_dir("y"));
  // The reply follows the registered name and not the files: remove_index_directory counts a
  // missing directory as removed, so the answer is still 1.
  must(handle_vector_drop, {"y"}, integer(1));
}

// With a plain file in place of "vectors", opening it as a directory fails with ENOTDIR. Only
// ENOENT counts as already removed, so this error reaches the client. The second DROP then answers
// 0, which shows that a failed removal does not keep the name registered.
TEST_F(VectorCommands, DropReportsAFailureToExamineTheDirectory) {
  must(handle_vector_create, {"x", "3"});
  fs::remove_all(data_dir() / "db1" / "vectors");
  write_file(data_dir() / "db1" / "vectors", "not a directory");
  must(handle_vector_drop, {"x"}, err("ERR io error: Not a directory (os error 20)"));
  // The name is unregistered all the same.
  must(handle_vector_drop, {"x"}, integer(0));
}

TEST_F(VectorCommands, DropRemovesLinksAsLinksAndNothingTheyPointTo) {
  const fs::path outside = fixture_.dir() / "outside";
  // Files at two depths would reveal a removal that went through the link, whether it emptied just
  // the top level or went on into subdirectories.
  fs::create_directories(outside / "deeper");
  write_file(outside / "keep.txt", "precious");
  write_file(outside / "deeper" / "keep.txt", "precious");

  // A link inside the index directory.
  must(handle_vector_create, {"inner", "3"});
  // The removal examines each entry without following links, so this one is unlinked like a file
  // and its target is never opened.
  fs::create_directory_symlink(outside, index_dir("inner") / "link");
  write_file(index_dir("inner") / "file", "x");
  must(handle_vector_drop, {"inner"}, integer(1));
  // symlink_status looks at the entry itself. A plain exists would follow a link left in this
  // place and answer for its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(index_dir("inner"))));

  // A link standing in the index directory's place.
  must(handle_vector_create, {"placed", "3"});
  fs::remove_all(index_dir("placed"));
  // The link takes the place of the directory after CREATE, so DROP still finds the name
  // registered but meets a link on disk.
  fs::create_directory_symlink(outside, index_dir("placed"));
  must(handle_vector_drop, {"placed"}, integer(1));
  EXPECT_FALSE(fs::exists(fs::symlink_status(index_dir("placed"))));

  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "deeper" / "keep.txt"));
}

TEST_F(VectorCommands, LenAndInfoCountStoredItemsBeforeAnyBuild) {
  must(handle_vector_create, {"x", "2", "METRIC", "euclidean"});
  must(handle_vector_add, {"x", "1", "[1,2]"});
  must(handle_vector_add, {"x", "2", "[3,4]"});
  must(handle_vector_len, {"x", "ignored"}, integer(2));
  // Two stored items and a pending build: INFO and LEN count what is stored, so they work before a
  // graph exists, unlike GET and EXISTS.
  must(handle_vector_info, {"x"}, info_reply("x", 2, "euclidean", 2, true, 100, 50));
  must(handle_vector_del, {"x", "1"}, integer(1));
  must(handle_vector_len, {"x"}, integer(1));
}

TEST_F(VectorCommands, BuildClearsTheNeedForABuild) {
  must(handle_vector_build, {"x"}, err("ERR index 'x' not found"));
  must(handle_vector_create, {"x", "2"});
  // Building an empty index succeeds, and so does building it again with nothing changed.
  must(handle_vector_build, {"x"});
  must(handle_vector_build, {"x", "ignored"});
  must(handle_vector_add, {"x", "1", "[1,2]"});
  must(handle_vector_build, {"x"});
  must(handle_vector_info, {"x"}, info_reply("x", 2, "cosine", 1, false, 100, 50));
  must(handle_vector_del, {"x", "1"}, integer(1));
  must(handle_vector_build, {"x"});
  // Deleting the last item and building leaves a valid empty graph, so the search answers an empty
  // list and no error.
  must(handle_vector_search, {"x", "[1,2]", "5"}, RespValue::array({}));
}

TEST_F(VectorCommands, ARestartForgetsTheNamesButCreateReopensTheData) {
  must(handle_vector_create, {"x", "2", "METRIC", "l2"});
  must(handle_vector_add, {"x", "1", "[1,2]"});
  must(handle_vector_build, {"x"});
  must(handle_vector_add, {"x", "2", "[5,5]"});  // not built yet
  restart();
  must(handle_vector_list, {}, RespValue::array({}));
  // After a restart the name is unknown, so DROP answers 0 and leaves the files alone. The next
  // check relies on this: the data must still be there for CREATE to reopen.
  must(handle_vector_drop, {"x"}, integer(0));
  EXPECT_TRUE(fs::exists(index_dir("x") / "data.mdb"));
  must(handle_vector_create, {"x", "2", "METRIC", "l2"});
  // The stored change still waits for a build.
  must(handle_vector_info, {"x"}, info_reply("x", 2, "euclidean", 2, true, 100, 50));
  must(handle_vector_build, {"x"});
  // Item 2 was added after the build and before the restart, so reading it shows that an unbuilt
  // change is kept on disk and taken up by the next build.
  must(handle_vector_get, {"x", "2"}, protocol::bulk_reply("[5.0,5.0]"));
}

TEST_F(VectorCommands, DropWhileACommandHoldsTheIndex) {
  must(handle_vector_create, {"x", "2"});
  must(handle_vector_add, {"x", "1", "[1,2]"});
  // This handle stands for a command still running when DROP arrives. It keeps the index open
  // after the name and the directory are gone.
  VectorIndexHandle running = store_->find_vector_index("x");
  must(handle_vector_drop, {"x"}, integer(1));
  EXPECT_FALSE(fs::exists(index_dir("x")));
  // The holder finishes on the environment it has.
  EXPECT_TRUE(running->add_item(2, std::vector<float>{3, 4}));
  EXPECT_EQ(running->count_items().value(), 2u);
  // The held handle keeps the old environment open, and a second one at the same path is refused
  // until it closes.
  must(handle_vector_create, {"x", "2"},
       err("ERR database error: environment already open in this program; close it to be able to open it again "
           "with different options"));
  // Letting go of the handle closes the old environment, so this has to come before the next
  // CREATE.
  running.reset();
  must(handle_vector_create, {"x", "2"});
  // A length of 0 shows a fresh index: neither the item added before DROP nor the one added
  // through the handle comes back.
  must(handle_vector_len, {"x"}, integer(0));
}

TEST_F(VectorCommands, DatabasesKeepTheirIndexesApart) {
  must(handle_vector_create, {"x", "2"});
  // A second store for database 2 on the same data directory. Swapping it into store_ makes the
  // handlers work on that database.
  auto other = std::make_shared<VectorStore>(data_dir(), 2);
  std::swap(store_, other);
  must(handle_vector_create, {"x", "3"});
  // Three components fit the index of database 2 and not the one of database 1, which has 2
  // dimensions, so a mix-up of the two would fail here already.
  must(handle_vector_add, {"x", "1", "[1,2,3]"});
  std::swap(store_, other);
  must(handle_vector_len, {"x"}, integer(0));
  EXPECT_TRUE(fs::is_directory(index_dir("x", 1)));
  EXPECT_TRUE(fs::is_directory(index_dir("x", 2)));
}

}  // namespace
}  // namespace nuvrakv::server

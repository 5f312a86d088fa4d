// Every engine error text, byte for byte.

#include "zelk/src/error.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

// Table-driven: each row builds an error and renders it at once. The same `previous` failure is
// rendered bare, inside a DatabaseOpenFailure and inside a TableError, which pins that wrapping
// adds nothing to its text.
TEST(ErrorText, EveryVariant) {
  const StorageFailure previous = StorageFailure::previous_io();
  // Holds the rendered text rather than the error, since the four error types share no base and
  // could not sit in one array.
  struct Case {
    std::string text;
    const char* expected;
  };
  // The length 3'221'225'473 is 3 GiB (3 * 2^30 = 3'221'225'472) plus one byte. The errno row
  // takes its words from the platform's strerror, so it holds where 28 is ENOSPC and the messages
  // are in English.
  const Case cases[] = {
      {StorageFailure::corrupted("x").text(), "DB corrupted: x"},
      {StorageFailure::value_too_large(3'221'225'473).text(),
       "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
      {StorageFailure::io(IoError::unexpected_eof()).text(), "I/O error: failed to fill whole buffer"},
      {StorageFailure::io(IoError::write_zero()).text(), "I/O error: failed to write whole buffer"},
      {StorageFailure::io(IoError::invalid_data()).text(), "I/O error: invalid data"},
      {StorageFailure::io(IoError::from_errno(28)).text(), "I/O error: No space left on device (os error 28)"},
      {previous.text(), "Previous I/O error occurred. Please close and re-open the database."},
      {StorageFailure::lock_poisoned({"a.cpp", 3, 9}).text(), "Poisoned internal lock: a.cpp:3:9"},
      {StorageFailure::not_utf8("key").text(), "The key being inserted is not valid UTF-8"},
      {DatabaseOpenFailure(DatabaseOpenFailure::AlreadyOpen{}).text(), "Database already open. Cannot acquire lock."},
      {DatabaseOpenFailure(DatabaseOpenFailure::RepairAborted{}).text(), "Database repair aborted."},
      {DatabaseOpenFailure(DatabaseOpenFailure::UpgradeRequired{1}).text(),
       "Manual upgrade required. Expected file format version 2, but file is version 1"},
      {DatabaseOpenFailure(previous).text(), "Previous I/O error occurred. Please close and re-open the database."},
      {TxnFailure(TxnFailure::StillInUse{}).text(), "Transaction still in use"},
      {TxnFailure(StorageFailure::corrupted("y")).text(), "DB corrupted: y"},
      {TableError(TableError::TypeMismatch{"t", "&str", "u64"}).text(), "t is of type Table<&str, u64>"},
      {TableError(TableError::IsMultimap{"t"}).text(), "t is a multimap table"},
      {TableError(TableError::NotMultimap{"t"}).text(), "t is not a multimap table"},
      {TableError(TableError::DefinitionChanged{"x", std::nullopt, 1}).text(),
       "Current definition of x does not match stored definition (width=None, alignment=1)"},
      {TableError(TableError::DefinitionChanged{"x", 8, 1}).text(),
       "Current definition of x does not match stored definition (width=Some(8), alignment=1)"},
      {TableError(TableError::DoesNotExist{"data"}).text(), "Table 'data' does not exist"},
      {TableError(TableError::AlreadyExists{"data"}).text(), "Table 'data' already exists"},
      {TableError(TableError::AlreadyOpen{"data", {"f.cpp", 1, 2}}).text(), "Table 'data' already opened at: f.cpp:1:2"},
      {TableError(previous).text(), "Previous I/O error occurred. Please close and re-open the database."},
  };
  // EXPECT rather than ASSERT, so one run reports each mismatching row. The std::string on the
  // left makes this a comparison of contents, not of pointers.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Covers both paths of into_storage: a carried failure keeps its alternative and the prefix is
// dropped, while any other alternative becomes Corrupted.
TEST(ErrorText, TableErrorsTurnBackIntoStorageFailures) {
  EXPECT_TRUE(TableError(StorageFailure::previous_io()).into_storage("Unexpected TableError: ").is<StorageFailure::PreviousIo>());
  // The text is built in three layers: DoesNotExist gives "Table 'allocator_state' does not
  // exist", into_storage puts the prefix before it, and StorageFailure::text() adds "DB corrupted:
  // " in front.
  EXPECT_EQ(TableError(TableError::DoesNotExist{"allocator_state"}).into_storage("Unexpected TableError: ").text(),
            "DB corrupted: Unexpected TableError: Table 'allocator_state' does not exist");
}

StorageResult<int> fails() { return std::unexpected(StorageFailure::corrupted("deep")); }
// The error changes type on the way out, from StorageFailure to TxnFailure, through TxnFailure's
// converting constructor. As fails() never yields a value, the return of v is not reached.
std::expected<int, TxnFailure> carries() {
  ASSIGN_OR_RETURN(int v, fails());
  return v;
}

// Checks the alternative as well as the text, since a failure rebuilt from its message could read
// the same and yet have lost its kind. The ASSERT comes first because error() may only be called
// on a result that holds one.
TEST(ErrorText, CarriedFailuresKeepTheirText) {
  auto r = carries();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "DB corrupted: deep");
  EXPECT_TRUE(r.error().is<StorageFailure>());
}

}  // namespace
}  // namespace zelk

/*
 * Turns the engine's error values into the messages callers read. Each variant-based text() visits
 * its value with one lambda per alternative and no catch-all, so a new alternative does not
 * compile until it has a message here. Open, transaction and table errors can carry a
 * StorageFailure and pass its text on without a prefix, so one failure reads the same at whichever
 * layer it surfaces. An Io failure ends in the message its IoError was given when built.
 */
#include "zelk/src/error.h"

#include <cstring>

#include "common/overloaded.h"

namespace zelk {

// strerror may return a buffer that a later call overwrites, so the text is copied into the
// message at once.
IoError IoError::from_errno(int code) {
  return IoError{code, std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"};
}
// These conditions have no errno behind them: code stays 0 and the text gets no "(os error N)"
// suffix.
IoError IoError::unexpected_eof() { return IoError{0, "failed to fill whole buffer"}; }
IoError IoError::write_zero() { return IoError{0, "failed to write whole buffer"}; }
IoError IoError::invalid_data() { return IoError{0, "invalid data"}; }
IoError IoError::invalid_input(std::string message) { return IoError{0, std::move(message)}; }

std::string SourceLocation::text() const {
  return file + ":" + std::to_string(line) + ":" + std::to_string(column);
}

std::string StorageFailure::text() const {
  return std::visit(
      common::Overloaded{
          [](const Corrupted& v) { return "DB corrupted: " + v.message; },
          [](const ValueTooLarge& v) {
            // The limit is part of the literal and is not compared with length here, so a changed
            // limit needs this text changed too.
            return "The value (length=" + std::to_string(v.length) + ") being inserted exceeds the maximum of 3GiB";
          },
          [](const Io& v) { return "I/O error: " + v.error.text(); },
          [](const PreviousIo&) {
            // The explicit std::string matters: std::visit needs one return type from all the
            // lambdas, and a bare literal would give const char*.
            return std::string("Previous I/O error occurred. Please close and re-open the database.");
          },
          [](const LockPoisoned& v) { return "Poisoned internal lock: " + v.location.text(); },
          [](const NotUtf8& v) { return "The " + v.part + " being inserted is not valid UTF-8"; },
      },
      value);
}

std::string DatabaseOpenFailure::text() const {
  return std::visit(
      common::Overloaded{
          [](const AlreadyOpen&) { return std::string("Database already open. Cannot acquire lock."); },
          [](const RepairAborted&) { return std::string("Database repair aborted."); },
          [](const RepairRefused&) { return std::string("Database needs repair, which this open does not make."); },
          [](const UpgradeRequired& v) {
            return "Manual upgrade required. Expected file format version 2, but file is version " +
                   std::to_string(unsigned{v.found});
          },
          [](const StorageFailure& v) { return v.text(); },
      },
      value);
}

std::string TxnFailure::text() const {
  return std::visit(common::Overloaded{
                        [](const StillInUse&) { return std::string("Transaction still in use"); },
                        [](const StorageFailure& v) { return v.text(); },
                    },
                    value);
}

std::string TableError::text() const {
  return std::visit(
      common::Overloaded{
          [](const TypeMismatch& v) { return v.table + " is of type Table<" + v.key_type + ", " + v.value_type + ">"; },
          [](const IsMultimap& v) { return v.table + " is a multimap table"; },
          [](const NotMultimap& v) { return v.table + " is not a multimap table"; },
          [](const DefinitionChanged& v) {
            // Tests presence, not value: no width prints None, while a width of 0 would print
            // Some(0).
            std::string width = v.width ? "Some(" + std::to_string(*v.width) + ")" : std::string("None");
            return "Current definition of " + v.name + " does not match stored definition (width=" + width +
                   ", alignment=" + std::to_string(v.alignment) + ")";
          },
          [](const DoesNotExist& v) { return "Table '" + v.table + "' does not exist"; },
          [](const AlreadyExists& v) { return "Table '" + v.table + "' already exists"; },
          [](const AlreadyOpen& v) { return "Table '" + v.table + "' already opened at: " + v.location.text(); },
          [](const StorageFailure& v) { return v.text(); },
      },
      value);
}

// Unwrapping first keeps the carried alternative, so is<PreviousIo>() still holds afterwards. The
// prefix is joined to the text as is and must bring its own separator, as in "Unexpected
// TableError: ".
StorageFailure TableError::into_storage(std::string_view context_prefix) const {
  if (const auto* failure = std::get_if<StorageFailure>(&value)) return *failure;
  return StorageFailure::corrupted(std::string(context_prefix) + text());
}

}  // namespace zelk

#pragma once

// The engine's error values. Every failure a caller can act on is one of
// these; broken internal invariants are not errors and end the process.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/try.h"

namespace zelk {

// An operating-system I/O error: an errno value, or one of the fixed
// conditions (code 0) such as "failed to fill whole buffer".
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError unexpected_eof();      // "failed to fill whole buffer"
  static IoError write_zero();          // "failed to write whole buffer"
  static IoError invalid_data();        // "invalid data"
  static IoError invalid_input(std::string message);
  const std::string& text() const { return message; }
};

struct SourceLocation {
  std::string file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string text() const;  // file:line:column
};

// The error of the file and page layers and of the B-tree.
struct StorageFailure {
  struct Corrupted { std::string message; };
  struct ValueTooLarge { std::uint64_t length = 0; };
  struct Io { IoError error; };
  struct PreviousIo {};
  struct LockPoisoned { SourceLocation location; };
  // An insert refused because its key or value is not UTF-8 text; `part` is
  // "key" or "value".
  struct NotUtf8 { std::string part; };
  using Value = std::variant<Corrupted, ValueTooLarge, Io, PreviousIo, LockPoisoned, NotUtf8>;

  Value value;

  static StorageFailure corrupted(std::string message) { return {Corrupted{std::move(message)}}; }
  static StorageFailure value_too_large(std::uint64_t length) { return {ValueTooLarge{length}}; }
  static StorageFailure io(IoError error) { return {Io{std::move(error)}}; }
  static StorageFailure previous_io() { return {PreviousIo{}}; }
  static StorageFailure lock_poisoned(SourceLocation where) { return {LockPoisoned{std::move(where)}}; }
  static StorageFailure not_utf8(std::string part) { return {NotUtf8{std::move(part)}}; }

  template <class Variant>
  bool is() const { return std::holds_alternative<Variant>(value); }
  // An insert the engine declined (too long, not UTF-8): nothing was written
  // and the transaction goes on.
  bool is_refusal() const { return is<ValueTooLarge>() || is<NotUtf8>(); }
  std::string text() const;
};

// What opening a database file returns.
struct DatabaseOpenFailure {
  struct AlreadyOpen {};
  struct RepairAborted {};
  // The file needs repair and the open was told not to make it.
  struct RepairRefused {};
  struct UpgradeRequired { std::uint8_t found = 0; };
  using Value = std::variant<AlreadyOpen, RepairAborted, RepairRefused, UpgradeRequired, StorageFailure>;

  Value value;

  DatabaseOpenFailure(Value v) : value(std::move(v)) {}
  DatabaseOpenFailure(StorageFailure failure) : value(std::move(failure)) {}
  DatabaseOpenFailure(AlreadyOpen v) : value(v) {}
  DatabaseOpenFailure(RepairAborted v) : value(v) {}
  DatabaseOpenFailure(RepairRefused v) : value(v) {}
  DatabaseOpenFailure(UpgradeRequired v) : value(v) {}

  template <class Variant>
  bool is() const { return std::holds_alternative<Variant>(value); }
  std::string text() const;
};

// What starting a transaction returns.
struct TxnFailure {
  struct StillInUse {};
  using Value = std::variant<StillInUse, StorageFailure>;

  Value value;

  TxnFailure(StorageFailure failure) : value(std::move(failure)) {}
  TxnFailure(StillInUse v) : value(v) {}

  template <class Variant>
  bool is() const { return std::holds_alternative<Variant>(value); }
  std::string text() const;
};

// What opening a table returns.
struct TableError {
  struct TypeMismatch { std::string table, key_type, value_type; };
  struct IsMultimap { std::string table; };
  struct NotMultimap { std::string table; };
  struct DefinitionChanged { std::string name; std::optional<std::uint64_t> width; std::uint64_t alignment = 0; };
  struct DoesNotExist { std::string table; };
  struct AlreadyExists { std::string table; };
  struct AlreadyOpen { std::string table; SourceLocation location; };
  using Value = std::variant<TypeMismatch, IsMultimap, NotMultimap, DefinitionChanged, DoesNotExist,
                             AlreadyExists, AlreadyOpen, StorageFailure>;

  Value value;

  TableError(StorageFailure failure) : value(std::move(failure)) {}
  // Only from one of the alternatives: a constructor open to any type makes
  // std::expected's constructor checks depend on themselves when the error
  // sits in a nested expected.
  template <class Variant>
    requires(!std::is_same_v<std::decay_t<Variant>, StorageFailure> &&
             !std::is_same_v<std::decay_t<Variant>, TableError> && std::is_constructible_v<Value, Variant>)
  TableError(Variant v) : value(std::move(v)) {}

  template <class Variant>
  bool is() const { return std::holds_alternative<Variant>(value); }
  std::string text() const;
  // For engine paths that can only report a StorageFailure: a carried
  // failure comes back unchanged, anything else is corruption of `context`.
  StorageFailure into_storage(std::string_view context_prefix) const;
};

template <class T>
using StorageResult = std::expected<T, StorageFailure>;

}  // namespace zelk

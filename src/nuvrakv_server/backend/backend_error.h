#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "zelk/src/error.h"

namespace nuvrakv {

// The error of every backend operation. Handlers reply "ERR " + `text()`.
// The kind tells which step failed: opening the file (Database, Io), starting
// a transaction, opening "data", a lookup, walk, insert or removal (Storage),
// the commit, or the backend's own checks (InvalidInteger, Message).
class BackendError {
 public:
  struct Database { zelk::DatabaseOpenFailure failure; };
  struct Transaction { zelk::TxnFailure failure; };
  struct Table { zelk::TableError error; };
  struct Storage { zelk::StorageFailure failure; };
  struct Commit { zelk::StorageFailure failure; };
  struct Io { std::string message; };
  struct InvalidInteger { std::string key, value; };
  // Defined with its text but returned by no operation: a key holding another
  // kind of value has no record of the asked kind and reads as missing.
  struct WrongType {};
  struct Message { std::string text; };
  using Kind = std::variant<Database, Transaction, Table, Storage, Commit, Io, InvalidInteger, WrongType, Message>;

  template <class K>
    requires std::is_constructible_v<Kind, K&&>
  BackendError(K kind) : kind_(std::move(kind)) {}

  static BackendError message(std::string text) { return Message{std::move(text)}; }
  static BackendError storage(zelk::StorageFailure failure) { return Storage{std::move(failure)}; }

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind_); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind_); }
  const Kind& kind() const { return kind_; }

  std::string text() const;

  // Whether the engine reports a failed file operation (now or earlier): the
  // database keeps refusing until it is closed and reopened with repair.
  bool is_io_failure() const;

 private:
  Kind kind_;
};

std::string display_backend_error(const BackendError& error);

template <class T>
using BackendResult = std::expected<T, BackendError>;

}  // namespace nuvrakv

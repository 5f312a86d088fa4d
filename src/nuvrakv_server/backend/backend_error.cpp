/*
 * Words a backend error for the client and tells whether it stems from a failed file operation of
 * the engine, which Shared::note uses to mark the engine for reopening before the next write.
 */
#include "src/nuvrakv_server/backend/backend_error.h"

#include "common/overloaded.h"

namespace nuvrakv {
namespace {

// A refusal due to an earlier I/O failure counts like the failure itself.
bool is_io(const zelk::StorageFailure& failure) {
  return failure.is<zelk::StorageFailure::Io>() || failure.is<zelk::StorageFailure::PreviousIo>();
}

}  // namespace

std::string BackendError::text() const {
  // There is no catch-all, so a new kind does not compile until it has a text. Every branch must
  // return std::string, since std::visit needs one result type.
  return std::visit(
      common::Overloaded{
          [](const Database& e) { return "zelk database error: " + e.failure.text(); },
          [](const Transaction& e) { return "zelk transaction error: " + e.failure.text(); },
          [](const Table& e) { return "zelk table error: " + e.error.text(); },
          [](const Storage& e) { return "zelk storage error: " + e.failure.text(); },
          [](const Commit& e) { return "zelk commit error: " + e.failure.text(); },
          [](const Io& e) { return "I/O error: " + e.message; },
          [](const InvalidInteger& e) { return "invalid integer value for key '" + e.key + "': '" + e.value + "'"; },
          [](const WrongType&) { return std::string("WRONGTYPE Operation against a key holding the wrong kind of value"); },
          [](const Message& e) { return e.text; },
      },
      kind_);
}

bool BackendError::is_io_failure() const {
  // The generic branch takes the kinds not named here, Io with its bare message included; a new
  // kind would silently answer false.
  return std::visit(
      common::Overloaded{
          [](const Database& e) {
            // Null when the open failed for a non-storage reason, which then answers false.
            const auto* f = std::get_if<zelk::StorageFailure>(&e.failure.value);
            return f && is_io(*f);
          },
          [](const Transaction& e) {
            const auto* f = std::get_if<zelk::StorageFailure>(&e.failure.value);
            return f && is_io(*f);
          },
          [](const Table& e) {
            const auto* f = std::get_if<zelk::StorageFailure>(&e.error.value);
            return f && is_io(*f);
          },
          [](const Storage& e) { return is_io(e.failure); },
          [](const Commit& e) { return is_io(e.failure); },
          [](const auto&) { return false; },
      },
      kind_);
}

std::string display_backend_error(const BackendError& error) { return error.text(); }

}  // namespace nuvrakv

/*
 * Turns failures of index operations into the error type of the vector commands, and that type
 * into reply text. The constructor carries five kinds of failure over with their details, text()
 * words them, and vector_error_reply adds the "ERR " prefix. IndexExists, InvalidMetric and Io are
 * not produced by this conversion.
 */
#include "src/nuvrakv_server/vector_commands/vector_error.h"

#include "common/overloaded.h"

namespace nuvrakv {

// The branches name Variant as their return type because std::visit needs one common type. There
// is no catch-all, so a new kind of OperationError does not compile until it has a branch.
VectorError::VectorError(const lorpex::OperationError& error)
    : value_(std::visit(common::Overloaded{
                            [](const lorpex::OperationError::DimensionMismatch& e) -> Variant {
                              return DimensionMismatch{e.expected, e.got};
                            },
                            [](const lorpex::OperationError::InvalidVector& e) -> Variant {
                              return InvalidVector{e.fault};
                            },
                            [](const lorpex::OperationError::ItemNotFound& e) -> Variant {
                              return ItemNotFound{e.item};
                            },
                            [](const lorpex::OperationError::Database& e) -> Variant { return Database{e.error}; },
                            [](const lorpex::OperationError::Index& e) -> Variant { return Index{e.error}; },
                        },
                        error.value())) {}

std::string VectorError::text() const {
  using std::to_string;
  return std::visit(
      common::Overloaded{
          [](const DimensionMismatch& e) {
            // An index of 3 dimensions given 2 floats yields "dimension mismatch: expected 3, got
            // 2".
            return "dimension mismatch: expected " + to_string(e.expected) + ", got " + to_string(e.got);
          },
          [](const InvalidVector& e) { return std::string(lorpex::vector_fault_text(e.fault)); },
          [](const ItemNotFound& e) { return "item " + to_string(e.item) + " not found"; },
          [](const IndexExists& e) { return "index '" + e.name + "' already exists"; },
          [](const InvalidMetric& e) { return "invalid distance metric: " + e.word; },
          [](const Database& e) { return "database error: " + e.error.text(); },
          [](const Index& e) { return "lorpex error: " + e.error.text(); },
          [](const Io& e) { return "io error: " + lorpex::os_error_text(e.code); },
      },
      value_);
}

protocol::RespValue vector_error_reply(const VectorError& error) { return protocol::error_reply("ERR " + error.text()); }

}  // namespace nuvrakv

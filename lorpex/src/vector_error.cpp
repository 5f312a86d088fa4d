/*
 * Turns a VectorError into the message a command sends back, by visiting the alternative its
 * variant holds.
 */
#include "lorpex/src/vector_error.h"

#include "common/overloaded.h"

namespace lorpex {

std::string VectorError::text() const {
  using std::to_string;
  // The visitor has one overload for each alternative and no generic fallback, so a new
  // alternative in the variant stops this from compiling until it gets a text.
  return std::visit(
      common::Overloaded{
          [](const DimensionMismatch& e) {
            return "dimension mismatch: expected " + to_string(e.expected) + ", got " + to_string(e.got);
          },
          [](const ItemNotFound& e) { return "item " + to_string(e.item) + " not found"; },
          [](const IndexExists& e) { return "index '" + e.name + "' already exists"; },
          [](const InvalidMetric& e) { return "invalid distance metric: " + e.word; },
          [](const Database& e) { return "database error: " + e.error.text(); },
          [](const Index& e) { return "lorpex error: " + e.error.text(); },
          [](const Io& e) { return "io error: " + os_error_text(e.code); },
      },
      value_);
}

}  // namespace lorpex

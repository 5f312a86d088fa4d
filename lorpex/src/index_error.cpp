/*
 * Turns an IndexError into text in two forms. text() visits the stored alternative and builds one
 * message from its payload, handing LMDB errors and vector faults to their own renderers. debug()
 * has a form of its own for Io alone and falls back to text() for the rest.
 */
#include "lorpex/src/index_error.h"

#include <cerrno>
#include <system_error>

#include "common/overloaded.h"

namespace lorpex {
namespace {

std::string_view os_error_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ENOMEM: return "OutOfMemory";
    case EINVAL: return "InvalidInput";
    case EINTR: return "Interrupted";
    case EAGAIN: return "WouldBlock";
    // A code without a case still gets a kind, so the debug form stays complete; ENOSPC, for
    // example, prints as Uncategorized.
    default: return "Uncategorized";
  }
}

}  // namespace

std::string_view vector_fault_text(VectorFault fault) {
  switch (fault) {
    case VectorFault::NonFinite: return "invalid vector: components must be finite numbers";
    case VectorFault::AllZeroCosine: return "invalid vector: a cosine vector must not be all zeros";
  }
  // Reached only by a value outside the enumerators, since both cases return. Without a default
  // label, compilers that check enum switches can point out an enumerator added later.
  return "invalid vector";
}

std::string IndexError::text() const {
  using std::to_string;
  // There is one lambda per alternative and no catch-all, so a new alternative does not compile
  // until it gets a text here. Each lambda must return std::string, which is why bare literals are
  // wrapped.
  return std::visit(
      common::Overloaded{
          [](const Lmdb& e) { return e.error.text(); },
          [](const Io& e) { return os_error_text(e.code); },
          [](const InvalidVecDimension& e) {
            return "Invalid vector dimensions. Got " + to_string(e.received) + " but expected " +
                   to_string(e.expected);
          },
          [](const UnmatchingDistance& e) {
            return "Invalid distance provided. Got " + std::string(e.received) + " but expected " +
                   e.expected;
          },
          [](const MissingMetadata& e) {
            return "Metadata are missing on index " + to_string(e.index) +
                   ", You must build your database before attempting to read it";
          },
          [](const NeedBuild& e) {
            return "The graph has not been built after an update on index " + to_string(e.index);
          },
          [](const BuildCancelled&) { return std::string("The corresponding build process has been cancelled"); },
          [](const MissingKey& e) {
            // The layer is left out of the message: a links record missing on layer 0 and one
            // missing on layer 2 of the same item read alike.
            return "Internal error: " + std::string(e.mode) + "(" + to_string(e.item) +
                   ") is missing in index `" + to_string(e.index) + "`";
          },
          [](const UnsupportedDimensions& e) {
            // Zero shares its alternative with counts that are too large, so it is split off
            // first; the text below fits only the large ones.
            if (e.dimensions == 0) return std::string("Invalid vector dimensions. An index needs at least one");
            return "Invalid vector dimensions. " + to_string(e.dimensions) +
                   " dimensions do not fit the index metadata (at most 4294967295)";
          },
          [](const InvalidVector& e) { return std::string(vector_fault_text(e.fault)); },
      },
      value_);
}

std::string IndexError::debug() const {
  if (const auto* io = std::get_if<Io>(&value_)) {
    return "Io(Os { code: " + std::to_string(io->code) + ", kind: " + std::string(os_error_kind(io->code)) +
           ", message: \"" + std::system_category().message(io->code) + "\" })";
  }
  return text();
}

}  // namespace lorpex

#include "src/nuvrakv_server/server/access/database_metadata.h"

#include <array>
#include <limits>

#include <nlohmann/json.hpp>

namespace nuvrakv::server {
namespace {

using Json = nlohmann::ordered_json;

enum Field : std::size_t { DbNumber, EncryptionKey, CreatedAt, Status, Acl, PublicRead, FieldCount, Unknown };

constexpr std::array<std::string_view, FieldCount> field_names = {"db_number", "encryption_key", "created_at",
                                                                  "status",    "acl",            "public_read"};

// Values nested deeper than this inside a skipped member refuse the record.
constexpr std::size_t max_depth = 64;

Field field_named(std::string_view name) {
  for (std::size_t i = 0; i < FieldCount; ++i) {
    if (field_names[i] == name) return static_cast<Field>(i);
  }
  return Unknown;
}

// Reads a record from the parser's events without building a document: it
// can tell a member given twice, which a document would hide, and it keeps
// only the six values.
class MetadataReader : public nlohmann::json_sax<Json> {
 public:
  bool complete() const {
    for (std::size_t i = 0; i < FieldCount; ++i) {
      if (!seen_[i] && i != PublicRead) return false;
    }
    return true;
  }
  DatabaseMetadata take() { return std::move(record_); }

  bool null() override { return scalar([](Field) { return false; }); }
  bool boolean(bool value) override {
    return scalar([&](Field f) { return f == PublicRead && (record_.public_read = value, true); });
  }
  bool number_integer(number_integer_t value) override {
    return scalar([&](Field f) {
      if (f == CreatedAt) return record_.created_at = value, true;
      // "-0" is the one negative-looking integer a number may be.
      if (f == DbNumber && value == 0) return record_.db_number = 0, true;
      return false;
    });
  }
  bool number_unsigned(number_unsigned_t value) override {
    return scalar([&](Field f) {
      if (f == DbNumber) return record_.db_number = value, true;
      if (f == CreatedAt && value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return record_.created_at = static_cast<std::int64_t>(value), true;
      }
      return false;
    });
  }
  bool number_float(number_float_t, const string_t&) override { return scalar([](Field) { return false; }); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& value) override {
    if (in_acl()) {
      // A later entry of the same identity wins.
      record_.acl.insert_or_assign(std::move(acl_key_), std::move(value));
      return true;
    }
    return scalar([&](Field f) {
      if (f == EncryptionKey) return record_.encryption_key = std::move(value), true;
      if (f == Status) return record_.status = std::move(value), true;
      return false;
    });
  }

  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (skipping()) return true;
    if (in_acl()) {
      acl_key_ = std::move(name);
      return true;
    }
    current_ = field_named(name);
    return current_ == Unknown || !seen_[current_];
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // Depth 1 is the record's own object or array; the acl is depth 2.
  bool skipping() const { return skip_depth_ != 0; }
  bool in_acl() const { return !skipping() && depth_ == 2 && acl_open_; }

  // The field the next value at depth 1 belongs to.
  Field next_field() {
    if (!array_form_) return current_;
    if (position_ >= FieldCount) return Unknown;
    return static_cast<Field>(position_);
  }

  // A value that is no object or array: `assign` stores it or refuses it.
  template <typename Assign>
  bool scalar(Assign assign) {
    if (skipping()) return true;
    if (depth_ != 1 || acl_open_) return false;
    const Field field = next_field();
    if (array_form_) {
      if (field == Unknown) return false;
      ++position_;
    } else if (field == Unknown) {
      return true;  // an unknown member's value is skipped
    }
    if (!assign(field)) return false;
    seen_[field] = true;
    return true;
  }

  bool open(bool object) {
    if (depth_ >= max_depth) return false;
    ++depth_;
    if (skipping()) return true;
    if (depth_ == 1) {
      array_form_ = !object;
      return true;
    }
    if (depth_ > 2 || acl_open_) return false;  // only the acl nests, and holds only strings
    const Field field = next_field();
    if (array_form_) {
      if (field == Unknown) return false;
      ++position_;
    }
    if (field == Unknown) {
      skip_depth_ = depth_;
      return true;
    }
    if (field != Acl || !object) return false;
    acl_open_ = true;
    seen_[Acl] = true;
    return true;
  }

  bool close() {
    if (skip_depth_ == depth_) skip_depth_ = 0;
    if (!skipping() && depth_ == 2) acl_open_ = false;
    --depth_;
    return true;
  }

  DatabaseMetadata record_;
  std::array<bool, FieldCount> seen_{};
  bool array_form_ = false;
  std::size_t position_ = 0;  // of the next value, in the array form
  Field current_ = Unknown;   // the member whose value comes next, in the object form
  std::size_t depth_ = 0;
  std::size_t skip_depth_ = 0;  // depth of the unknown member being skipped, 0 when none
  bool acl_open_ = false;
  std::string acl_key_;  // the identity whose word comes next
};

}  // namespace

std::string DatabaseMetadata::to_json() const {
  Json acl_object = Json::object();
  for (const auto& [identity, word] : acl) acl_object[identity] = word;
  Json record = Json::object();
  record[field_names[DbNumber]] = db_number;
  record[field_names[EncryptionKey]] = encryption_key;
  record[field_names[CreatedAt]] = created_at;
  record[field_names[Status]] = status;
  record[field_names[Acl]] = std::move(acl_object);
  record[field_names[PublicRead]] = public_read;
  try {
    return record.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

std::optional<DatabaseMetadata> DatabaseMetadata::from_json(std::string_view text) {
  MetadataReader reader;
  if (!Json::sax_parse(text, &reader) || !reader.complete()) return std::nullopt;
  return reader.take();
}

}  // namespace nuvrakv::server

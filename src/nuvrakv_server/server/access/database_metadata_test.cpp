/*
 * Pins down the JSON form of a database record: the exact text written, and which texts are read
 * back or refused. The accepted and refused inputs are tables run through from_json, with the
 * input printed when a case fails. Records are compared whole, so a field left at its default by
 * mistake fails a case just as a wrong value does.
 */
#include "src/nuvrakv_server/server/access/database_metadata.h"

#include <gtest/gtest.h>

namespace nuvrakv::server {
namespace {

// The key text mixes characters that JSON must escape (quote, backslash, control characters) with
// a slash and a two-byte UTF-8 letter, which need no escape.
DatabaseMetadata sample() {
  return DatabaseMetadata{.db_number = 3,
                          .encryption_key = "key \"quoted\" \\ / \x01\n\xc3\xa9",
                          .created_at = 1'700'000'000,
                          .status = "active",
                          .acl = {{"user:alice", "read"}, {std::string(64, 'a'), "admin"}},
                          .public_read = true};
}

TEST(DatabaseMetadata, WritesCompactJsonInFieldOrder) {
  // The fields not named here keep their defaults, which are written out too, as an empty acl and
  // false.
  DatabaseMetadata record{.db_number = 7, .encryption_key = "k", .created_at = -5, .status = "active"};
  EXPECT_EQ(record.to_json(),
            R"({"db_number":7,"encryption_key":"k","created_at":-5,"status":"active","acl":{},"public_read":false})");
  record.encryption_key = "a\"b\\c/d\x01\t\xc3\xa9";
  EXPECT_NE(record.to_json().find(R"("encryption_key":"a\"b\\c/d\u0001\t)" "\xc3\xa9\""), std::string::npos);
}

TEST(DatabaseMetadata, RoundTrips) {
  const auto record = sample();
  EXPECT_EQ(DatabaseMetadata::from_json(record.to_json()), record);
  // The two ends reach the reader through different events: UINT64_MAX as an unsigned number,
  // INT64_MIN as a signed one. Passing either through a double would lose digits.
  DatabaseMetadata extremes{.db_number = UINT64_MAX, .created_at = INT64_MIN};
  EXPECT_EQ(DatabaseMetadata::from_json(extremes.to_json()), extremes);
}

TEST(DatabaseMetadata, ReadsWhatTheRulesAllow) {
  struct Case {
    const char* text;
    DatabaseMetadata expected;
  };
  const DatabaseMetadata base{.db_number = 2, .encryption_key = "k", .created_at = 9, .status = "active"};
  // Changes a copy, so that no case affects the base record the others start from.
  auto with = [&](auto change) {
    DatabaseMetadata record = base;
    change(record);
    return record;
  };
  // Members may come in any order, and unknown ones are skipped whatever they hold, even nested
  // values or a float. A repeated identity inside the acl takes the later word, unlike a repeated
  // member of the record, which is refused. The acl words are not checked, so "WRITE" is kept as
  // typed. In the array form the position alone names the field.
  const std::vector<Case> cases = {
      {R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{}})", base},
      {" \t\r\n{\"status\":\"active\",\"acl\":{},\"created_at\":9,\"encryption_key\":\"k\",\"db_number\":2} \n", base},
      {R"({"db_number":2,"x":[1,{"y":null}],"encryption_key":"k","created_at":9,"status":"active","acl":{},"z":1.5})",
       base},
      {R"({"db_number":2,"encryption_key":"k","created_at":-5,"status":"active","acl":{},"public_read":true})",
       with([](auto& r) { r.created_at = -5, r.public_read = true; })},
      {R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{"u":"read","u":"admin"}})",
       with([](auto& r) { r.acl = {{"u", "admin"}}; })},
      {R"({"db_number":2,"encryption_key":"\u00e9\n","created_at":9,"status":"active","acl":{"v":"WRITE"}})",
       with([](auto& r) { r.encryption_key = "\xc3\xa9\n", r.acl = {{"v", "WRITE"}}; })},
      {R"([2,"k",9,"active",{}])", base},
      {R"([2,"k",9,"active",{},true])", with([](auto& r) { r.public_read = true; })},
  };
  for (const auto& c : cases) EXPECT_EQ(DatabaseMetadata::from_json(c.text), c.expected) << c.text;
}

TEST(DatabaseMetadata, RefusesEverythingElse) {
  // The other required members, all valid, so that a refusal can come only from what is put in
  // front of or after them.
  const char* valid_rest = R"("encryption_key":"k","created_at":9,"status":"active","acl":{})";
  // Numbers fail by type or range: 1e2 is a float although its value is whole,
  // 18446744073709551616 is one past the unsigned 64-bit range, and 9223372036854775808 one past
  // the signed. Text after the closing brace and bytes that are not UTF-8 fail in the parser. The
  // 100 brackets sit in an unknown member, but skipping still counts depth: the record is level 1,
  // so the 64th bracket would be level 65 and is refused.
  const std::vector<std::string> texts = {
      "",
      "null",
      "3",
      "\"text\"",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active"})",  // no acl
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","status":"x","acl":{}})",
      R"({"db_number":2,"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{}})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{},"acl":{}})",
      std::string(R"({"db_number":-1,)") + valid_rest + "}",
      std::string(R"({"db_number":1.5,)") + valid_rest + "}",
      std::string(R"({"db_number":1e2,)") + valid_rest + "}",
      std::string(R"({"db_number":"2",)") + valid_rest + "}",
      std::string(R"({"db_number":null,)") + valid_rest + "}",
      std::string(R"({"db_number":18446744073709551616,)") + valid_rest + "}",
      std::string(R"({"db_number":2,)") + valid_rest + "}x",
      std::string(R"({"db_number":2,)") + valid_rest + "} {}",
      R"({"db_number":2,"encryption_key":"k","created_at":9223372036854775808,"status":"active","acl":{}})",
      R"({"db_number":2,"encryption_key":5,"created_at":9,"status":"active","acl":{}})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{"u":1}})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{"u":{"v":"read"}}})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":[]})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{},"public_read":1})",
      R"({"db_number":2,"encryption_key":"k","created_at":9,"status":"active","acl":{},"public_read":null})",
      R"([2,"k",9,"active"])",
      R"([2,"k",9,"active",{},true,1])",
      R"([2,"k",9,{},"active"])",
      "{\"db_number\":2,\"encryption_key\":\"\xff\",\"created_at\":9,\"status\":\"active\",\"acl\":{}}",
      std::string(R"({"db_number":2,"deep":)") + std::string(100, '[') + std::string(100, ']') + "," + valid_rest + "}",
  };
  for (const auto& text : texts) EXPECT_FALSE(DatabaseMetadata::from_json(text)) << text;
}

}  // namespace
}  // namespace nuvrakv::server

// A whole database file, damaged: the engine's own image of a small
// database, as a clean close left it or as a power loss after its last
// commit left it, with the input's patches written over it. Opening it runs
// every decoder of the file in the order the engine uses them (header,
// region headers or saved allocator state, catalog, tree pages, repair).
// Input: byte 0 picks the image; then patches, each a u32 LE offset, a
// length byte and that many bytes. An offset with its top bit clear lands in
// the first 256 KiB, where the header, the region header and the used pages
// lie; one with it set anywhere in the file.
// Checks: open, walk, write, commit and close each answer a value or an
// error, never a crash, and a file on which all of them succeeded opens again.

#include <algorithm>
#include <string>

#include "fuzz/fuzz_check.h"
#include "zelk/src/database_core.h"
#include "zelk/src/testing/fault_injecting_storage.h"
#include "zelk/src/zelk.h"

namespace {

using zelk::testing::MemoryFile;
using zelk::testing::MemoryStorage;
using Image = std::vector<std::uint8_t>;

std::string key_of(int i) { return "key" + std::to_string(i); }

void must(bool ok, std::string_view what) { fuzz::check(ok, what); }

// Two commits (the second frees pages of the first), then either the clean
// close or the durable bytes as they were before it.
Image build_image(bool clean) {
  auto file = std::make_shared<MemoryFile>();
  auto core = zelk::open_database_storage(std::make_shared<MemoryStorage>(file));
  must(core.has_value(), "cannot create the base image");
  zelk::DatabaseHandle db(std::move(*core));
  for (int round = 0; round < 2; ++round) {
    auto txn = db.begin_write();
    must(txn.has_value(), "cannot begin a write for the base image");
    auto table = txn->open_data_table();
    must(table.has_value(), "cannot open data for the base image");
    for (int i = round * 150; i < 300 + round * 50; ++i) {
      must(table->insert(key_of(i), std::string(static_cast<std::size_t>(i % 70), 'v')).has_value(), "insert failed");
    }
    if (round == 1) {
      for (int i = 0; i < 100; i += 3) must(table->remove(key_of(i)).has_value(), "remove failed");
    }
    table->close();
    must(txn->commit().has_value(), "commit of the base image failed");
  }
  if (!clean) {
    std::lock_guard lock(file->mutex);
    return file->durable;
  }
  must(db.close().has_value(), "close of the base image failed");
  return file->snapshot();
}

const Image& image(bool clean) {
  static const Image clean_image = build_image(true);
  static const Image crashed_image = build_image(false);
  return clean ? clean_image : crashed_image;
}

void patch(Image& bytes, std::span<const std::uint8_t> in) {
  const std::size_t near = std::min<std::size_t>(bytes.size(), 256 << 10);
  while (in.size() >= 5) {
    const std::uint32_t at = in[0] | in[1] << 8 | in[2] << 16 | std::uint32_t{in[3]} << 24;
    const std::size_t length = std::min<std::size_t>(in[4], in.size() - 5);
    const std::size_t offset = at & 0x80000000u ? (at & 0x7FFFFFFFu) % bytes.size() : at % near;
    const std::size_t n = std::min(length, bytes.size() - offset);
    std::copy_n(in.begin() + 5, n, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
    in = in.subspan(5 + length);
  }
}

// Whether the whole of "data" could be read.
bool read_all(const zelk::DatabaseHandle& db) {
  auto txn = db.begin_read();
  if (!txn) return false;
  auto table = txn->open_data_table();
  if (!table) return false;
  if (!table->get(key_of(5))) return false;
  auto range = table->iter();
  if (!range) return false;
  for (int i = 0; i < 100000; ++i) {
    auto entry = range->next_view();
    if (!entry) return false;
    if (!*entry) return true;
  }
  return true;
}

// Whether the write committed.
bool write_some(const zelk::DatabaseHandle& db) {
  auto txn = db.begin_write();
  if (!txn) return false;
  auto table = txn->open_data_table();
  if (!table) return false;
  (void)table->insert("fuzzed", "value");
  (void)table->remove(key_of(7));
  (void)table->insert(key_of(200), std::string(3000, 'w'));
  table->close();
  return txn->commit().has_value();
}

// Opens the file and uses it; true when every step succeeded. A step that
// met damage may leave a file that the next open repairs, and a repair
// reads every page, so damage it meets there is no fault of the engine.
bool open_use_close(const std::shared_ptr<MemoryFile>& file) {
  auto core = zelk::open_database_storage(std::make_shared<MemoryStorage>(file));
  if (!core) return false;
  zelk::DatabaseHandle db(std::move(*core));
  bool sound = read_all(db);
  sound = write_some(db) && sound;
  sound = read_all(db) && sound;
  return db.close().has_value() && sound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto file = std::make_shared<MemoryFile>();
  file->bytes = image(data[0] % 2 == 0);
  patch(file->bytes, {data + 1, size - 1});
  file->durable = file->bytes;
  if (!open_use_close(file)) return 0;
  auto again = zelk::open_database_storage(std::make_shared<MemoryStorage>(file));
  if (!again) fuzz::check(false, "a file that opened and closed does not open again: " + again.error().text());
  return 0;
}

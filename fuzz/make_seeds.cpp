// Writes the seed corpus of every fuzz target into DIR/<target>/ (fuzz/run.sh
// keeps it in fuzz/corpus): valid encodings made by the components' own
// encoders, so each target starts from inputs that reach past its first
// checks. Run by hand after a format changes:
//   build/fuzz/make_seeds fuzz/corpus

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lorpex/src/key.h"
#include "lorpex/src/metadata.h"
#include "lorpex/src/node.h"
#include "src/nuvrakv_server/data_store/base64.h"
#include "src/nuvrakv_server/protocol/resp.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"
#include "zelk/src/tree_store/page_store/header.h"
#include "zelk/src/tree_store/page_store/region.h"
#include "zelk/src/tree_store/table_definition.h"
#include "zelk/src/tree_store/types.h"

namespace {

using Buffer = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// Set by main before any seed function runs. With an empty root, write_seed would create the
// target directories relative to the working directory.
fs::path root;

// Makes the target's directory if needed and replaces a seed of the same name, so a second run
// refreshes the seeds in place and leaves other corpus files alone. Binary mode matters because
// the seeds hold arbitrary bytes, and a text-mode stream may translate line ends on some
// platforms.
void write_seed(const std::string& target, const std::string& name, const Buffer& bytes) {
  const fs::path dir = root / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
}

Buffer text(std::string_view s) { return {s.begin(), s.end()}; }
// Puts the selector in front of the payload, where the targets read it as data[0]. The payload is
// taken by value, so a caller can wrap the same buffer several times, as resp_seeds does.
Buffer with_control(std::uint8_t control, Buffer rest) {
  rest.insert(rest.begin(), control);
  return rest;
}
void append(Buffer& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
// Low byte first, as next_row in fuzz_zelk_allocator_state.cpp reads a row's length: 300 (0x012C)
// becomes 2C 01.
void append_u16(Buffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append_u32(Buffer& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void resp_seeds() {
  using nuvrakv::protocol::RespValue;
  // Builds a command as an array of bulk strings, the form in which RESP clients send their
  // requests.
  const auto command = [](std::vector<std::string> words) {
    std::vector<RespValue> args;
    for (auto& w : words) args.push_back(RespValue::bulk(std::move(w)));
    return nuvrakv::protocol::encode_resp(RespValue::array(std::move(args)));
  };
  // Two whole commands back to back, so a reader has to find where the first one ends before it
  // can start the second.
  Buffer pipeline = command({"SET", "key", "value"});
  append(pipeline, command({"GET", "key"}));
  const Buffer nested = nuvrakv::protocol::encode_resp(RespValue::array(
      {RespValue::simple("OK"), RespValue::error("ERR no"), RespValue::integer(-42), RespValue::null_bulk(),
       RespValue::null_array(), RespValue::array({RespValue::array({RespValue::bulk("deep")})})}));
  Buffer binary = text("*3\r\n$14\r\nVECTOR.ADDBATCH\r\n$2\r\nix\r\n$4\r\n\xff\x00\x01\x80\r\n");
  for (std::uint8_t limits = 0; limits < 3; ++limits) {
    const std::string n = std::to_string(limits);
    write_seed("fuzz_resp", "pipeline-" + n, with_control(limits, pipeline));
    write_seed("fuzz_resp", "nested-" + n, with_control(limits, nested));
    write_seed("fuzz_resp", "binary-" + n, with_control(limits, binary));
  }
  // The last bulk string announces 10 bytes but only 3 follow, so the input ends in the middle of
  // a value.
  write_seed("fuzz_resp", "partial", with_control(0, text("*2\r\n$3\r\nGET\r\n$10\r\nabc")));
}

void text_seeds() {
  const char* samples[] = {"plain ascii key", "Stra\xc3\x9f" "e", "\xc4\xb0stanbul", "\xe2\x82\xac 5",
                           "\xf0\x9d\x84\x9e clef", "\xc0\xaf overlong", "\xed\xa0\x80 surrogate", "\xf4\x90\x80\x80"};
  int i = 0;
  for (const char* s : samples) write_seed("fuzz_utf8", "text-" + std::to_string(i++), text(s));
  const Buffer bytes = text("any bytes \x00\x01\xfe\xff of a value");
  for (std::size_t len : {0, 1, 2, 3, 22}) {
    write_seed("fuzz_base64", "encoded-" + std::to_string(len), text(nuvrakv::base64_encode(bytes.data(), len)));
  }
}

// Describes one full region of 256 data pages and a trailing one of 100. The two slots differ in
// version, in which root they hold and in transaction id, and the primary is the one with the
// higher id.
void header_seeds() {
  zelk::DatabaseHeader h;
  h.two_phase_commit = true;
  h.page_size = 4096;
  h.region_max_data_pages = 256;
  h.region_header_pages = zelk::region_header_pages(4096, 256);
  h.full_region_count = 1;
  h.trailing_region_pages = 100;
  h.region_tracker = zelk::PageId{0, 0, 0};
  h.slots[0].user_root = zelk::TreeRoot{zelk::PageId{0, 3, 0}, 5, 9};
  h.slots[0].transaction_id = 7;
  h.slots[1].version = zelk::FILE_FORMAT_VERSION3;
  h.slots[1].system_root = zelk::TreeRoot{zelk::PageId{1, 2, 1}, 6, 1};
  h.slots[1].transaction_id = 8;
  h.primary_slot = 1;
  const auto bytes = h.to_bytes(true);
  Buffer seed(bytes.begin(), bytes.end());
  write_seed("fuzz_zelk_header", "header-only", seed);
  // The length comes from the header's own layout, so the claimed file is exactly as long as the
  // layout needs. In the header-only seed these 8 bytes are absent and the target takes the
  // input's size as the file length.
  const std::uint64_t file_len = h.layout().len();
  for (int i = 0; i < 8; ++i) seed.push_back(static_cast<std::uint8_t>(file_len >> (8 * i)));
  write_seed("fuzz_zelk_header", "header-and-length", seed);
}

// Orders 0, 1 and 2 take turns, ten allocations each, which is 10 * (1 + 2 + 4) = 70 of the 200
// pages. The encoded state therefore holds both taken and free pages at several orders.
zelk::BuddyAllocator used_allocator() {
  zelk::BuddyAllocator a(200, 256);
  for (int i = 0; i < 30; ++i) (void)a.alloc(static_cast<std::uint8_t>(i % 3));
  return a;
}

void allocator_seeds() {
  const Buffer form = used_allocator().to_bytes();
  // The allocator's form follows 8 bytes: these four and its own length as a u32.
  Buffer region_header = {1, 0, 0, 0};
  append_u32(region_header, static_cast<std::uint32_t>(form.size()));
  append(region_header, form);
  write_seed("fuzz_zelk_region_header", "region-header", region_header);

  zelk::RegionTracker tracker(zelk::RegionTracker::kMinCapacity, zelk::RegionTracker::kOrders);
  tracker.mark_free(6, 0);
  tracker.mark_free(2, 1);
  // Writes a row just as next_row takes it apart. The length field has 16 bits, so a value must
  // stay below 65536 bytes.
  const auto row = [](Buffer& out, zelk::AllocatorStateKey key, const Buffer& value) {
    append(out, key.to_bytes());
    append_u16(out, static_cast<std::uint16_t>(value.size()));
    append(out, value);
  };
  using Tag = zelk::AllocatorStateKey::Tag;
  // The target computes 1 + 2 % 8 = 3 regions: two full ones and a last one cut to 100 pages. 0xA5
  // has bits 0, 2, 5 and 7 set, so its eight allocations ask for orders 0, 0, 2, 0, 0, 5, 0, 7.
  Buffer rows = {2, 100, 0, 0xA5};  // regions, trailing pages (2 bytes), orders to allocate
  // Region rows must count up from 0, because decode_rows gives up on a number that differs from
  // how many allocators it already has. It also needs a tracker row before it accepts the state.
  row(rows, {Tag::Region, 0}, form);
  row(rows, {Tag::Region, 1}, zelk::BuddyAllocator(100, 256).to_bytes());
  row(rows, {Tag::RegionTracker, 0}, tracker.to_bytes());
  // decode_rows checks only the key of such a row and passes over its value.
  row(rows, {Tag::TransactionId, 0}, Buffer(8, 3));
  write_seed("fuzz_zelk_allocator_state", "two-regions", rows);
}

// A leaf and a branch of one tree type, its index in the target's list first.
void page_seeds_of(std::uint8_t type_index, const zelk::TreeTypes& types, std::vector<Buffer> keys, Buffer value) {
  std::vector<zelk::LeafEntry> pairs;
  std::uint64_t key_bytes = 0;
  for (const Buffer& k : keys) {
    pairs.push_back({k, value});
    key_bytes += k.size();
  }
  // Every pair carries the same value, so the value bytes are its size times the pair count: for
  // the text keys, 5 + 6 + 6 = 17 key bytes and 3 * 5 = 15 value bytes.
  Buffer leaf(zelk::leaf_size(types, pairs.size(), key_bytes, value.size() * pairs.size()));
  zelk::encode_leaf(leaf, types, pairs);
  write_seed("fuzz_zelk_page", "leaf-" + std::to_string(type_index), with_control(type_index, leaf));

  // A branch has one child more than it has keys, so the last key is left out: three keys give two
  // separators and children at pages 10, 11 and 12. The keys must not be empty, and they must
  // outlive the separators, which only view them.
  std::vector<zelk::Bytes> separators(keys.begin(), keys.end() - 1);
  std::vector<zelk::BranchChild> children;
  for (std::uint32_t i = 0; i < keys.size(); ++i) children.push_back({zelk::PageId{0, 10 + i, 0}, 1000u + i});
  std::uint64_t separator_bytes = 0;
  for (auto s : separators) separator_bytes += s.size();
  Buffer branch(zelk::branch_size(types, separators.size(), separator_bytes));
  zelk::encode_branch(branch, types, children, separators);
  write_seed("fuzz_zelk_page", "branch-" + std::to_string(type_index), with_control(type_index, branch));
}

void page_seeds() {
  const auto b = [](std::string_view s) { return Buffer(s.begin(), s.end()); };
  const auto u64 = [](std::uint64_t v) {
    auto a = zelk::u64_to_bytes(v);
    return Buffer(a.begin(), a.end());
  };
  // The first argument must be the position of the same types in kTypes of fuzz_zelk_page.cpp. If
  // that list is reordered, the target reads these pages with the wrong key and value types.
  page_seeds_of(0, zelk::kTextTableTypes, {b("apple"), b("banana"), b("cherry")}, b("value"));
  page_seeds_of(2, zelk::kSavepointTableTypes, {u64(1), u64(2), u64(9)}, b("savepoint"));
  page_seeds_of(4, zelk::kPageListTableTypes, {b("0123456789abcdef"), b("1123456789abcdef")}, Buffer(10, 0));
  const auto key = [](zelk::AllocatorStateKey k) {
    auto a = k.to_bytes();
    return Buffer(a.begin(), a.end());
  };
  using Tag = zelk::AllocatorStateKey::Tag;
  page_seeds_of(5, zelk::kAllocatorStateTypes, {key({Tag::Region, 0}), key({Tag::Region, 1}), key({Tag::RegionTracker, 0})},
                Buffer(12, 1));
}

void record_seeds() {
  zelk::StoredTableDefinition data_table = zelk::StoredTableDefinition::empty(
      {zelk::str_type_name(), std::nullopt}, {zelk::str_type_name(), std::nullopt});
  data_table.root = zelk::TreeRoot{zelk::PageId{0, 4, 1}, 77, 12};
  data_table.table_length = 12;
  // The control bytes 0 to 3 in this function match the cases of the switch in
  // fuzz_zelk_records.cpp.
  write_seed("fuzz_zelk_records", "table-definition", with_control(0, zelk::serialize_table_definition(data_table)));
  // Here the key has a fixed width of 8, while the definition above has no fixed width on either
  // side, so both forms of that optional field are seeded.
  const auto fixed = zelk::StoredTableDefinition::empty({zelk::savepoint_id_type_name(), 8},
                                                        {zelk::serialized_savepoint_type_name(), std::nullopt});
  write_seed("fuzz_zelk_records", "fixed-width-definition", with_control(0, zelk::serialize_table_definition(fixed)));
  write_seed("fuzz_zelk_records", "type-name", with_control(1, zelk::page_list_type_name().to_bytes()));
  const zelk::PageList list{{zelk::PageId{0, 1, 0}, zelk::PageId{3, 9, 2}}};
  write_seed("fuzz_zelk_records", "page-list", with_control(2, list.to_bytes()));
  const auto key = zelk::TransactionIdWithPagination{41, 2}.to_bytes();
  write_seed("fuzz_zelk_records", "page-list-key", with_control(3, Buffer(key.begin(), key.end())));
}

// Byte 0 picks the clean (0) or the crashed (1) image; patches follow.
void file_seeds() {
  // With no bytes after the selector the patch loop does not run, and the image is opened
  // undamaged.
  write_seed("fuzz_zelk_file", "clean", {0});
  write_seed("fuzz_zelk_file", "crashed", {1});
  // Encodes one patch as the target reads it: offset, length byte, bytes. The single length byte
  // limits a patch to 255 bytes.
  const auto patched = [](std::uint8_t image, std::uint32_t offset, Buffer bytes) {
    Buffer seed = {image};
    append_u32(seed, offset);
    seed.push_back(static_cast<std::uint8_t>(bytes.size()));
    append(seed, bytes);
    return seed;
  };
  write_seed("fuzz_zelk_file", "flags", patched(0, 9, {0x03}));
  // Offset 64 is where fuzz_zelk_header.cpp reads a commit slot, so this changes the first byte of
  // that slot.
  write_seed("fuzz_zelk_file", "slot-version", patched(1, 64, {3}));
  write_seed("fuzz_zelk_file", "region-header", patched(0, 4096 + 8, {0xFF, 0, 0, 0}));
}

void lorpex_seeds() {
  using lorpex::NodeKey;
  const NodeKey keys[] = {NodeKey::metadata(3), NodeKey::version(3), NodeKey::links(3, 70000, 2), NodeKey::item_key(3, 9)};
  int i = 0;
  for (const NodeKey& k : keys) {
    const auto e = lorpex::encode_node_key(k);
    write_seed("fuzz_lorpex_key", "key-" + std::to_string(i++), Buffer(e.begin(), e.end()));
  }

  const float vector[] = {1.0f, -2.5f, 0.125f};
  write_seed("fuzz_lorpex_node", "item", lorpex::encode_item_node(2.75f, lorpex::float_bytes(vector)));
  // Roaring bitmaps group ids by their upper 16 bits. 70000 lies above 65535, so this small set
  // already needs two containers.
  lorpex::Bitmap small;
  for (std::uint32_t id : {1u, 2u, 70000u}) small.add(id);
  write_seed("fuzz_lorpex_node", "links-array", lorpex::encode_links_node(small));
  lorpex::Bitmap dense;
  dense.addRange(100, 6000);  // more than 4096 ids under one key: a bitmap container
  dense.add(1u << 20);
  write_seed("fuzz_lorpex_node", "links-bitmap", lorpex::encode_links_node(dense));
  lorpex::Bitmap runs;
  // Range ends are exclusive: ids 10 to 499 under one key and 40 consecutive ids under another.
  // Such unbroken stretches are what runOptimize turns into run containers.
  runs.addRange(10, 500);
  runs.addRange(1u << 17, (1u << 17) + 40);
  runs.runOptimize();
  // The size must be asked for after runOptimize and with the same portable flag as the write, or
  // the buffer would not match what is written. The fill value 1 survives only in the first byte,
  // as the tag.
  Buffer run_form(1 + runs.getSizeInBytes(true), 1);  // tag 1, then CRoaring's own form with runs
  runs.write(reinterpret_cast<char*>(run_form.data() + 1), true);
  write_seed("fuzz_lorpex_node", "links-runs", run_form);

  // Both entry points are also ids in the bitmap stored beside them.
  const std::uint32_t entry_points[] = {1, 70000};
  write_seed("fuzz_lorpex_metadata", "metadata", lorpex::encode_index_metadata({"cosine", 3, small, entry_points, 2}));
  write_seed("fuzz_lorpex_metadata", "version", lorpex::encode_index_version(lorpex::kCurrentVersion));
}

void vector_seeds() {
  write_seed("fuzz_vector_json", "vector", with_control(0, text("[1, 2.5, -3e-2, 0.000001, 1e20]")));
  write_seed("fuzz_vector_json", "empty", with_control(0, text(" [ ] ")));
  // 4294967295 is the largest 32-bit id. The line break, the spaces and the signed exponent
  // exercise the less common spellings that JSON permits.
  write_seed("fuzz_vector_json", "items", with_control(1, text("[[1,[0.5,1]],\n [4294967295, [3, -4E+2]]]")));
  // A header of 2 items and 3 dimensions, then an id and three floats for each item: 8 + 2 * (4 +
  // 12) = 40 bytes. The length has to match the header exactly for the block to be accepted.
  // Writing the bits of -0.0 keeps its sign, which a comparison by value would not notice.
  Buffer block;
  append_u32(block, 2);
  append_u32(block, 3);
  for (std::uint32_t id : {7u, 8u}) {
    append_u32(block, id);
    for (float v : {1.0f, -0.0f, 3.5f}) append_u32(block, std::bit_cast<std::uint32_t>(v));
  }
  write_seed("fuzz_vector_batch", "two-items", block);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  // Must come before the calls below, since they all write under root. Their order among
  // themselves does not matter, as none reads what another wrote.
  root = argv[1];
  resp_seeds();
  text_seeds();
  header_seeds();
  allocator_seeds();
  page_seeds();
  record_seeds();
  file_seeds();
  lorpex_seeds();
  vector_seeds();
  return 0;
}

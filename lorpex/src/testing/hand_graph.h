#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/metadata.h"
#include "lorpex/src/node.h"
#include "lorpex/src/testing/temp_env.h"

namespace lorpex::testing {

// A graph written record by record, so that reader and search tests control every link (and can
// store what no build would).
template <Distance D>
struct HandGraph {
  std::size_t dimensions = 2;
  std::map<std::uint32_t, std::vector<float>> items;
  std::map<std::pair<std::uint32_t, std::uint8_t>, std::vector<std::uint32_t>> links;
  std::vector<std::uint32_t> entry_points;
  std::uint8_t max_level = 0;

  // Every item gets a (possibly empty) layer-0 list, as a build leaves it.
  void write(const TempEnvironment& env) const {
    WriteTxn txn = env.write();
    Bitmap ids;
    for (const auto& [id, v] : items) {
      Bytes bytes = float_bytes(v);
      ASSERT_TRUE(put_node(txn, env.db(), NodeKey::item_key(0, id), ItemNode{D::header(bytes), bytes}));
      ids.add(id);
      if (!links.contains({id, 0})) {
        ASSERT_TRUE(put_node(txn, env.db(), NodeKey::links(0, id, 0), LinksNode{}));
      }
    }
    for (const auto& [key, neighbours] : links) {
      Bitmap bitmap(neighbours.size(), neighbours.data());
      ASSERT_TRUE(put_node(txn, env.db(), NodeKey::links(0, key.first, key.second), LinksNode{bitmap}));
    }
    IndexMetadataRecord record{D::name(), static_cast<std::uint32_t>(dimensions), ids, entry_points, max_level};
    ASSERT_TRUE(put_index_metadata(txn, env.db(), 0, record));
    ASSERT_TRUE(put_index_version(txn, env.db(), 0, kCurrentVersion));
    ASSERT_TRUE(txn.commit());
  }
};

// Stores a raw value under a key, for damaged-record tests.
inline void put_raw(const TempEnvironment& env, const NodeKey& key, const ByteBuffer& value) {
  WriteTxn txn = env.write();
  EncodedKey k = encode_node_key(key);
  ASSERT_TRUE(put(txn, env.db(), k, value));
  ASSERT_TRUE(txn.commit());
}

}  // namespace lorpex::testing

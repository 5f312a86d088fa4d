// The 8-byte record key of an index as LMDB hands it back. Checks: a decoded
// key encodes to its first 8 bytes; the prefixes are the encoding's own.

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "lorpex/src/key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto key = lorpex::decode_node_key({data, size});
  fuzz::check(key.has_value() == (size >= 8 && data[2] <= 3), "a key refused or taken against its length and mode");
  if (!key) return 0;
  const lorpex::EncodedKey encoded = lorpex::encode_node_key(*key);
  fuzz::check(std::equal(encoded.begin(), encoded.end(), data), "a decoded key encodes to other bytes");
  const auto prefix = lorpex::mode_prefix(key->index, key->mode);
  fuzz::check(std::equal(prefix.begin(), prefix.end(), data), "the mode prefix is not the key's first bytes");
  return 0;
}

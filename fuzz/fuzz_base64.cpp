// The strict Base64 decoder on any text. Checks: on ASCII text it accepts
// exactly what libsodium's decoder of the same variant accepts, with the
// same bytes; what
// it accepts is the one encoding of its bytes; the encoding of any bytes
// decodes back to them.

#include <sodium.h>

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "src/nuvrakv_server/data_store/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text({data, size});

  const auto decoded = nuvrakv::base64_decode(text);
  std::vector<std::uint8_t> reference(size + 1);  // never empty: libsodium takes no null buffer
  std::size_t reference_len = 0;
  const char* text_data = size ? text.data() : "";
  const bool reference_ok = sodium_base642bin(reference.data(), reference.size(), text_data, text.size(), nullptr,
                                              &reference_len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0;
  // libsodium's constant-time symbol test takes some bytes above 0x7F for
  // symbols; none of them is one, so only ASCII text is compared.
  const bool ascii = std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    fuzz::check(decoded.has_value() == reference_ok, "libsodium and base64_decode disagree on accepting the text");
  } else {
    fuzz::check(!decoded, "base64_decode accepts a byte outside the alphabet");
  }
  if (decoded) {
    reference.resize(reference_len);
    fuzz::check(*decoded == reference, "libsodium and base64_decode decode different bytes");
    fuzz::check(nuvrakv::base64_encode(decoded->data(), decoded->size()) == text, "accepted text is not canonical");
  }

  const std::string encoded = nuvrakv::base64_encode(data, size);
  const auto back = nuvrakv::base64_decode(encoded);
  fuzz::check(back && *back == std::vector<std::uint8_t>(data, data + size), "an encoding does not decode back");
  return 0;
}

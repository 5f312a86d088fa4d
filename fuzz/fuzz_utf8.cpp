// The three UTF-8 checks of the system (the server's, zelk's for stored text
// and lorpex's for index metadata) on any bytes. They must agree; lossy
// decoding must keep valid text as it is and always give valid text; the
// case mappings of valid text give valid text.

#include "fuzz/fuzz_check.h"
#include "lorpex/src/metadata.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "zelk/src/tree_store/types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = fuzz::as_text(bytes);
  namespace protocol = nuvrakv::protocol;

  const bool valid = protocol::is_valid_utf8(text);
  fuzz::check(zelk::valid_utf8(bytes) == valid, "zelk and the server disagree on UTF-8");
  const auto lorpex_error = lorpex::check_utf8(bytes);
  fuzz::check(!lorpex_error == valid, "lorpex and the server disagree on UTF-8");

  const std::string lossy = protocol::utf8_lossy(text);
  fuzz::check(protocol::is_valid_utf8(lossy), "lossy decoding gives invalid UTF-8");
  if (valid) {
    fuzz::check(lossy == text, "lossy decoding changes valid text");
    fuzz::check(protocol::is_valid_utf8(protocol::to_upper_full(text)), "upper case of valid text is invalid");
    fuzz::check(protocol::is_valid_utf8(protocol::to_lower_full(text)), "lower case of valid text is invalid");
  }
  return 0;
}

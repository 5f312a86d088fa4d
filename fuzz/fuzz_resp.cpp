// The RESP decoder on any bytes a client may send. The first byte picks the
// limits and how the rest is cut into reads.
// Checks: fed in pieces through the connection's RequestParser, the input
// decodes to the same values and the same error as the one-shot parser; the
// wire form of every decoded value decodes again to a value of that same
// wire form.

#include <vector>

#include "fuzz/fuzz_check.h"
#include "src/nuvrakv_server/protocol/resp.h"

namespace {

using nuvrakv::protocol::ParseComplete;
using nuvrakv::protocol::ParseIncomplete;
using nuvrakv::protocol::ProtocolError;
using nuvrakv::protocol::RequestParser;
using nuvrakv::protocol::RespLimits;
using nuvrakv::protocol::RespValue;

// The outcome of one way of decoding, in a form both ways fill alike. Values decoded before an
// error are kept, and partial stays false after one, since both decoders return at once.
struct Decoded {
  std::vector<RespValue> values;
  std::optional<ProtocolError> error;
  bool partial = false;  // bytes of an unfinished value left
};

Decoded decode_at_once(std::span<const std::uint8_t> input, const RespLimits& limits) {
  Decoded out;
  while (!input.empty()) {
    auto outcome = nuvrakv::protocol::parse_resp(input, limits);
    if (auto* error = std::get_if<ProtocolError>(&outcome)) {
      out.error = *error;
      return out;
    }
    if (std::holds_alternative<ParseIncomplete>(outcome)) {
      out.partial = true;
      return out;
    }
    auto& complete = std::get<ParseComplete>(outcome);
    // Zero consumed bytes would loop forever, and more than the input holds would make the subspan
    // below undefined.
    fuzz::check(complete.consumed > 0 && complete.consumed <= input.size(), "consumed outside the input");
    out.values.push_back(std::move(complete.value));
    input = input.subspan(complete.consumed);
  }
  return out;
}

// Cuts the input into pseudo-random reads that depend only on the seed, so a failing input replays
// identically. Seed 0 gives state 1, then 1103527590; its upper half is 16838, and 16838 % 97 =
// 57, so the first read takes 58 bytes, or all if fewer remain.
Decoded decode_in_reads(std::span<const std::uint8_t> input, const RespLimits& limits, std::uint8_t seed) {
  Decoded out;
  RequestParser parser;
  std::uint32_t state = seed | 1u;
  while (!input.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t read = std::min<std::size_t>(input.size(), 1 + (state >> 16) % 97);
    parser.append(input.first(read));
    input = input.subspan(read);
    // One read can complete several values, so the parser is drained until it returns an empty
    // optional, which asks for more bytes.
    while (true) {
      auto next = parser.next_request(limits);
      if (auto* error = std::get_if<ProtocolError>(&next)) {
        out.error = *error;
        return out;
      }
      auto& value = std::get<std::optional<RespValue>>(next);
      if (!value) break;
      out.values.push_back(std::move(*value));
    }
  }
  out.partial = parser.has_partial_request();
  return out;
}

// Compares wire forms rather than values, and parses with the after_login limits whichever limits
// the value was first decoded under.
void check_wire_form(const RespValue& value) {
  const auto wire = nuvrakv::protocol::encode_resp(value);
  auto again = nuvrakv::protocol::parse_resp(std::span(wire), RespLimits::after_login());
  auto* complete = std::get_if<ParseComplete>(&again);
  fuzz::check(complete != nullptr, "the wire form of a decoded value does not decode");
  fuzz::check(complete->consumed == wire.size(), "the wire form decodes to a shorter value");
  fuzz::check(nuvrakv::protocol::encode_resp(complete->value) == wire, "the wire form changes on a second trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a control byte there is nothing to choose by, and size - 1 would wrap around.
  if (size == 0) return 0;
  const std::uint8_t control = data[0];
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  const RespLimits tiny{64, 16, 3, 40, 300};
  // The control byte also seeds the read sizes: 7 gives 7 % 3 = 1, so the before_login limits,
  // with cuts seeded by 7.
  const RespLimits limits = control % 3 == 0   ? RespLimits::after_login()
                            : control % 3 == 1 ? RespLimits::before_login()
                                               : tiny;

  const Decoded at_once = decode_at_once(input, limits);
  const Decoded in_reads = decode_in_reads(input, limits, control);
  fuzz::check(at_once.values == in_reads.values, "reads and one-shot parse decode different values");
  fuzz::check(at_once.error == in_reads.error, "reads and one-shot parse end in different errors");
  if (!at_once.error) fuzz::check(at_once.partial == in_reads.partial, "reads and one-shot parse differ on a partial value");
  for (const RespValue& value : at_once.values) check_wire_form(value);

  // The line reader gets the raw input even if decoding failed above; finding no line is accepted.
  if (auto line = nuvrakv::protocol::read_resp_line(input)) {
    fuzz::check(line->second <= input.size(), "a line longer than the input");
  }
  return 0;
}

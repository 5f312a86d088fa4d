#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::protocol {

// How much a single request may hold. Requests of clients that have not
// logged in get the tighter `before_login` bounds, so an anonymous peer
// cannot make the server buffer large values.
struct RespLimits {
  std::size_t max_bulk_length;   // bytes of one bulk payload (and of one line)
  std::size_t max_array_length;  // elements of one array
  std::size_t max_depth;         // arrays nested inside each other
  // Of one whole request: the elements of all its arrays, nested ones
  // included, and its bytes on the wire.
  std::size_t max_elements = SIZE_MAX;
  std::size_t max_request_bytes = SIZE_MAX;

  static constexpr RespLimits after_login() { return {512u << 20, 1u << 20, 8}; }
  static constexpr RespLimits before_login() { return {64u << 10, 1024, 8, 4096, 1u << 20}; }
};

// A request that is not RESP, or breaks a bound. The connection ends without
// a reply; `message` is the text the connection logs.
struct ProtocolError {
  std::string message;
  bool operator==(const ProtocolError&) const = default;
};

// Resumable RESP decoder. It takes bytes as they arrive, consumes every byte
// it is offered up to the end of one complete value (partial lines and bulk
// payloads are kept inside the decoder), and keeps its progress between
// calls, so a value split over many reads is looked at once. Memory grows only
// with bytes actually received, never with a declared length.
// Invariant: after an error the decoder stays failed until `reset`.
class RespDecoder {
 public:
  struct Step {
    std::size_t consumed;           // bytes of the input taken
    std::optional<RespValue> value; // set when a value ended inside them
  };

  // Feeds `input`; stops right after the first value that completes.
  // Bytes after it are not consumed and belong to the next value.
  std::variant<Step, ProtocolError> feed(std::span<const std::uint8_t> input, const RespLimits& limits);
  void reset();

 private:
  struct Frame {
    std::vector<RespValue> elements;
    std::size_t expected;
  };
  enum class Stage { Type, Line, Payload, Trailer, Failed };

  std::optional<ProtocolError> take_line(std::span<const std::uint8_t> input, std::size_t& pos,
                                        const RespLimits& limits, std::optional<RespValue>& done);
  std::optional<ProtocolError> finish_line(const RespLimits& limits, std::optional<RespValue>& done);
  std::optional<ProtocolError> open_array(std::int64_t count, const RespLimits& limits,
                                          std::optional<RespValue>& done);
  void finish_payload(std::optional<RespValue>& done);
  void complete(RespValue value, std::optional<RespValue>& done);

  Stage stage_ = Stage::Type;
  std::uint8_t type_ = 0;
  std::string line_;          // the current line so far, without the type byte
  std::string payload_;       // bulk payload received so far
  std::size_t payload_left_ = 0;
  std::size_t trailer_left_ = 0;
  std::vector<Frame> frames_; // open arrays, outermost first
  std::size_t value_bytes_ = 0;     // of the value being decoded, so far
  std::size_t value_elements_ = 0;  // declared by its arrays so far
  ProtocolError error_;       // set when `stage_` is Failed
};

// Per-connection request reader: owns the input buffer and the decoder.
// The connection reads into `read_area`, reports the count with `commit`,
// then calls `next_request` until it answers nothing (more bytes needed).
// A read may be under way into `read_area` while requests are decoded.
// Once every buffered byte has been decoded the buffer is reused from its
// start; unread bytes are moved to it only when that frees at least as
// much room as they take.
class RequestParser {
 public:
  // Writable space of at least `min_size` bytes after the buffered input.
  std::span<std::uint8_t> read_area(std::size_t min_size = 8192);
  void commit(std::size_t bytes_read);
  // Appends a copy of `bytes` (for callers that read elsewhere).
  void append(std::span<const std::uint8_t> bytes);

  // The next complete request, nothing when more input is needed, or the
  // protocol error that ends the connection. `limits` are the bounds for the
  // session's current login state (see `limits_for` in client_session.h).
  std::variant<std::optional<RespValue>, ProtocolError> next_request(const RespLimits& limits);

  // True while part of a request is buffered or decoded but not complete:
  // end of input now cuts a request short.
  bool has_partial_request() const;
  // Bytes read but not yet handed to the decoder.
  std::size_t unread_bytes() const { return filled_ - read_; }

 private:
  std::vector<std::uint8_t> buffer_;
  std::size_t filled_ = 0;  // bytes of `buffer_` holding input
  std::size_t read_ = 0;    // bytes of that input already decoded
  RespDecoder decoder_;
  bool mid_value_ = false;
};

// Outcome of the one-shot parser over a complete buffer.
struct ParseComplete {
  RespValue value;
  std::size_t consumed;
};
struct ParseIncomplete {};
using ParseOutcome = std::variant<ParseComplete, ParseIncomplete, ProtocolError>;

// Parses one value from the front of `input` without keeping state (tests
// and tools); the bounds are those after login unless given.
ParseOutcome parse_resp(std::span<const std::uint8_t> input,
                        const RespLimits& limits = RespLimits::after_login());
ParseOutcome parse_resp(std::string_view input, const RespLimits& limits = RespLimits::after_login());

// The line after the type byte at input[0], up to the first CR LF, decoded
// with invalid UTF-8 replaced by U+FFFD, and the bytes it occupies with its
// type byte and line end; nothing when no line end is buffered yet.
std::optional<std::pair<std::string, std::size_t>> read_resp_line(std::span<const std::uint8_t> input);

// Wire form of a value. CR and LF inside simple strings and errors are
// written as spaces, so no reply text can split the reply stream.
std::vector<std::uint8_t> encode_resp(const RespValue& value);
void append_resp(const RespValue& value, std::vector<std::uint8_t>& out);

}  // namespace nuvrakv::protocol

/*
 * Turns RESP bytes into values and values back into bytes. Decoding is a state machine: a type
 * byte leads to a line, and a bulk header leads on to a payload and its two trailing bytes. Each
 * finished value goes to the innermost open array, kept on an explicit stack, so nested input
 * needs no recursion. The request reader puts a buffer in front of that machine, tracks what is
 * filled and what is decoded, and takes out one request per call. The encoder walks a value
 * recursively and appends to a single output vector.
 */
#include "src/nuvrakv_server/protocol/resp.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "src/nuvrakv_server/protocol/utf8.h"

namespace nuvrakv::protocol {
namespace {

// Integer, length and count lines are short; a longer one is malformed.
constexpr std::size_t max_number_line = 64;
// An input buffer grown beyond this by a backlog is released once drained.
constexpr std::size_t max_kept_buffer = 1u << 20;
// Elements an array reserves room for when it opens: a command's arguments
// are taken without regrowing, while memory still grows only with bytes
// received, not with a declared count.
constexpr std::size_t reserved_elements = 16;

// A signed 64-bit decimal: one optional sign, then one or more digits.
std::optional<std::int64_t> parse_decimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Checking the digits here also refuses a second sign: `+-1` leaves `-1`, which `from_chars`
  // alone would accept.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // `from_chars` takes a leading minus but not a plus, so only the plus is dropped. Keeping the
  // minus lets the smallest 64-bit value parse without negating an overflowing positive. `front`
  // is valid because `digits`, a part of `text`, is not empty here.
  const std::string_view number = text.front() == '+' ? digits : text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Reached with an error when the digits are fine but the value does not fit, as with
  // 9223372036854775808.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

// Treats the byte as a code point and writes it as UTF-8, so the message stays valid text. For
// 0xE9 the top two bits give 0xC3 and the low six give 0xA9.
std::string type_byte_text(std::uint8_t byte) {
  std::string text = "invalid RESP type byte: ";
  if (byte < 0x80) {
    text += static_cast<char>(byte);
  } else {
    text += static_cast<char>(0xC0 | (byte >> 6));
    text += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return text;
}

bool is_type_byte(std::uint8_t byte) {
  return byte == '+' || byte == '-' || byte == ':' || byte == '$' || byte == '*';
}

}  // namespace

// Assigning a fresh decoder drops open arrays, partial text, counters and the stored error
// together.
void RespDecoder::reset() { *this = RespDecoder(); }

std::variant<RespDecoder::Step, ProtocolError> RespDecoder::feed(std::span<const std::uint8_t> input,
                                                                const RespLimits& limits) {
  std::size_t pos = 0;
  std::optional<RespValue> done;
  // Stores the error as well as returning it, so later calls can repeat it without looking at
  // their input.
  auto fail = [&](ProtocolError error) -> std::variant<Step, ProtocolError> {
    stage_ = Stage::Failed;
    error_ = error;
    return error;
  };
  // One byte past the request bound is looked at, and refused, however the
  // input was cut into reads.
  const std::size_t allowed = limits.max_request_bytes - std::min(value_bytes_, limits.max_request_bytes);
  if (input.size() > allowed) input = input.first(allowed + 1);
  while (pos < input.size() && !done) {
    switch (stage_) {
      case Stage::Failed:
        return error_;
      case Stage::Type:
        type_ = input[pos++];
        if (!is_type_byte(type_)) return fail({type_byte_text(type_)});
        // Finishing a line leaves its text in place, so it must be emptied before the next one
        // starts.
        line_.clear();
        stage_ = Stage::Line;
        break;
      case Stage::Line:
        if (auto error = take_line(input, pos, limits, done)) return fail(std::move(*error));
        break;
      case Stage::Payload: {
        const std::size_t take = std::min(payload_left_, input.size() - pos);
        payload_.append(reinterpret_cast<const char*>(input.data() + pos), take);
        pos += take;
        payload_left_ -= take;
        // This stage is entered only with bytes left to take; an empty bulk goes straight to the
        // trailer.
        if (payload_left_ == 0) stage_ = Stage::Trailer;
        break;
      }
      case Stage::Trailer: {
        // The two bytes after a payload are skipped, not compared with CR LF.
        const std::size_t take = std::min(trailer_left_, input.size() - pos);
        pos += take;
        trailer_left_ -= take;
        // The value is handed over only now, so a bulk cut before its last trailing byte stays
        // incomplete.
        if (trailer_left_ == 0) finish_payload(done);
        break;
      }
    }
  }
  // Catches a call with empty input on a failed decoder, for which the loop never runs.
  if (stage_ == Stage::Failed) return error_;
  value_bytes_ += pos;
  // Checked even when a value has completed: one whose last byte lies past the bound is refused
  // and dropped.
  if (value_bytes_ > limits.max_request_bytes) return fail({"request too large"});
  // The loop stops at the end of a value, so the next one in a pipeline starts its own byte and
  // element counts.
  if (done) value_bytes_ = value_elements_ = 0;
  return Step{pos, std::move(done)};
}

// Appends input up to the line end; a line ends at the first CR LF (a lone
// CR or LF is part of the line). Finishes the line when its end is found.
std::optional<ProtocolError> RespDecoder::take_line(std::span<const std::uint8_t> input, std::size_t& pos,
                                                    const RespLimits& limits, std::optional<RespValue>& done) {
  const bool number = type_ != '+' && type_ != '-';
  // The line of a simple string or error carries the content itself, so it gets the bulk bound
  // instead of the short one for numbers.
  const std::size_t bound = number ? max_number_line : limits.max_bulk_length;
  while (pos < input.size()) {
    const auto* start = input.data() + pos;
    const auto* lf = static_cast<const std::uint8_t*>(std::memchr(start, '\n', input.size() - pos));
    const std::size_t chunk = lf ? static_cast<std::size_t>(lf - start) : input.size() - pos;
    line_.append(reinterpret_cast<const char*>(start), chunk);
    pos += chunk;
    // Looks at the collected line rather than at this input, because the CR may have come with an
    // earlier read, as in `+OK\r` followed by `\n`.
    const bool ends = lf && !line_.empty() && line_.back() == '\r';
    if (ends) line_.pop_back();
    // A CR that ends this read may begin the line end: it counts only when no LF follows it, so a
    // line at the bound is taken however the reads split it.
    const std::size_t held_cr = !lf && !line_.empty() && line_.back() == '\r' ? 1 : 0;
    if (line_.size() - held_cr > bound) {
      switch (type_) {
        case ':': return ProtocolError{"invalid integer"};
        case '$': return ProtocolError{"invalid bulk string length"};
        case '*': return ProtocolError{"invalid array length"};
        default: return ProtocolError{"line too long"};
      }
    }
    // All input has been taken into `line_`; the stage stays at Line, and the next call goes on
    // from here.
    if (!lf) return std::nullopt;
    ++pos;
    if (ends) return finish_line(limits, done);
    // An LF without a CR before it is content. The copy above stopped short of it, so it is put
    // back before the search goes on.
    line_.push_back('\n');
  }
  return std::nullopt;
}

// Simple strings, errors and integers are complete with their line. A bulk or array header mostly
// just sets up the next stage, unless it stands for a null or an empty array.
std::optional<ProtocolError> RespDecoder::finish_line(const RespLimits& limits, std::optional<RespValue>& done) {
  switch (type_) {
    case '+':
      complete(SimpleString{utf8_lossy(line_)}, done);
      return std::nullopt;
    case '-':
      complete(Error{utf8_lossy(line_)}, done);
      return std::nullopt;
    case ':': {
      const auto value = parse_decimal(line_);
      if (!value) return ProtocolError{"invalid integer"};
      complete(Integer{*value}, done);
      return std::nullopt;
    }
    case '$': {
      const auto length = parse_decimal(line_);
      // The sign is tested before the cast, since -1 as unsigned would exceed the bound, though it
      // is the valid length of a null bulk.
      if (!length || *length < -1 || (*length > 0 && static_cast<std::uint64_t>(*length) > limits.max_bulk_length)) {
        return ProtocolError{"invalid bulk string length"};
      }
      if (*length == -1) {
        complete(BulkString{}, done);
        return std::nullopt;
      }
      payload_.clear();
      payload_left_ = static_cast<std::size_t>(*length);
      trailer_left_ = 2;
      stage_ = payload_left_ > 0 ? Stage::Payload : Stage::Trailer;
      return std::nullopt;
    }
    // Only `*` gets here, because the Type stage lets through no other byte than the five handled
    // in this switch.
    default: {
      const auto count = parse_decimal(line_);
      if (!count || *count < -1 || (*count > 0 && static_cast<std::uint64_t>(*count) > limits.max_array_length)) {
        return ProtocolError{"invalid array length"};
      }
      return open_array(*count, limits, done);
    }
  }
}

std::optional<ProtocolError> RespDecoder::open_array(std::int64_t count, const RespLimits& limits,
                                                     std::optional<RespValue>& done) {
  // A null array returns before the checks, so it uses neither depth nor elements of its own.
  if (count == -1) {
    complete(Array{}, done);
    return std::nullopt;
  }
  if (frames_.size() + 1 > limits.max_depth) return ProtocolError{"array nesting too deep"};
  // Adds the declared count before the elements arrive, so a request is refused at the header that
  // breaks the bound. Nested arrays add to the same total: an outer 1024 with three inner arrays
  // of 1024 makes 4096.
  value_elements_ += static_cast<std::size_t>(count);
  if (value_elements_ > limits.max_elements) return ProtocolError{"too many elements in one request"};
  // An empty array is completed here because a frame closes only after an element is pushed; one
  // expecting none would swallow the next value.
  if (count == 0) {
    complete(Array{std::vector<RespValue>{}}, done);
    return std::nullopt;
  }
  Frame& frame = frames_.emplace_back(Frame{{}, static_cast<std::size_t>(count)});
  frame.elements.reserve(std::min(frame.expected, reserved_elements));
  stage_ = Stage::Type;
  return std::nullopt;
}

void RespDecoder::finish_payload(std::optional<RespValue>& done) {
  // Moving avoids a copy of a large payload. A moved-from string has unspecified content, hence
  // the `clear` that follows.
  std::string payload = std::move(payload_);
  payload_.clear();
  // The content decides the type: the same `$` header gives text for valid UTF-8 and raw bytes
  // otherwise.
  if (is_valid_utf8(payload)) {
    complete(BulkString{std::move(payload)}, done);
  } else {
    complete(BulkBytes{std::vector<std::uint8_t>(payload.begin(), payload.end())}, done);
  }
}

// Hands a finished value to its enclosing array, closing every array it fills.
void RespDecoder::complete(RespValue value, std::optional<RespValue>& done) {
  // Right in both outcomes, since a type byte comes next whether an array wants another element or
  // a new request begins.
  stage_ = Stage::Type;
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    top.elements.push_back(std::move(value));
    // Leaves `done` unset, so the loop in `feed` goes on with the next element.
    if (top.elements.size() < top.expected) return;
    // The elements are moved out before their frame is popped. For `*1 *1 +x` the string fills the
    // inner array, which in the next round fills the outer one and becomes the result.
    value = Array{std::move(top.elements)};
    frames_.pop_back();
  }
  done = std::move(value);
}

// A call may move or reallocate the buffered bytes, so a span from an earlier call must not be
// used after it.
std::span<std::uint8_t> RequestParser::read_area(std::size_t min_size) {
  if (read_ == filled_) {
    read_ = filled_ = 0;
    if (buffer_.size() > max_kept_buffer) buffer_ = {};
  } else if (buffer_.size() - filled_ < min_size && read_ >= filled_ - read_) {
    // Unread bytes move only into at least as much room, so a long backlog
    // is not copied again on every read.
    std::memmove(buffer_.data(), buffer_.data() + read_, filled_ - read_);
    filled_ -= read_;
    read_ = 0;
  }
  if (buffer_.size() < filled_ + min_size) buffer_.resize(filled_ + min_size);
  // Returns all the space left, which can be more than was asked for.
  return {buffer_.data() + filled_, buffer_.size() - filled_};
}

// The clamp keeps `filled_` within the buffer even if a larger count is reported.
void RequestParser::commit(std::size_t bytes_read) { filled_ += std::min(bytes_read, buffer_.size() - filled_); }

void RequestParser::append(std::span<const std::uint8_t> bytes) {
  auto area = read_area(bytes.size());
  std::copy(bytes.begin(), bytes.end(), area.begin());
  commit(bytes.size());
}

std::variant<std::optional<RespValue>, ProtocolError> RequestParser::next_request(const RespLimits& limits) {
  if (read_ == filled_) return std::optional<RespValue>{};
  auto outcome = decoder_.feed(std::span(buffer_.data() + read_, filled_ - read_), limits);
  // `read_` is not advanced on an error, so the refused bytes stay unread and each later call
  // meets the failed decoder again.
  if (auto* error = std::get_if<ProtocolError>(&outcome)) return std::move(*error);
  auto& step = std::get<RespDecoder::Step>(outcome);
  // Decoding moves only this offset and leaves the buffer's storage alone, so a span handed out
  // for a read under way stays valid.
  read_ += step.consumed;
  // The decoder was given at least one byte, so no value means it stopped inside one.
  mid_value_ = !step.value.has_value();
  return std::move(step.value);
}

// Covers both places a cut request can be: bytes already inside the decoder and bytes it has not
// been given yet.
bool RequestParser::has_partial_request() const { return mid_value_ || read_ < filled_; }

ParseOutcome parse_resp(std::span<const std::uint8_t> input, const RespLimits& limits) {
  RespDecoder decoder;
  auto outcome = decoder.feed(input, limits);
  if (auto* error = std::get_if<ProtocolError>(&outcome)) return std::move(*error);
  auto& step = std::get<RespDecoder::Step>(outcome);
  // Empty input ends here too, as an incomplete value rather than an error.
  if (!step.value) return ParseIncomplete{};
  return ParseComplete{std::move(*step.value), step.consumed};
}

ParseOutcome parse_resp(std::string_view input, const RespLimits& limits) {
  return parse_resp(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), limits);
}

std::optional<std::pair<std::string, std::size_t>> read_resp_line(std::span<const std::uint8_t> input) {
  // Starts after the type byte, which is not checked. For `+a\rb\nc\r\nrest` the CR LF is found at
  // index 6, giving 5 bytes of text and 8 occupied.
  for (std::size_t i = 1; i + 1 < input.size(); ++i) {
    if (input[i] == '\r' && input[i + 1] == '\n') {
      const std::string_view line(reinterpret_cast<const char*>(input.data() + 1), i - 1);
      return std::pair{utf8_lossy(line), i + 2};
    }
  }
  return std::nullopt;
}

namespace {

void append_text(std::vector<std::uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

void append_number(std::vector<std::uint8_t>& out, std::int64_t n) {
  // The longest 64-bit decimal, with its minus sign, has 20 characters, so the conversion cannot
  // run out of room.
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.insert(out.end(), digits, end);
}

void append_line_text(std::vector<std::uint8_t>& out, char prefix, std::string_view text) {
  out.push_back(static_cast<std::uint8_t>(prefix));
  // `out` may already hold earlier replies with their own line ends; replacing from here on leaves
  // those untouched.
  const std::size_t start = out.size();
  append_text(out, text);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(),
                  [](std::uint8_t b) { return b == '\r' || b == '\n'; }, ' ');
  append_text(out, "\r\n");
}

template <typename Payload>
void append_bulk(std::vector<std::uint8_t>& out, const std::optional<Payload>& payload) {
  // A missing payload and an empty one differ on the wire: `$-1` against `$0` with an empty body.
  if (!payload) return append_text(out, "$-1\r\n");
  out.push_back('$');
  append_number(out, static_cast<std::int64_t>(payload->size()));
  append_text(out, "\r\n");
  // The bytes go out unchanged, CR and LF included, since the length before them tells a reader
  // where they end.
  out.insert(out.end(), payload->begin(), payload->end());
  append_text(out, "\r\n");
}

}  // namespace

void append_resp(const RespValue& value, std::vector<std::uint8_t>& out) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SimpleString>) {
          append_line_text(out, '+', v.text);
        } else if constexpr (std::is_same_v<T, Error>) {
          append_line_text(out, '-', v.text);
        } else if constexpr (std::is_same_v<T, Integer>) {
          out.push_back(':');
          append_number(out, v.value);
          append_text(out, "\r\n");
        } else if constexpr (std::is_same_v<T, BulkString>) {
          append_bulk(out, v.text);
        } else if constexpr (std::is_same_v<T, BulkBytes>) {
          append_bulk(out, v.bytes);
        } else {
          if (!v.elements) return append_text(out, "*-1\r\n");
          out.push_back('*');
          append_number(out, static_cast<std::int64_t>(v.elements->size()));
          append_text(out, "\r\n");
          // Each element appends to the same vector, so nesting needs no temporary buffers.
          for (const auto& element : *v.elements) append_resp(element, out);
        }
      },
      value.variant());
}

std::vector<std::uint8_t> encode_resp(const RespValue& value) {
  std::vector<std::uint8_t> out;
  append_resp(value, out);
  return out;
}

}  // namespace nuvrakv::protocol

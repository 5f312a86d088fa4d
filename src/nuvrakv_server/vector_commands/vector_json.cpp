#include "src/nuvrakv_server/vector_commands/vector_json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/try.h"

namespace nuvrakv {
namespace {

template <class T>
using Read = std::expected<T, std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A number as written in the text, checked against the JSON grammar.
struct NumberToken {
  std::string_view text;
  bool integral;  // no fraction, no exponent
};

// A cursor over one JSON text that reads the few shapes the vector commands
// take and words its refusals as one reader would, with their position.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next byte after white space; none at the end of the text.
  std::optional<char> peek() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
    if (pos_ == text_.size()) return std::nullopt;
    return text_[pos_];
  }
  void advance() { ++pos_; }

  // A refusal at the next byte (counted as read), or at the end of the text.
  std::unexpected<std::string> fail(std::string_view message) const {
    return std::unexpected(fmt::format("{} at {}", message, position(std::min(pos_ + 1, text_.size()))));
  }

  // Reads "[" where an array must begin; `expected` names what stands there
  // in the refusal of any other value.
  Read<void> open_array(std::string_view expected) {
    if (peek() == '[') {
      advance();
      return {};
    }
    return not_the_expected_value(expected);
  }

  // After "[" or after an element: true when an element follows (its comma
  // read), false when "]" closed the array.
  Read<bool> more_elements(bool first) {
    auto next = peek();
    if (!next) return fail("EOF while parsing a list");
    if (*next == ']') {
      advance();
      return false;
    }
    if (first) return true;
    if (*next != ',') return fail("expected `,` or `]`");
    advance();
    if (peek() == ']') return fail("trailing comma");
    return true;
  }

  Read<float> read_float() {
    if (!starts_number()) return not_the_expected_value("f32");
    ASSIGN_OR_RETURN(NumberToken token, read_number());
    return to_float(token);
  }

  Read<std::uint32_t> read_item_id() {
    if (!starts_number()) return not_the_expected_value("u32");
    ASSIGN_OR_RETURN(NumberToken token, read_number());
    if (!token.integral) return fail(fmt::format("invalid type: floating point `{}`, expected u32", token.text));
    std::uint32_t id = 0;
    auto [end, ec] = std::from_chars(token.text.data(), token.text.data() + token.text.size(), id);
    if (ec != std::errc{} || end != token.text.data() + token.text.size()) {
      return fail(fmt::format("invalid value: integer `{}`, expected u32", token.text));
    }
    return id;
  }

  // A vector: "[" numbers "]".
  Read<std::vector<float>> read_vector() {
    RETURN_IF_ERROR(open_array("a sequence"));
    std::vector<float> vector;
    for (bool first = true;; first = false) {
      ASSIGN_OR_RETURN(bool more, more_elements(first));
      if (!more) return vector;
      ASSIGN_OR_RETURN(float value, read_float());
      vector.push_back(value);
    }
  }

  // One item of VECTOR.ADDMULTI: "[" id "," vector "]".
  Read<lorpex::Item> read_item() {
    RETURN_IF_ERROR(open_array("a tuple of size 2"));
    lorpex::Item item;
    ASSIGN_OR_RETURN(bool has_id, more_elements(true));
    if (!has_id) return fail("invalid length 0, expected a tuple of size 2");
    ASSIGN_OR_RETURN(item.id, read_item_id());
    ASSIGN_OR_RETURN(bool has_vector, more_elements(false));
    if (!has_vector) return fail("invalid length 1, expected a tuple of size 2");
    ASSIGN_OR_RETURN(item.vector, read_vector());
    auto next = peek();
    if (!next) return fail("EOF while parsing a list");
    if (*next == ',') {
      advance();
      return peek() == ']' ? fail("trailing comma") : fail("trailing characters");
    }
    if (*next != ']') return fail("expected `,` or `]`");
    advance();
    return item;
  }

  // Nothing but white space may follow the value.
  Read<void> finish() {
    if (peek()) return fail("trailing characters");
    return {};
  }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  // "line L column C" after `consumed` bytes of the text were read.
  std::string position(std::size_t consumed) const {
    const std::string_view read = text_.substr(0, consumed);
    const auto line = 1 + std::ranges::count(read, '\n');
    const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
    return fmt::format("line {} column {}", line, consumed - line_start);
  }

  bool starts_number() {
    auto next = peek();
    return next && (is_digit(*next) || *next == '-');
  }

  // The refusal of the value at the cursor, which is not of the expected kind.
  std::unexpected<std::string> not_the_expected_value(std::string_view expected) {
    auto next = peek();
    if (!next) return fail("EOF while parsing a value");
    std::string kind;
    switch (*next) {
      case '"': kind = "string"; break;
      case '{': kind = "map"; break;
      case '[': kind = "sequence"; break;
      case 't':
      case 'f': kind = "boolean"; break;
      case 'n': kind = "null"; break;
      default:
        if (!starts_number()) return fail("expected value");
        auto token = read_number();
        if (!token) return std::unexpected(std::move(token).error());
        kind = fmt::format("{} `{}`", token->integral ? "integer" : "floating point", token->text);
    }
    return fail(fmt::format("invalid type: {}, expected {}", kind, expected));
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Read<NumberToken> read_number() {
    const std::size_t start = pos_;
    auto digits = [&] {
      const std::size_t first = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      return pos_ > first;
    };
    if (text_[pos_] == '-') ++pos_;
    const bool leading_zero = pos_ < text_.size() && text_[pos_] == '0';
    if (!digits()) return fail("invalid number");
    if (leading_zero && pos_ - start > 1 + (text_[start] == '-')) return fail("invalid number");
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      integral = false;
      if (!digits()) return fail("invalid number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      integral = false;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number");
    }
    return NumberToken{text_.substr(start, pos_ - start), integral};
  }

  // The nearest float: an integer directly, any other number by way of the
  // nearest double; one that a double cannot hold is refused, one too small
  // for it is zero.
  Read<float> to_float(const NumberToken& token) const {
    const char* first = token.text.data();
    const char* last = first + token.text.size();
    const bool negative = token.text.front() == '-';
    if (token.integral) {
      std::uint64_t magnitude = 0;
      auto [end, ec] = std::from_chars(first + negative, last, magnitude);
      if (ec == std::errc{} && end == last) {
        const float value = static_cast<float>(magnitude);
        return negative ? -value : value;
      }
    }
    double value = 0.0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec == std::errc::result_out_of_range) {
      if (overflows(token.text)) return fail_after_number("number out of range");
      return negative ? -0.0f : 0.0f;
    }
    return static_cast<float>(value);
  }

  // Whether a number that no double holds is too large (rather than too
  // small): its decimal exponent, counted from its first significant digit.
  static bool overflows(std::string_view text) {
    if (text.front() == '-') text.remove_prefix(1);
    const std::size_t exp_at = text.find_first_of("eE");
    const std::string_view mantissa = text.substr(0, exp_at);
    std::int64_t exponent = 0;
    if (exp_at != std::string_view::npos) {
      std::string_view digits = text.substr(exp_at + 1);
      const bool negative = digits.front() == '-';
      if (digits.front() == '+' || negative) digits.remove_prefix(1);
      for (char c : digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
      if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t first_significant = mantissa.find_first_of("123456789");
    if (first_significant == std::string_view::npos) return false;  // zero
    const auto shift = first_significant < point ? static_cast<std::int64_t>(point - first_significant)
                                                 : -static_cast<std::int64_t>(first_significant - point - 1);
    return exponent + shift > 0;
  }

  std::unexpected<std::string> fail_after_number(std::string_view message) const {
    return std::unexpected(fmt::format("{} at {}", message, position(pos_)));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::expected<std::vector<float>, std::string> parse_vector_json(std::string_view text) {
  JsonReader reader(text);
  ASSIGN_OR_RETURN(std::vector<float> vector, reader.read_vector());
  RETURN_IF_ERROR(reader.finish());
  return vector;
}

std::expected<std::vector<lorpex::Item>, std::string> parse_items_json(std::string_view text) {
  JsonReader reader(text);
  RETURN_IF_ERROR(reader.open_array("a sequence"));
  std::vector<lorpex::Item> items;
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(bool more, reader.more_elements(first));
    if (!more) break;
    ASSIGN_OR_RETURN(lorpex::Item item, reader.read_item());
    items.push_back(std::move(item));
  }
  RETURN_IF_ERROR(reader.finish());
  return items;
}

}  // namespace nuvrakv

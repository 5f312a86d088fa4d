/*
 * Turns 32-bit floats into text for vector replies, in two styles that share one digit extractor.
 * The extractor splits a finite value into sign, digits and decimal exponent, and each formatter
 * then places the point itself. Values that are not finite must be handled before the extractor is
 * called, as their text has no exponent to split off.
 */
#include "src/nuvrakv_server/vector_commands/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace nuvrakv {
namespace {

// A finite float's shortest round-trip digits, without leading or trailing
// zeros, and its decimal exponent: the value is d.ddd... x 10^exponent.
struct ShortestDigits {
  // Kept apart from the digits so that -0.0 keeps its sign.
  bool negative = false;
  std::string digits;  // "0" for zero
  int exponent = 0;
};

// For example, 12.5 is written as "1.25e+01" and gives digits "125" with exponent 1.
ShortestDigits shortest_digits(float value) {
  // Ample room: the longest forms, such as "-3.4028235e+38", take about half of it.
  char buffer[32];
  // Scientific form of the shortest round trip: "-d.ddde+XX".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  ShortestDigits out;
  // Read from the text because -0.0 < 0 is false.
  out.negative = text.front() == '-';
  if (out.negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  // `atoi` takes the sign and the padding zero: "-07" gives -7.
  out.exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

void append_component(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const ShortestDigits d = shortest_digits(value);
  if (d.negative) out.push_back('-');
  if (value == 0.0f) {
    out += "0.0";
    return;
  }
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e < -6 || e > 12) {
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    // The exponent is written without padding, so 1e-7 does not become "1e-07".
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(e));
  } else if (e < 0) {
    out += "0.";
    // 0.001 has exponent -3: two zeros, then "1".
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (n <= e + 1) {
    // 100 has the digit "1" and exponent 2: two zeros are added, then ".0".
    out += d.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    out += ".0";
  } else {
    // 12.5 has digits "125" and exponent 1, so the point follows the second digit.
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1));
  }
}

}  // namespace

std::string format_vector_json(std::span<const float> vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_component(out, vector[i]);
  }
  out.push_back(']');
  return out;
}

std::string distance_text(float distance) {
  if (std::isnan(distance)) return "NaN";
  if (std::isinf(distance)) return distance < 0 ? "-inf" : "inf";
  const ShortestDigits d = shortest_digits(distance);
  std::string out = d.negative ? "-" : "";
  if (distance == 0.0f) return out + "0";
  // With the value 0.d1...dn x 10^point:
  const int n = static_cast<int>(d.digits.size());
  // The count of digits before the point: 2 for 12.5, 0 for 0.5, -6 for 1e-7.
  const int point = d.exponent + 1;
  if (point <= 0) {
    out += "0.";
    // For 1e-7 this adds six zeros before the "1"; for 0.5 it adds none.
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else if (point < n) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else {
    out += d.digits;
    // 1e20 has point 21 and one digit, so twenty zeros follow.
    out.append(static_cast<std::size_t>(point - n), '0');
  }
  return out;
}

}  // namespace nuvrakv

#pragma once

#include <span>
#include <string>

namespace nuvrakv {

// The texts in which the vector commands show 32-bit floats, both from the
// shortest digits that read back as the same float.

// VECTOR.GET's "[c1,c2,...]": each component plain ("1.0", "12.5", "0.001")
// while its decimal exponent is from -6 to 12, else in exponent form ("1e+13",
// "1.5e-7"); NaN and infinities are "null".
std::string format_vector_json(std::span<const float> vector);

// A search result's distance, always positional: "1", "0.5", "0.0000001", a
// 1 and twenty zeros for 1e20; "NaN", "inf", "-inf".
std::string distance_text(float distance);

}  // namespace nuvrakv

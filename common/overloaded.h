#pragma once

namespace common {

// A visitor made of lambdas: std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v).
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace common

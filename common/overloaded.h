// Overloaded: one visitor out of several lambdas, for std::visit.
//
//   std::visit(Overloaded{[](const A& a) { ... }, [](const B& b) { ... }}, v);
#pragma once

namespace zudizid::common {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace zudizid::common

// A visitor built from lambdas: std::visit(Overloaded{[](A&) {...}, [](B&) {...}}, v).
#pragma once

namespace qk_runtime {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace qk_runtime

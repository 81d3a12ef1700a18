// One visitor made of lambdas, one per alternative of a variant:
//   std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, value);
// With no lambda taking `auto`, an alternative added later fails to compile
// wherever it is not handled, instead of passing unseen.
#pragma once

namespace tovik::wire {

template <typename... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// clang 14 deduces no aggregate's template arguments by itself.
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tovik::wire

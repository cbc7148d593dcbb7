#pragma once
// One visitor from several lambdas, for std::visit over a forge client.

namespace quaverlin::forge {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace quaverlin::forge

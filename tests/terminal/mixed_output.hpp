#pragma once
// Output that makes a terminal's readers take turns.

#include <string>

namespace quaverlin::terminal::testing {

// Small pieces of output (lines printed one by one) between bursts (`yes`),
// and what a raw terminal shows for them.
struct MixedOutput {
  static constexpr int kLines = 4500;
  static constexpr int kBurstEvery = 3;
  static constexpr int kBurstLines = 1000;

  static std::string script() {
    return "i=0; while [ $i -lt " + std::to_string(kLines) +
           " ]; do printf 'k%d\\n' $i; if [ $((i % " + std::to_string(kBurstEvery) +
           ")) -eq 0 ]; then yes \"burst $i\" | head -n " + std::to_string(kBurstLines) + "; fi; i=$((i+1)); done";
  }
  static std::string expected() {
    std::string out;
    for (int i = 0; i < kLines; ++i) {
      out += "k" + std::to_string(i) + "\n";
      if (i % kBurstEvery != 0) continue;
      const std::string line = "burst " + std::to_string(i) + "\n";
      for (int n = 0; n < kBurstLines; ++n) out += line;
    }
    return out;
  }
};

}  // namespace quaverlin::terminal::testing

#pragma once
// Sets or removes environment variables for the life of the object and puts
// the earlier values back afterwards. Not thread-safe: use it before the code
// under test starts threads.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quaverlin::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::string_view name, std::optional<std::string_view> value) { set(name, value); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  // nullopt removes the variable.
  void set(std::string_view name, std::optional<std::string_view> value);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved_;
};

}  // namespace quaverlin::testing

#include "support/scoped_env.hpp"

#include <cstdlib>
#include <ranges>

namespace quaverlin::testing {

void ScopedEnv::set(std::string_view name, std::optional<std::string_view> value) {
  std::string key(name);
  const char* old = std::getenv(key.c_str());
  saved_.push_back({key, old ? std::optional<std::string>(old) : std::nullopt});
  if (value) {
    ::setenv(key.c_str(), std::string(*value).c_str(), 1);
  } else {
    ::unsetenv(key.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  // In reverse, so a variable set twice ends with its first saved value.
  for (const auto& saved : std::views::reverse(saved_)) {
    if (saved.value) {
      ::setenv(saved.name.c_str(), saved.value->c_str(), 1);
    } else {
      ::unsetenv(saved.name.c_str());
    }
  }
}

}  // namespace quaverlin::testing

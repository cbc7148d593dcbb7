#pragma once
// Letter case of ASCII text (host names, scheme names, environment
// variables, header names): A–Z and a–z only, whatever the locale; every
// other byte, UTF-8 ones included, stays as it is.

#include <string>
#include <string_view>

namespace quaverlin::text {

std::string ascii_lowercase(std::string_view text);
std::string ascii_uppercase(std::string_view text);

}  // namespace quaverlin::text

#pragma once
// POSIX shell single-quoting: the text as one word for sh, whatever it holds
// (a single quote becomes '\''). For the few places that must write a shell
// line (a generated script, git's quoted configuration parameters).

#include <string>
#include <string_view>

namespace quaverlin::text {

[[nodiscard]] std::string shell_quote(std::string_view text);

}  // namespace quaverlin::text

#pragma once
// A host name in the ASCII form the name service and a request's Host header
// carry: an international name ("bücher.example") as its "xn--" labels, by
// the UTS #46 rules browsers use, whatever the process's locale.

#include <optional>
#include <string>
#include <string_view>

namespace quaverlin::text {

// The ASCII form of `host` (UTF-8); an ASCII name as it is. Nothing when the
// name cannot be converted (invalid UTF-8, a label the rules refuse).
[[nodiscard]] std::optional<std::string> host_in_ascii(std::string_view host);

}  // namespace quaverlin::text

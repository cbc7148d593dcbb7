#pragma once
// Where a Taiga account's server is: accounts store a host name (with a
// port where the server has one), or a whole address for a server reached
// over plain HTTP or below a path.

#include <string>
#include <string_view>

namespace quaverlin::forge {

// "https://<host>" for a host name; a whole address ("https://…" or
// "http://…") as given, without trailing slashes. A host whose name merely
// begins with "http" (httpdesk.example.com) is a host name.
[[nodiscard]] std::string taiga_site(std::string_view hostname);

// The site's API root: taiga_site + "/api/v1".
[[nodiscard]] std::string taiga_api_root(std::string_view hostname);

}  // namespace quaverlin::forge

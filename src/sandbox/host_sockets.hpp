#pragma once
// The Unix sockets bound by path in this host's network namespace, as the
// kernel lists them. With the user's allowed sockets a sandbox may create
// Unix sockets, and then every other listed socket it could see is covered
// inside it, so that only the allowed ones answer.

#include <filesystem>
#include <string_view>
#include <vector>

namespace quaverlin::sandbox {

// The paths of a /proc/net/unix listing (abstract and unnamed sockets have
// none), each once, in listing order.
std::vector<std::filesystem::path> bound_socket_paths(std::string_view listing);

// The same from this process's /proc/net/unix; empty when it cannot be read.
std::vector<std::filesystem::path> host_bound_socket_paths();

}  // namespace quaverlin::sandbox

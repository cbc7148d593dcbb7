#pragma once
// Making this program the handler of "quaverlin://" links: a desktop entry
// for it (with MimeType x-scheme-handler/quaverlin) and its icon in the
// user's data folder, and, through xdg-mime, the default for the scheme.

#include <filesystem>
#include <string>

#include "error/app_error.hpp"

namespace quaverlin::shell {

inline constexpr std::string_view kDesktopEntryName = "com.quaverlin.desktop.desktop";

// The desktop entry that starts `program` with the link as its argument.
std::string desktop_entry(const std::filesystem::path& program);

// Writes the entry and the icon under `data_home` (the XDG data folder) when
// they differ, then asks xdg-mime, when installed, to make the entry the
// scheme's default, whenever the entry changed or xdg-mime names another
// handler (or none). Never follows a shell: the program is an argument vector.
Result<void> register_deep_link_scheme(const std::filesystem::path& data_home, const std::filesystem::path& program);

}  // namespace quaverlin::shell

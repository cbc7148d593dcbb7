/*
 * Builds a desktop entry and an icon, writes each to the data folder when the bytes there differ,
 * and then has xdg-mime make the entry the scheme's default. The files come first because xdg-mime
 * is given the entry's file name alone, not its path. The first step that fails ends the
 * registration with its error, while a system without xdg-mime still counts as success.
 */
#include "shell/scheme_registration.hpp"

#include <fstream>
#include <sstream>

#include "files/atomic_write.hpp"
#include "platform/executables.hpp"
#include "platform/process.hpp"
#include "platform/program_path.hpp"
#include "shell/app_context.hpp"
#include "shell/icon_image.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::shell {
namespace {

// An Exec argument, quoted as desktop entries require.
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    // The text is unescaped twice, first as a desktop entry string and then as a quoted argument,
    // so a$b is written a\\$b, read as a\$b and ends as a$b.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    // A single percent sign would begin a field code like the %u that desktop_entry appends, so
    // 50% is written 50%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A file that cannot be opened reads as empty text, so it counts as different from contents that
// are not empty.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Result<void> write_if_changed(const std::filesystem::path& path, std::string_view contents) {
  if (read_text(path) == contents) return {};
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  return files::write_file_atomic(path, contents);
}

// Whether xdg-mime already names the entry as the scheme's handler.
bool is_scheme_default(const std::string& scheme) {
  // The printed name ends in a line break, hence the trimming. A query that fails to run or exits
  // with an error counts as "not the default", so the caller sets it again.
  auto asked = platform::run_process(
      {.program = "xdg-mime", .args = {"query", "default", scheme}, .timeout = std::chrono::seconds(10)});
  return asked && asked->exit_code == 0 && text::trim_white_space(asked->stdout_text) == kDesktopEntryName;
}

}  // namespace

std::string desktop_entry(const std::filesystem::path& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + std::string(kProductName) + "\n"
         "Comment=" + std::string(kPackageDescription) + "\n"
         "Exec=" + exec_argument(program.string()) + " %u\n"
         "Icon=" + std::string(kIdentifier) + "\n"
         "Terminal=false\n"
         "Categories=Development;\n"
         "MimeType=x-scheme-handler/" + std::string(kDeepLinkScheme) + ";\n"
         "StartupWMClass=" + std::string(kIdentifier) + "\n";
}

Result<void> register_deep_link_scheme(const std::filesystem::path& data_home, const std::filesystem::path& program) {
  // The kernel's name for a program file already replaced starts nothing.
  if (program.native().ends_with(platform::kReplacedProgramSuffix)) {
    return std::unexpected(
        AppError::invalid_operation("Not a program to start quaverlin:// links with: " + program.string()));
  }
  const std::string entry = desktop_entry(program);
  const auto entry_path = data_home / "applications" / kDesktopEntryName;
  // Taken before the write, after which the two would be equal and the change could no longer be
  // seen.
  const bool changed = read_text(entry_path) != entry;
  if (auto written = write_if_changed(entry_path, entry); !written) return written;
  auto icon = encode_png(application_icon());
  if (!icon) return std::unexpected(icon.error());
  const auto icon_path = data_home / "icons" / "hicolor" / "32x32" / "apps" / (std::string(kIdentifier) + ".png");
  if (auto written = write_if_changed(icon_path, std::string_view(reinterpret_cast<const char*>(icon->data()), icon->size()));
      !written) {
    return written;
  }
  if (!platform::find_executable("xdg-mime")) return {};
  const std::string scheme = "x-scheme-handler/" + std::string(kDeepLinkScheme);
  // Asked at every start: an earlier start may have found no xdg-mime, or
  // seen it fail, after the entry was already written.
  if (!changed && is_scheme_default(scheme)) return {};
  auto ran = platform::run_process({.program = "xdg-mime",
                                    .args = {"default", std::string(kDesktopEntryName), scheme},
                                    .timeout = std::chrono::seconds(10)});
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0) {
    return std::unexpected(AppError::io("xdg-mime could not make Quaverlin the handler of quaverlin:// links"));
  }
  return {};
}

}  // namespace quaverlin::shell

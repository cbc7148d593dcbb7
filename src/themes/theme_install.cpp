#include "themes/theme_install.hpp"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <zip.h>

#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/comments.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "records/record.hpp"
#include "settings/appearance.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "text/unicode_chars.hpp"
#include "themes/theme_json.hpp"

namespace quaverlin::themes {

namespace fs = std::filesystem;
using config_records::InstalledThemeInfo;
using config_records::ThemeContribution;

namespace {

auto log() { return logging::logger("quaverlin_lib::domain::themes"); }

struct Archive {
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip{nullptr, zip_discard};
  std::size_t extracted = 0;  // bytes read out so far, against kMaxExtractedBytes
};

Result<Archive> open_archive(std::string_view package) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(AppError::internal("VSIX is not a valid ZIP archive: " + text));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(AppError::internal("VSIX is not a valid ZIP archive: " + text));
  }
  zip_error_fini(&error);
  Archive archive;
  archive.zip.reset(zip);
  if (static_cast<std::size_t>(zip_get_num_entries(zip, 0)) > kMaxVsixEntries) {
    return fail(AppError::internal(fmt::format("VSIX holds more than {} entries", kMaxVsixEntries)));
  }
  return archive;
}

// The entry's bytes, read whole under the per-entry and total caps.
Result<std::string> read_entry(Archive& archive, zip_int64_t index, std::string_view name) {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.zip.get(), static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    return fail(AppError::internal(fmt::format("Failed to read VSIX entry {}: {}", name,
                                               zip_strerror(archive.zip.get()))));
  }
  if (stat.size > kMaxThemeEntryBytes || archive.extracted + stat.size > kMaxExtractedBytes) {
    return fail(AppError::internal(fmt::format("Failed to read VSIX entry {}: larger than allowed", name)));
  }
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
      zip_fopen_index(archive.zip.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
  if (!file) {
    return fail(AppError::internal(fmt::format("Failed to read VSIX entry {}: {}", name,
                                               zip_strerror(archive.zip.get()))));
  }
  std::string bytes(stat.size, '\0');
  // One byte more than announced, to notice an entry longer than its header says.
  std::string extra(1, '\0');
  const zip_int64_t got = zip_fread(file.get(), bytes.data(), bytes.size());
  if (got < 0 || static_cast<zip_uint64_t>(got) != stat.size || zip_fread(file.get(), extra.data(), 1) != 0) {
    return fail(AppError::internal(fmt::format("Failed to read VSIX entry {}: {}", name,
                                               zip_file_strerror(file.get()))));
  }
  archive.extracted += bytes.size();
  return bytes;
}

Result<void> write_bytes(const fs::path& file, std::string_view bytes, std::string_view what) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return fail(AppError::internal(fmt::format("Failed to write {}{}: write failed", what, file.string())));
  return {};
}

std::string_view without_dot_slash(std::string_view path) {
  if (path.starts_with("./")) path.remove_prefix(2);
  return path;
}

bool plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

// An entry's name as a path below the extension's folder, each of its parts
// a plain file name; none when a part is not.
std::optional<fs::path> plain_entry_path(std::string_view name) {
  fs::path path;
  while (true) {
    const auto slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (!plain_file_name(part)) return std::nullopt;
    path /= std::string(part);
    if (slash == std::string_view::npos) return path;
    name.remove_prefix(slash + 1);
  }
}

// The theme file the id names lies at the top of the extension's folder, not
// where the package has it: its include, relative to the package's place,
// is made relative to that top, where the package's folders are copied.
std::string with_include_from_top(std::string bytes, std::string_view entry_name) {
  auto value = json::parse(json::blank_comments(bytes));
  if (!value || !value->is_object()) return bytes;
  json::Value* include = value->as_object().find("include");
  if (include == nullptr || !include->is_string() || fs::path(include->as_string()).is_absolute()) return bytes;
  const fs::path from = fs::path(entry_name).parent_path();
  *include = json::Value((from / include->as_string()).lexically_normal().generic_string());
  return json::to_string(*value);
}

constexpr std::string_view kWorkFolderMark = ".install-";
constexpr std::size_t kWorkFolderSuffix = 6;  // mkdtemp's XXXXXX

// Work folders of installs running in this process: the sweep for folders a
// killed run left leaves them alone. One mutex covers making, sweeping and
// dropping them, so that the sweep never sees one not yet listed.
struct RunningInstalls {
  std::mutex mutex;
  std::set<fs::path> work_folders;
};

RunningInstalls& running_installs() {
  static RunningInstalls installs;
  return installs;
}

// A folder of this install's own beside the installed themes (on the same
// file system, so that the new copy can be renamed into place), made anew so
// that nothing planted at its name is written through.
Result<fs::path> make_work_folder(const fs::path& themes_dir, std::string_view extension_id) {
  std::error_code ec;
  fs::create_directories(themes_dir, ec);
  if (ec) {
    return fail(AppError::internal(
        fmt::format("Failed to create themes directory {}: {}", themes_dir.string(), ec.message())));
  }
  std::string pattern = (themes_dir / fmt::format(".{}{}XXXXXX", extension_id, kWorkFolderMark)).string();
  auto& running = running_installs();
  std::lock_guard lock(running.mutex);
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(AppError::internal(
        fmt::format("Failed to create themes directory {}: {}", pattern, std::strerror(errno))));
  }
  running.work_folders.insert(pattern);
  return fs::path(pattern);
}

void drop_work_folder(const fs::path& work) {
  auto& running = running_installs();
  std::lock_guard lock(running.mutex);
  std::error_code ec;
  fs::remove_all(work, ec);
  running.work_folders.erase(work);
}

// The extension id a work folder was made for, none for any other name.
std::optional<std::string> work_folder_extension(std::string_view name) {
  if (!name.starts_with('.') || name.size() < 1 + kWorkFolderMark.size() + kWorkFolderSuffix) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - kWorkFolderSuffix);
  if (!rest.ends_with(kWorkFolderMark)) return std::nullopt;
  std::string id(rest.substr(1, rest.size() - 1 - kWorkFolderMark.size()));
  if (!validate_path_component(id)) return std::nullopt;
  return id;
}

// Work folders a killed install left behind. One killed between moving the
// installed copy aside and moving the new one in holds the installed copy
// in "old": it goes back, as the settings still describe it (they change
// only after the swap), and the install never succeeded. Any other left
// folder holds nothing the installed themes need.
void recover_interrupted_installs() {
  auto themes_dir = settings::get_themes_dir();
  if (!themes_dir) return;
  auto& running = running_installs();
  std::lock_guard lock(running.mutex);
  std::error_code ec;
  for (fs::directory_iterator it(*themes_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path work = it->path();
    const auto extension_id = work_folder_extension(work.filename().string());
    std::error_code entry_ec;
    if (!extension_id || running.work_folders.contains(work) || it->is_symlink(entry_ec) ||
        !it->is_directory(entry_ec)) {
      continue;
    }
    const fs::path folder = *themes_dir / *extension_id;
    const fs::path old = work / "old";
    if (!fs::exists(fs::symlink_status(folder, entry_ec)) && fs::exists(fs::symlink_status(old, entry_ec))) {
      if (::rename(old.c_str(), folder.c_str()) != 0) {
        log()->warn("Failed to put theme directory {} back from {}: {}", folder.string(), old.string(),
                    std::strerror(errno));
        continue;
      }
      log()->info("Put theme directory {} back after an interrupted install", folder.string());
    }
    fs::remove_all(work, entry_ec);
    if (entry_ec) log()->warn("Failed to remove {}: {}", work.string(), entry_ec.message());
  }
}

// `fresh` renamed to `folder`, whatever stood there (a link included, which is
// moved, never followed) moved to `aside` first and put back if the rename fails.
Result<void> replace_folder(const fs::path& fresh, const fs::path& folder, const fs::path& aside) {
  const bool had_old = ::rename(folder.c_str(), aside.c_str()) == 0;
  if (!had_old && errno != ENOENT) {
    return fail(AppError::internal(
        fmt::format("Failed to replace theme directory {}: {}", folder.string(), std::strerror(errno))));
  }
  if (::rename(fresh.c_str(), folder.c_str()) != 0) {
    const int error = errno;
    if (had_old) ::rename(aside.c_str(), folder.c_str());
    return fail(AppError::internal(
        fmt::format("Failed to replace theme directory {}: {}", folder.string(), std::strerror(error))));
  }
  return {};
}

// What the package's own manifest says of the extension.
struct PackageManifest {
  std::optional<std::string> display_name;
  std::optional<std::string> version;
};

constexpr auto describe(records::tag<PackageManifest>) {
  using R = PackageManifest;
  return records::record<R>("PackageManifest", records::field("displayName", &R::display_name),
                            records::field("version", &R::version));
}

// The settings entry of an installed extension ("<publisher>.<name>"): its
// name and version as its manifest gives them, else its name from the id and
// no version. A display name still to be localised ("%displayName%") is none.
settings::InstalledThemeExtensionConfig installed_entry(std::string_view package, const std::string& extension_id,
                                                        const std::vector<InstalledThemeInfo>& themes) {
  const auto dot = extension_id.find('.');
  settings::InstalledThemeExtensionConfig entry;
  entry.extension_id = extension_id;
  entry.publisher = extension_id.substr(0, dot);
  entry.name = dot == std::string::npos ? extension_id : extension_id.substr(dot + 1);
  auto archive = open_archive(package);
  const zip_int64_t index = archive ? zip_name_locate(archive->zip.get(), "extension/package.json", 0) : -1;
  auto bytes = index >= 0 ? read_entry(*archive, index, "extension/package.json") : Result<std::string>();
  if (auto manifest = records::from_json<PackageManifest>(bytes ? *bytes : std::string())) {
    if (manifest->display_name && !manifest->display_name->empty() && !manifest->display_name->starts_with('%')) {
      entry.name = *manifest->display_name;
    }
    entry.version = manifest->version.value_or("");
  }
  for (const auto& theme : themes) entry.themes.push_back({theme.id, theme.label, theme.theme_type, theme.file_path});
  return entry;
}

void announce_settings(app::AppState& state) {
  events::emit_event(state.events(), events::names::settings_portable_config_updated);
}

}  // namespace

Result<void> validate_path_component(std::string_view text) {
  // "." names the folder itself: removing that theme would remove them all.
  if (text.empty() || text == "." || text.find("..") != std::string_view::npos ||
      text.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return fail(AppError::not_found(fmt::format("Invalid path component: {}", text)));
  }
  return {};
}

std::string theme_file_slug(std::string_view label) {
  std::string slug;
  std::size_t pos = 0;
  while (pos < label.size()) {
    const auto c = text::next_utf8_char(label, pos);
    if (c.code_point == '_' || text::is_letter_or_number(c.code_point)) slug += c.bytes;
    else slug += '-';
  }
  return slug;
}

Result<std::vector<InstalledThemeInfo>> extract_vsix_themes(std::string_view package, const fs::path& folder,
                                                            std::string_view extension_id,
                                                            const std::vector<ThemeContribution>& themes) {
  auto archive = open_archive(package);
  if (!archive) return fail(archive.error());
  // The JSON files in each theme's folder, and the folders below it, are
  // copied keeping their places, so that includes resolve as in the package.
  std::set<std::string, std::less<>> folders;
  bool theme_at_top = false;
  for (const auto& theme : themes) {
    const std::string_view path = without_dot_slash(theme.path);
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
      folders.insert(fmt::format("extension/{}/", path.substr(0, slash)));
    } else {
      theme_at_top = true;
    }
  }
  const auto in_folders = [&](std::string_view name) {
    return std::ranges::any_of(folders, [&](const std::string& p) { return name.starts_with(p); });
  };
  // Earlier installs wrote those files flat, by their bare names, and
  // numbered a theme's slug past them: ids are given past the same names,
  // so that a reinstall keeps the ids the settings may hold. A theme's name
  // with nothing, the bare names with their bytes.
  std::map<std::string, std::optional<std::string>, std::less<>> written;
  const zip_int64_t count = zip_get_num_entries(archive->zip.get(), 0);
  for (zip_int64_t i = 0; i < count && (theme_at_top || !folders.empty()); ++i) {
    const char* raw = zip_get_name(archive->zip.get(), static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) {
      return fail(AppError::internal(fmt::format("Failed to read VSIX entry {}: {}", i, zip_strerror(archive->zip.get()))));
    }
    const std::string_view name = raw;
    if (!name.ends_with(".json")) continue;
    const bool beside_theme = in_folders(name);
    if (!beside_theme && !(theme_at_top && name.starts_with("extension/"))) continue;
    const auto relative = plain_entry_path(name);
    if (!relative) continue;
    auto bytes = read_entry(*archive, i, name);
    if (!bytes) return fail(bytes.error());
    std::error_code ec;
    fs::create_directories(folder / relative->parent_path(), ec);
    if (ec) {
      return fail(AppError::internal(
          fmt::format("Failed to create themes directory {}: {}", (folder / relative->parent_path()).string(), ec.message())));
    }
    if (auto done = write_bytes(folder / *relative, *bytes, ""); !done) return fail(done.error());
    if (beside_theme) written.insert_or_assign(relative->filename().string(), std::move(*bytes));
  }
  std::vector<InstalledThemeInfo> installed;
  for (const auto& theme : themes) {
    const std::string path(without_dot_slash(theme.path));
    const std::string in_extension = "extension/" + path;
    std::string_view entry = in_extension;
    zip_int64_t index = zip_name_locate(archive->zip.get(), in_extension.c_str(), 0);
    if (index < 0) {
      entry = path;
      index = zip_name_locate(archive->zip.get(), path.c_str(), 0);
    }
    if (index < 0) {
      log()->warn("Theme file not found in VSIX: {} (tried {} and {})", theme.label, in_extension, path);
      continue;
    }
    auto bytes = read_entry(*archive, index, theme.label);
    if (!bytes) return fail(bytes.error());
    // Labels that differ only in punctuation share a slug, and a slug can be
    // an include's bare name: each theme gets a file of its own, numbered
    // after the first. A theme whose own file has that bare name keeps the
    // name. An empty label names no file: the theme is named after its own.
    std::string base = theme_file_slug(theme.label);
    if (base.empty()) base = theme_file_slug(fs::path(path).stem().string());
    if (base.empty()) base = "theme";
    std::string slug = base;
    for (int n = 2;; ++n) {
      const auto taken = written.find(slug + ".json");
      if (taken == written.end() || taken->second == *bytes) break;
      slug = fmt::format("{}-{}", base, n);
    }
    const fs::path file = folder / (slug + ".json");
    const std::string own = with_include_from_top(std::move(*bytes), entry);
    if (auto done = write_bytes(file, own, "theme file "); !done) return fail(done.error());
    written.insert_or_assign(slug + ".json", std::nullopt);
    installed.push_back({fmt::format("{}/{}", extension_id, slug), theme.label, theme.theme_type, file.string()});
  }
  if (installed.empty()) return fail(AppError::internal("No theme files could be extracted from the VSIX archive"));
  return installed;
}

Result<std::vector<InstalledThemeInfo>> install_theme_extension(app::AppState& state, std::string download_url,
                                                                std::string extension_id,
                                                                std::vector<ThemeContribution> themes) {
  if (!http_fetch::is_https_url(download_url)) {
    return fail(AppError::internal("Only HTTPS URLs are allowed for registry operations"));
  }
  if (auto valid = validate_path_component(extension_id); !valid) return fail(valid.error());
  recover_interrupted_installs();
  http_fetch::FetchOptions options;
  options.max_bytes = kMaxVsixBytes;
  options.timeout = std::chrono::minutes(5);
  auto response = http_fetch::http_get(download_url, options);
  if (!response) return fail(AppError::internal("Failed to download VSIX: " + response.error().text()));
  if (!response->ok()) return fail(AppError::internal("VSIX download returned HTTP " + response->status_text()));
  auto themes_dir = settings::get_themes_dir();
  if (!themes_dir) return fail(themes_dir.error());
  const fs::path folder = *themes_dir / extension_id;
  auto work = make_work_folder(*themes_dir, extension_id);
  if (!work) return fail(work.error());
  // Extracted beside the installed copy and put in its place only once whole:
  // a reinstall that fails leaves the installed theme as it was.
  const fs::path fresh = *work / "new";
  std::error_code ec;
  fs::create_directory(fresh, ec);
  Result<std::vector<InstalledThemeInfo>> installed;
  if (ec) {
    installed = fail(AppError::internal(
        fmt::format("Failed to create themes directory {}: {}", fresh.string(), ec.message())));
  } else {
    installed = extract_vsix_themes(response->body, fresh, extension_id, themes);
  }
  if (installed) {
    if (auto replaced = replace_folder(fresh, folder, *work / "old"); !replaced) installed = fail(replaced.error());
  }
  drop_work_folder(*work);
  if (!installed) return fail(installed.error());
  for (auto& theme : *installed) theme.file_path = (folder / fs::path(theme.file_path).filename()).string();
  // Listed in the settings, in the place of an earlier install of the same extension.
  auto entry = installed_entry(response->body, extension_id, *installed);
  auto listed = state.settings()->change(
      [&](settings::AppConfig& config) {
        auto& list = config.appearance.installed_themes;
        std::erase_if(list, [&](const auto& kept) { return kept.extension_id == extension_id; });
        list.push_back(std::move(entry));
      },
      [&] { announce_settings(state); });
  events::emit_event(state.events(), events::names::themes_changed);
  if (!listed) return fail(listed.error());
  return installed;
}

Result<void> uninstall_theme_extension(app::AppState& state, std::string extension_id) {
  if (auto valid = validate_path_component(extension_id); !valid) return fail(valid.error());
  recover_interrupted_installs();
  auto themes_dir = settings::get_themes_dir();
  if (!themes_dir) return fail(themes_dir.error());
  const fs::path folder = *themes_dir / extension_id;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    return fail(AppError::internal(fmt::format("Failed to remove theme directory {}: {}", folder.string(), ec.message())));
  }
  // Off the settings' list too, and the window back on the default theme if
  // it showed one of the extension's; nothing is saved when neither applies.
  const std::string own_prefix = extension_id + "/";
  const auto of_extension = [&](const settings::InstalledThemeExtensionConfig& e) { return e.extension_id == extension_id; };
  const auto current = state.settings()->current();
  Result<void> unlisted;
  if (std::ranges::any_of(current.appearance.installed_themes, of_extension) ||
      current.appearance.theme_id.starts_with(own_prefix)) {
    unlisted = state.settings()->change(
        [&](settings::AppConfig& config) {
          std::erase_if(config.appearance.installed_themes, of_extension);
          if (config.appearance.theme_id.starts_with(own_prefix)) config.appearance.theme_id = settings::kDefaultThemeId;
        },
        [&] { announce_settings(state); });
  }
  events::emit_event(state.events(), events::names::themes_changed);
  if (!unlisted) return fail(unlisted.error());
  return {};
}

}  // namespace quaverlin::themes

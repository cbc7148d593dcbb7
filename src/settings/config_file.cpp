#include "settings/config_file.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "files/atomic_write.hpp"
#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "records/yaml_limits.hpp"
#include "settings/web_remote_password.hpp"
#include "text/utf8.hpp"

namespace quaverlin::settings {

namespace {

constexpr std::string_view kConfigFileName = "config.yaml";

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::settings"); }

// The saves made by a load change only what they migrate; when one fails the
// migration simply runs again at the next load.
void save_after_migration(const AppConfig& config) {
  if (auto saved = save_app_config(config); !saved) {
    log()->warn("Failed to save migrated settings: {}", saved.error().text());
  }
}

// Opens the sealed password of the file form. A password that the file held
// in the clear is sealed at once rather than at the next save. A sealed one
// that no longer opens leaves the web remote off in this run (serving it
// with an empty password would let anyone with the user name in); it and
// the stored `enabled` are kept as they are, so no save of this run erases
// or switches off what a key file that comes back opens again.
void open_stored_password(AppConfig& config, bool& resave) {
  auto stored = unseal_web_remote_password(config.web_remote.password);
  if (!stored) {
    log()->warn("The stored web remote password cannot be opened ({}); the web remote stays off "
                "until a new password is set",
                stored.error().text());
    config.web_remote.unopened_sealed_password = std::move(config.web_remote.password);
    config.web_remote.password.clear();
    config.web_remote.unopened_enabled = std::exchange(config.web_remote.enabled, false);
    return;
  }
  config.web_remote.password = std::move(stored->password);
  resave = resave || stored->was_plain;
}

// The record of the file at `path` as it stands, before any migration.
Result<AppConfig> read_config_file(const std::filesystem::path& path) {
  auto text = files::read_file(path, records::yaml::kMaxDocumentBytes);
  if (!text) return fail(AppError::config(fmt::format("Failed to read config file: {}", text.error().text())));
  if (!text::is_valid_utf8(*text)) {
    return fail(AppError::config("Failed to read config file: stream did not contain valid UTF-8"));
  }
  auto config = decode_app_config(*text);
  if (!config) {
    return fail(AppError::config(fmt::format("Failed to parse config file: {}", config.error().to_string())));
  }
  return std::move(*config);
}

// Where the settings file stands. `config.yaml` may be the user's link into
// a dotfiles checkout: it is read, and saved, at the file it leads to, so a
// save keeps the link. A link that leads nowhere is a settings file that
// does not read (the checkout may be on a disk not mounted yet), never a
// missing one that the defaults may be written over.
struct ConfigFile {
  std::filesystem::path path;  // the file itself, past any link
  bool present = false;        // an entry (a dangling link too) stands there
};

Result<ConfigFile> locate_config_file() {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  const auto entry = std::filesystem::symlink_status(*path, ec);
  if (ec && entry.type() != std::filesystem::file_type::not_found) {
    return fail(AppError::config(fmt::format("Failed to read config file {}: {}", path->string(), ec.message())));
  }
  if (entry.type() == std::filesystem::file_type::not_found) return ConfigFile{*path, false};
  if (entry.type() != std::filesystem::file_type::symlink) return ConfigFile{*path, true};
  auto target = std::filesystem::canonical(*path, ec);
  if (ec) {
    return fail(AppError::config(
        fmt::format("Failed to read config file: {} is a link that leads to no file ({})", path->string(), ec.message())));
  }
  return ConfigFile{std::move(target), true};
}

}  // namespace

Result<std::filesystem::path> get_config_path() {
  auto dir = paths::settings_dir();
  if (!dir) return fail(dir.error());
  return *dir / kConfigFileName;
}

Result<std::filesystem::path> get_themes_dir() {
  auto dir = paths::settings_dir();
  if (!dir) return fail(dir.error());
  return *dir / "themes";
}

Result<AppConfig> load_app_config() {
  auto file = locate_config_file();
  if (!file) return fail(file.error());
  if (!file->present) return default_app_config();

  auto config = read_config_file(file->path);
  if (!config) return fail(config.error());

  // One save covers every migration that changed something.
  bool migrated = false;
  open_stored_password(*config, migrated);
  migrated = drop_builtin_sandbox_entries(config->sandbox) || migrated;
  migrated = migrate_legacy_code_font(config->appearance) || migrated;
  if (migrated) save_after_migration(*config);
  return std::move(*config);
}

std::optional<ConfigFileStamp> config_file_stamp() {
  auto path = get_config_path();
  if (!path) return std::nullopt;
  struct stat info {};
  if (::stat(path->c_str(), &info) != 0) return std::nullopt;
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
  };
  return ConfigFileStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                         static_cast<std::int64_t>(info.st_size), nanoseconds(info.st_mtim),
                         nanoseconds(info.st_ctim)};
}

Result<std::optional<AppConfig>> read_stored_app_config() {
  auto file = locate_config_file();
  if (!file) return fail(file.error());
  if (!file->present) return std::optional<AppConfig>();
  auto config = read_config_file(file->path);
  if (!config) return fail(config.error());
  return std::optional<AppConfig>(std::move(*config));
}

Result<void> check_config_file_replaceable() {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  auto file = locate_config_file();
  if (file && !file->present) return {};
  auto read = file ? read_config_file(file->path) : fail(file.error());
  if (!read) {
    return fail(AppError::config(fmt::format("Settings file {} does not read; mend it (or remove it) before changing "
                                             "the settings: {}",
                                             path->string(), read.error().text())));
  }
  return {};
}

bool config_file_present() {
  auto path = get_config_path();
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found;
}

Result<void> save_app_config(const AppConfig& config) {
  auto file = locate_config_file();
  if (!file) return fail(file.error());
  const auto* path = &file->path;
  const auto folder = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::config(fmt::format("Failed to create config directory: {}", ec.message())));

  AppConfig stored = config;
  if (config.web_remote.password.empty() && !config.web_remote.unopened_sealed_password.empty()) {
    stored.web_remote.password = config.web_remote.unopened_sealed_password;
    stored.web_remote.enabled = config.web_remote.enabled || config.web_remote.unopened_enabled;
  } else {
    auto sealed = seal_web_remote_password(config.web_remote.password);
    if (!sealed) return fail(AppError::config(fmt::format("Failed to serialize config: {}", sealed.error().text())));
    stored.web_remote.password = std::move(*sealed);
  }
  const std::string text = write_app_config_yaml(stored);

  // The new text stays in "config.yaml.tmp" when only the rename fails.
  auto replaced = files::replace_file(*path, text, {.keep_temporary_on_rename_failure = true});
  if (!replaced) {
    const auto& failure = replaced.error();
    const std::string_view step = failure.at_rename ? "Failed to rename config file: " : "Failed to write config temp file: ";
    return fail(AppError::config(std::string(step) + failure.cause));
  }
  return {};
}

}  // namespace quaverlin::settings

#include "settings/config_file.hpp"

#include "text/utf8.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "files/read_file.hpp"
#include "logging/logger.hpp"
#include "paths/paths.hpp"
#include "settings/web_remote_password.hpp"
#include "text/unicode_chars.hpp"

namespace quaverlin::settings {

namespace {

constexpr std::string_view kConfigFileName = "config.yaml";
constexpr std::string_view kTempFileName = "config.yaml.tmp";

std::shared_ptr<spdlog::logger> log() { return logging::logger("quaverlin_lib::settings"); }

std::string errno_text(int error) { return std::strerror(error); }

// Writes `text` to a new or truncated file and flushes it to disk; the cause
// of a failure as text.
std::expected<void, std::string> write_synced(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(errno_text(errno));
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return std::unexpected(errno_text(error));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    return std::unexpected(errno_text(error));
  }
  if (::close(fd) != 0) return std::unexpected(errno_text(errno));
  return {};
}

// The saves made by a load change only what they migrate; when one fails the
// migration simply runs again at the next load.
void save_after_migration(const AppConfig& config) {
  if (auto saved = save_app_config(config); !saved) {
    log()->warn("Failed to save migrated settings: {}", saved.error().text());
  }
}

// Opens the sealed password of the file form. A password that the file held
// in the clear is sealed at once rather than at the next save. A sealed one
// that no longer opens leaves the web remote off: serving it with an empty
// password would let anyone with the user name in.
void open_stored_password(AppConfig& config, bool& resave) {
  auto stored = unseal_web_remote_password(config.web_remote.password);
  if (!stored) {
    log()->warn("The stored web remote password cannot be opened ({}); the web remote stays off "
                "until a new password is set",
                stored.error().text());
    config.web_remote.password.clear();
    config.web_remote.enabled = false;
    return;
  }
  config.web_remote.password = std::move(stored->password);
  resave = resave || stored->was_plain;
}

}  // namespace

Result<std::filesystem::path> get_config_path() { return paths::settings_dir() / kConfigFileName; }

Result<std::filesystem::path> get_themes_dir() { return paths::settings_dir() / "themes"; }

Result<AppConfig> load_app_config() {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return default_app_config();

  auto text = files::read_file(*path);
  if (!text) return fail(AppError::config(fmt::format("Failed to read config file: {}", text.error().text())));
  if (!text::is_valid_utf8(*text)) {
    return fail(AppError::config("Failed to read config file: stream did not contain valid UTF-8"));
  }
  auto config = decode_app_config(*text);
  if (!config) {
    return fail(AppError::config(fmt::format("Failed to parse config file: {}", config.error().to_string())));
  }

  // One save covers every migration that changed something.
  bool migrated = false;
  open_stored_password(*config, migrated);
  migrated = drop_builtin_sandbox_entries(config->sandbox) || migrated;
  migrated = migrate_legacy_code_font(config->appearance) || migrated;
  if (migrated) save_after_migration(*config);
  return std::move(*config);
}

Result<void> save_app_config(const AppConfig& config) {
  auto path = get_config_path();
  if (!path) return fail(path.error());
  const auto folder = path->parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(AppError::config(fmt::format("Failed to create config directory: {}", ec.message())));

  AppConfig stored = config;
  auto sealed = seal_web_remote_password(config.web_remote.password);
  if (!sealed) return fail(AppError::config(fmt::format("Failed to serialize config: {}", sealed.error().text())));
  stored.web_remote.password = std::move(*sealed);
  const std::string text = write_app_config_yaml(stored);

  const auto temp = folder / kTempFileName;
  if (auto written = write_synced(temp, text); !written) {
    return fail(AppError::config(fmt::format("Failed to write config temp file: {}", written.error())));
  }
  std::filesystem::rename(temp, *path, ec);
  if (ec) return fail(AppError::config(fmt::format("Failed to rename config file: {}", ec.message())));
  return {};
}

}  // namespace quaverlin::settings

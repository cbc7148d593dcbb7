/*
 * Seals and unseals one password through the secrets module, resolving the data directory only
 * when there is something to seal or open.
 */
#include "settings/web_remote_password.hpp"

#include "paths/paths.hpp"
#include "secrets/secrets.hpp"

namespace quaverlin::settings {

Result<std::string> seal_web_remote_password(std::string_view password) {
  // Returning before the directory lookup lets an empty password succeed even where that lookup
  // would fail.
  if (password.empty()) return std::string();
  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) return fail(data_dir.error());
  return secrets::seal(password, *data_dir);
}

Result<StoredPassword> unseal_web_remote_password(std::string_view stored) {
  // was_plain stays false for empty text, which holds no password in the clear.
  if (!secrets::is_sealed(stored)) return StoredPassword{std::string(stored), !stored.empty()};
  auto data_dir = paths::resolve_data_dir();
  if (!data_dir) return fail(data_dir.error());
  auto opened = secrets::unseal(stored, *data_dir);
  if (!opened) return fail(opened.error());
  return StoredPassword{std::move(*opened), false};
}

}  // namespace quaverlin::settings

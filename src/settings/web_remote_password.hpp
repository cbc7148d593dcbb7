#pragma once
// The web remote's password at rest. The settings file holds it sealed with
// the key file of the stored secrets; memory and the JSON forms hold it plain.

#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::settings {

// The text written to the settings file for `password`; the empty password is
// written as the empty text.
Result<std::string> seal_web_remote_password(std::string_view password);

struct StoredPassword {
  std::string password;
  // The file held the password in the clear (an older settings file).
  bool was_plain = false;
};

// The password behind a stored text. A text that is not sealed is the
// password itself. A sealed text that no longer opens (the key file was
// replaced) is an error.
Result<StoredPassword> unseal_web_remote_password(std::string_view stored);

}  // namespace quaverlin::settings

#pragma once
// The identity of this machine. The raw id never leaves the machine: anything
// sent elsewhere uses `app_machine_id`, a digest that only this application
// derives from it.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "error/app_error.hpp"

namespace quaverlin::platform {

// The first readable, non-empty id of /etc/machine-id and /var/lib/dbus/machine-id.
Result<std::string> machine_id_raw();

// The same rule over other candidate files, in order.
Result<std::string> read_machine_id(std::span<const std::filesystem::path> candidates);

// Lower-case hexadecimal SHA-256 of the application's prefix followed by the raw id.
Result<std::string> app_machine_id();
std::string app_machine_id_from(std::string_view raw_id);

}  // namespace quaverlin::platform

#pragma once
// Whether some thread or process is waiting for an advisory lock on a file,
// as the kernel lists it: lets a test hold a lock and know that the code
// under test reached it, without sleeping.
#include <filesystem>
#include <functional>

namespace quaverlin::testing {

// Polls until a waiter for a lock on `file` is listed (true) or `finished`
// answers true first (false).
bool wait_for_lock_waiter(const std::filesystem::path& file, const std::function<bool()>& finished);

}  // namespace quaverlin::testing

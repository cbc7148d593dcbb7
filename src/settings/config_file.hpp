#pragma once
// Where the settings file lies, how it is loaded (with the two migrations that
// run at every load) and how the whole record is written back atomically.
// Blocking file work; no state and no lock of its own: the callers that
// change the settings hold the settings lock (see settings_state.hpp).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "error/app_error.hpp"
#include "settings/app_config.hpp"

namespace quaverlin::settings {

// `config.yaml` in the settings folder.
Result<std::filesystem::path> get_config_path();

// `themes` beside `config.yaml`; neither created nor checked.
Result<std::filesystem::path> get_themes_dir();

// The record as stored, after the load-time migrations; the defaults (nothing
// written) when there is no file. A file that does not read is an error: the
// caller decides whether to go on with the defaults.
Result<AppConfig> load_app_config();

// Whether a settings change may replace `config.yaml`: there is none, or the
// one there reads. A file that does not read is the user's to mend; the
// program runs on the defaults meanwhile and must not save them over it.
Result<void> check_config_file_replaceable();

// Whether anything stands at `config.yaml`: a file, or a link, even one
// that leads nowhere (which then does not read).
bool config_file_present();

// What tells one state of `config.yaml` from another: the file itself
// (device and inode, new with every save and with an editor that writes a
// new file), its size and its modification and change times (an edit in
// place). A hand edit changes at least one of them.
struct ConfigFileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const ConfigFileStamp&) const = default;
};

// The stamp of `config.yaml` as it stands; nullopt when there is none (or
// its path is not known).
std::optional<ConfigFileStamp> config_file_stamp();

// The record `config.yaml` holds as it stands: no migration runs, nothing is
// written, and the web remote password stays as stored. nullopt when there
// is no file; the load errors when it does not read.
Result<std::optional<AppConfig>> read_stored_app_config();

// Replaces `config.yaml` with `config` through `config.yaml.tmp` and a rename,
// creating the settings folder when needed. Where `config.yaml` is a link,
// the file it leads to is replaced (beside it) and the link stays; a link
// that leads nowhere is refused.
Result<void> save_app_config(const AppConfig& config);

}  // namespace quaverlin::settings

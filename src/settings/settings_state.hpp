#pragma once
// The settings the application runs with, behind the settings lock. Readers
// copy the record; a change saves the new record first and replaces the one
// in memory only when the save succeeded, all under the write lock, so no
// reader sees settings that are not on disk and two saves never overlap.

#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "error/app_error.hpp"
#include "events/event_emitter.hpp"
#include "json/value.hpp"
#include "records/record.hpp"
#include "settings/app_config.hpp"
#include "settings/config_file.hpp"

namespace quaverlin::settings {

// The refusal of the stand-in below.
inline constexpr std::string_view kSettingsStillLoading = "Settings are still loading; try again in a moment.";
// The refusal of a change built from the defaults once the settings file
// they stood in for reads again (see SettingsState::UnreadableFile).
inline constexpr std::string_view kSettingsFileMended =
    "config.yaml was mended since the program started; its settings were read again: open them again";
// The same once config.yaml was edited by hand (or by another program) after
// the program read or saved it: a whole record built from what was read
// before would put the edit back.
inline constexpr std::string_view kSettingsFileEdited =
    "config.yaml was changed outside the program since its settings were read; they were read again: open them "
    "again";

class SettingsState {
 public:
  // The settings as start-up loaded them from config.yaml (or built them in
  // its absence). A hand edit of the file after this, or after any save
  // made here, is read before the next change is applied (see try_change)
  // and announced with "settings:portable_config_updated" on `emitter`
  // (when given).
  explicit SettingsState(AppConfig initial, events::EventEmitter* emitter = nullptr)
      : config_(std::move(initial)), stamp_(config_file_stamp()), emitter_(emitter) {}
  // The stand-in the application holds until start-up has loaded the
  // settings file: `current()` gives the defaults to the program's own
  // readers, while `loaded()` and `change()` refuse with
  // kSettingsStillLoading, so no command shows the defaults as the user's
  // settings or saves them over the file.
  struct StillLoading {};
  explicit SettingsState(StillLoading) : config_(default_app_config()), loaded_(false) {}
  // The defaults in place of a settings file that did not read at start-up,
  // with its load error. While the file still does not read, changes are
  // refused as below. The first change once it reads again reads it, takes
  // it as the current record and announces "settings:portable_config_updated"
  // on `emitter` (when given) before going on, so that no record built from
  // the defaults replaces the mended file.
  struct UnreadableFile {
    std::string load_error;
    events::EventEmitter* emitter = nullptr;
  };
  explicit SettingsState(UnreadableFile unreadable)
      : config_(default_app_config()), load_error_(std::move(unreadable.load_error)), emitter_(unreadable.emitter) {}
  SettingsState(const SettingsState&) = delete;
  SettingsState& operator=(const SettingsState&) = delete;

  // A copy of the current settings.
  [[nodiscard]] AppConfig current() const;
  // The same for a command that hands them on (`get_portable_config`):
  // refused while the settings are still loading.
  [[nodiscard]] Result<AppConfig> loaded() const;
  // Why the settings file does not read, while the program runs on the
  // defaults in its place; nullopt otherwise.
  [[nodiscard]] std::optional<std::string> load_error() const;

  // Whether the user's switch `setting` (`telemetry_enabled` for the
  // program's own error reports, `skills_telemetry_enabled` for the skills
  // tool) lets usage data leave the machine, as config.yaml holds it now
  // (the record here while there is no file). Off while the switch is not
  // known: the settings still loading, config.yaml not reading, or the
  // defaults standing in for a file that did not. Reads the file: for a
  // caller that may block.
  [[nodiscard]] bool telemetry_allowed(bool AppConfig::*setting) const;

  // What a change does once the unreadable settings file reads again, or
  // once the file was edited since it was read or saved here: it is applied
  // to the settings read from the file, or, for a change built from what
  // was shown before (the Settings form's whole record), the settings are
  // read again and the change is refused with kSettingsFileMended or
  // kSettingsFileEdited.
  // A change that carries the record it was built from (`refuse_mended`)
  // is put onto a file edited by hand as a partial change is: only a file
  // read for the first time is refused.
  enum class OnMendedFile { apply, refuse, refuse_mended };

  // Builds the new record with `change` from a copy of the current one,
  // saves it, and on success makes it current and calls `announce` before
  // the lock is released. The current one is config.yaml's: a file edited
  // since it was read or saved here is read again first, so the change
  // does not put back what the edit replaced. A failed save changes nothing
  // and is returned; so does a settings file that does not read (the
  // program runs on the defaults until it is mended, and must not save them
  // over it), and so does the stand-in of the settings still loading.
  Result<void> change(const std::function<void(AppConfig&)>& change,
                      const std::function<void()>& announce = {});
  // The same with a `change` that may refuse: its error is returned and
  // nothing is saved.
  Result<void> try_change(const std::function<Result<void>(AppConfig&)>& change,
                          const std::function<void()>& announce = {},
                          OnMendedFile on_mended = OnMendedFile::apply);

  // What runs as the settings say (the web remote server) brings itself in
  // line through `follower`: it is called after every change made here and
  // after every read of config.yaml again before one (even when that change
  // is then refused or fails), whoever made it, once the lock is released,
  // on the thread that made the change. One follower; setting another
  // replaces it.
  void set_follower(std::function<void()> follower);

 private:
  // How the record came to be read again before a change.
  enum class ReadAgain { no, mended, edited };
  // Under the write lock: while the settings stand in for an unreadable
  // file, or once the file's stamp is no longer the one read or saved here,
  // reads the file, takes it as the current record and announces it. `no`
  // when neither holds (a file removed since is not read: the record here
  // is saved in its place); the load error when it does not read.
  Result<ReadAgain> read_file_again();

  mutable std::shared_mutex mutex_;
  AppConfig config_;
  const bool loaded_ = true;
  std::optional<std::string> load_error_;
  // config.yaml as this record was read from it or last saved to it;
  // nullopt while there was none.
  std::optional<ConfigFileStamp> stamp_;
  events::EventEmitter* const emitter_ = nullptr;
  std::function<void()> follower_;
};

// The `config` argument of `update_portable_config`: the whole settings
// record, and whether it carried the `web_remote` section at all. `base`
// (its own argument) is the record the form read and edited into `config`.
struct PortableConfigUpdate {
  AppConfig config;
  bool carries_web_remote = false;
  std::optional<AppConfig> base;
};

// Read as an AppConfig, with the same texts; written as one.
records::Status read_portable_config_update(records::Decoder& decoder, PortableConfigUpdate& out);
json::Value write_portable_config_update(const PortableConfigUpdate& update);

constexpr auto describe(records::tag<PortableConfigUpdate>) {
  return records::custom_type<PortableConfigUpdate>(&read_portable_config_update, &write_portable_config_update);
}

// The body of `update_portable_config`: saves the record, makes it current
// and emits "settings:portable_config_updated". A record without its
// `web_remote` section keeps the stored one: clients that never see the
// section (the web remote strips it from what it serves) would otherwise
// switch the web remote off and erase its credentials.
// With a `base`, only what the form changed from it is saved: every value it
// left as it read it keeps the current one, so a change made since (a status
// group picked, a theme installed) is not taken back. Objects are joined key
// by key; where both changed one value the form's wins.
// A config.yaml mended or edited by hand since the settings were read is
// read again and the record is refused (kSettingsFileMended,
// kSettingsFileEdited): the form was built on what the file held before,
// and the user sees the file's settings before saving over them.
Result<void> update_portable_config(SettingsState& settings, PortableConfigUpdate update,
                                    events::EventEmitter& emitter);

// The same with any announcement in place of the event.
Result<void> update_portable_config(SettingsState& settings, PortableConfigUpdate update,
                                    const std::function<void()>& announce);

}  // namespace quaverlin::settings

/*
 * Guards the settings record with one shared mutex and keeps it in step with config.yaml. A change
 * first reads the file again if it was edited or has been mended, then edits a copy, saves it, and
 * only then replaces the record and its file stamp. The follower is called last, after the lock is
 * gone. The second half serves the settings form: its whole record is merged, key by key, with
 * what changed since the form read it, and the web remote section is restored where the form did
 * not really set it.
 */
#include "settings/settings_state.hpp"

#include <mutex>

#include "events/event_names.hpp"
#include "settings/config_file.hpp"

namespace quaverlin::settings {

namespace {

// The position of `web_remote` in the array form of the record.
constexpr std::size_t kWebRemotePosition = 8;

// Looks at the raw value because a decoded record no longer shows whether the section was sent. In
// the array form the position counts from zero, so nine elements carry the section and eight do
// not.
bool carries_web_remote(const json::Value& config) {
  if (config.is_object()) return config.as_object().contains("web_remote");
  if (config.is_array()) return config.as_array().size() > kWebRemotePosition;
  return false;
}

// `edited` is the form's edit of `base`, put onto `current` (nullptr: absent).
// What the form left as it was keeps the current value; what it changed is
// taken, into objects key by key.
std::optional<json::Value> join_edit(const json::Value* base, const json::Value* edited, const json::Value* current) {
  // Two absent values are equal, and an absent one differs from any present one. Added and removed
  // keys therefore count as changes like any other.
  const auto same = [](const json::Value* a, const json::Value* b) {
    return a == nullptr || b == nullptr ? a == b : *a == *b;
  };
  const auto copy = [](const json::Value* v) { return v == nullptr ? std::nullopt : std::optional<json::Value>(*v); };
  // The order of the tests decides who wins. With base 12, edited 12 and current 13 the result is
  // 13; with base 12, edited 14 and current 12 it is 14; if all three differ, neither test holds
  // and the form's value is taken below.
  if (same(edited, base)) return copy(current);
  if (same(current, base)) return copy(edited);
  const auto object = [](const json::Value* v) { return v != nullptr && v->is_object(); };
  // Only objects are joined. A list changed on both sides is taken whole from the form, without
  // merging its elements.
  if (!object(base) || !object(edited) || !object(current)) return copy(edited);
  json::Object joined;
  for (const auto& [key, value] : current->as_object()) {
    // A key unknown to both base and form compares equal there and so keeps its current value. An
    // empty result means the form removed the key, which is then left out.
    auto kept = join_edit(base->find(key), edited->find(key), &value);
    if (kept) joined.insert_or_assign(key, std::move(*kept));
  }
  for (const auto& [key, value] : edited->as_object()) {
    // Keys still in the current record were joined above. One that is missing there comes back
    // only if the form added or changed it; if the form left it as in the base, the removal
    // stands.
    if (current->find(key) != nullptr) continue;
    if (auto kept = join_edit(base->find(key), &value, nullptr)) joined.insert_or_assign(key, std::move(*kept));
  }
  return json::Value(std::move(joined));
}

}  // namespace

AppConfig SettingsState::current() const {
  std::shared_lock lock(mutex_);
  return config_;
}

Result<AppConfig> SettingsState::loaded() const {
  // `loaded_` is const and set at construction, so it is read without the lock.
  if (!loaded_) return fail(AppError::user_message(std::string(kSettingsStillLoading)));
  return current();
}

std::optional<std::string> SettingsState::load_error() const {
  std::shared_lock lock(mutex_);
  return load_error_;
}

bool SettingsState::telemetry_allowed(bool AppConfig::*setting) const {
  if (!loaded_) return false;
  // The file is read without taking the lock, so a slow disk does not hold up changes. A read
  // error gives false; an empty result means there is no file, and the record in memory answers.
  auto stored = read_stored_app_config();
  if (!stored) return false;
  if (*stored) return (**stored).*setting;
  std::shared_lock lock(mutex_);
  return !load_error_ && config_.*setting;
}

Result<SettingsState::ReadAgain> SettingsState::read_file_again() {
  // Noted before the load, since `load_error_` is cleared further down. In that state the stamp is
  // not compared at all, because the constructor for an unreadable file never set one.
  const bool mended = load_error_.has_value();
  if (!mended) {
    const auto now = config_file_stamp();
    if (!now || now == stamp_) return ReadAgain::no;
  }
  auto read = load_app_config();
  // Record, load error and stamp are still untouched here, so the next change tries the read
  // again.
  if (!read) return fail(read.error());
  config_ = std::move(*read);
  load_error_.reset();
  // After the load, whose migrations may have saved the file.
  stamp_ = config_file_stamp();
  if (emitter_ != nullptr) events::emit_event(*emitter_, events::names::settings_portable_config_updated);
  return mended ? ReadAgain::mended : ReadAgain::edited;
}

Result<void> SettingsState::change(const std::function<void(AppConfig&)>& change,
                                   const std::function<void()>& announce) {
  return try_change(
      [&](AppConfig& next) -> Result<void> {
        change(next);
        return {};
      },
      announce);
}

Result<void> SettingsState::try_change(const std::function<Result<void>(AppConfig&)>& change,
                                       const std::function<void()>& announce, OnMendedFile on_mended) {
  if (!loaded_) return fail(AppError::user_message(std::string(kSettingsStillLoading)));
  // Set once the record here was replaced, by the change or by the file
  // read again before it; called once the lock is released.
  std::function<void()> follower;
  // The lambda bounds the lifetime of the lock: when it returns, on success or on error, the lock
  // is released. The follower was copied out under the lock and can then call `current()` without
  // blocking on this thread.
  auto changed = [&]() -> Result<void> {
    std::unique_lock lock(mutex_);
    if (auto replaceable = check_config_file_replaceable(); !replaceable) return replaceable;
    auto again = read_file_again();
    if (!again) return fail(again.error());
    // Set before the refusal below, so the follower also hears of a reread whose change is then
    // refused or fails.
    if (*again != ReadAgain::no) follower = follower_;
    // For a file edited by hand, `refuse` stops while `refuse_mended` goes on; for a mended file
    // both stop. `apply` never stops.
    const bool refused = on_mended == OnMendedFile::refuse ? *again != ReadAgain::no
                         : on_mended == OnMendedFile::refuse_mended ? *again == ReadAgain::mended
                                                                     : false;
    if (refused) {
      return fail(AppError::user_message(
          std::string(*again == ReadAgain::mended ? kSettingsFileMended : kSettingsFileEdited)));
    }
    AppConfig next = config_;
    // The change works on a copy, so an error here or in the save leaves `config_` as it was, even
    // if the copy is half edited.
    if (auto made = change(next); !made) return made;
    if (auto saved = save_app_config(next); !saved) return saved;
    config_ = std::move(next);
    // Taken after the save, or the program's own write would look like an outside edit at the next
    // change.
    stamp_ = config_file_stamp();
    follower = follower_;
    // Still under the write lock: an announcement must not call back into this object on the same
    // thread.
    if (announce) announce();
    return {};
  }();
  if (follower) follower();
  return changed;
}

void SettingsState::set_follower(std::function<void()> follower) {
  std::unique_lock lock(mutex_);
  follower_ = std::move(follower);
}

records::Status read_portable_config_update(records::Decoder& decoder, PortableConfigUpdate& out) {
  json::Value raw;
  if (auto read = decoder.read_any(raw); !read) return read;
  auto config = records::from_value<AppConfig>(raw);
  if (!config) return std::unexpected(std::move(config.error()));
  out.config = std::move(*config);
  out.carries_web_remote = carries_web_remote(raw);
  return {};
}

json::Value write_portable_config_update(const PortableConfigUpdate& update) {
  return records::to_value(update.config);
}

Result<void> update_portable_config(SettingsState& settings, PortableConfigUpdate update,
                                    const std::function<void()>& announce) {
  return settings.try_change(
      [&](AppConfig& next) -> Result<void> {
        // Copied first, because both branches below overwrite `next` as a whole.
        WebRemoteConfig stored = next.web_remote;
        if (update.base) {
          const json::Value base = records::to_value(*update.base);
          const json::Value edited = records::to_value(update.config);
          const json::Value current = records::to_value(next);
          // The join always holds a value here: none of the three records is absent at the top
          // level, so each way out of `join_edit` returns one. The joined value may still fail to
          // decode as a record, hence the check.
          auto joined = records::from_value<AppConfig>(*join_edit(&base, &edited, &current));
          if (!joined) {
            return fail(AppError::user_message(
                "The settings changed while the form was open, and its edit does not fit them: open the settings "
                "again (" + joined.error().to_string() + ")"));
          }
          next = std::move(*joined);
        } else {
          next = std::move(update.config);
        }
        // Applies to a joined record too, where a section the client never sent could otherwise
        // pass for an edit.
        if (!update.carries_web_remote) {
          next.web_remote = std::move(stored);
        } else if (next.web_remote.password.empty()) {
          // The forms show an unopened password as empty; sending it back
          // unchanged is no request to erase it, nor to switch it off.
          next.web_remote.unopened_sealed_password = std::move(stored.unopened_sealed_password);
          next.web_remote.unopened_enabled = stored.unopened_enabled;
        }
        return {};
      },
      announce,
      // With the form's base, its edit is put onto a file edited by hand
      // meanwhile, keeping both; without one it would replace the file's.
      update.base ? SettingsState::OnMendedFile::refuse_mended : SettingsState::OnMendedFile::refuse);
}

Result<void> update_portable_config(SettingsState& settings, PortableConfigUpdate update,
                                    events::EventEmitter& emitter) {
  // The emitter is captured by reference, which is enough because the announcement runs before
  // this call returns.
  return update_portable_config(settings, std::move(update),
                                [&] { events::emit_event(emitter, events::names::settings_portable_config_updated); });
}

}  // namespace quaverlin::settings

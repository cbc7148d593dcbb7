#include "commands/settings_commands.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include <fontconfig/fontconfig.h>

#include "app/app_state.hpp"
#include "commands/command_row.hpp"
#include "db/app_settings.hpp"
#include "events/event_emitter.hpp"
#include "events/event_names.hpp"
#include "events/payloads/issues.hpp"
#include "events/payloads/settings.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "settings/settings_state.hpp"

namespace quaverlin::commands {

using app::AppState;

namespace {

// Any address routed through the default gateway; nothing is sent to it.
constexpr const char* kRouteProbeAddress = "8.8.8.8";
// How long a read of the settings waits for start-up to load them.
constexpr std::chrono::seconds kSettingsLoadWait{30};

std::string system_error_text(int error) { return std::strerror(error); }

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> get_local_ip() {
  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return fail(AppError::internal("Failed to bind UDP socket: " + system_error_text(errno)));
  }
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeAddress, &probe.sin_addr);
  if (::connect(socket.fd(), reinterpret_cast<sockaddr*>(&probe), sizeof probe) != 0) {
    // Nothing is sent: the connect only asks the routing table, which has no
    // route on a machine without a network.
    return fail(AppError::environmental("No network route: this machine's address on the local network could not be "
                                        "found (" + system_error_text(errno) + ")"));
  }
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return fail(AppError::internal("Failed to get local address: " + system_error_text(errno)));
  }
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &local.sin_addr, text.data(), text.size());
  return std::string(text.data());
}

Result<std::vector<std::string>> list_monospace_fonts() {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return fail(AppError::internal("Font enumeration failed: fontconfig could not load"));
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddInteger(pattern, FC_SPACING, FC_MONO);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(config, pattern, fields);
  std::set<std::string> families;
  for (int i = 0; fonts != nullptr && i < fonts->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch && family != nullptr) {
      families.emplace(reinterpret_cast<const char*>(family));
    }
  }
  if (fonts != nullptr) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return std::vector<std::string>(families.begin(), families.end());
}

CommandRow update_portable_config_row(ApplyWebRemoteSection apply) {
  return desktop_command("update_portable_config", [apply = std::move(apply)](
      AppState& s, settings::PortableConfigUpdate config,
      std::optional<settings::AppConfig> base) -> Result<PortableConfigSaved> {
    config.base = std::move(base);
    if (auto saved = settings::update_portable_config(*s.settings(), std::move(config), s.events()); !saved) {
      return fail(saved.error());
    }
    PortableConfigSaved answer;
    if (apply) answer.web_remote_error = apply(s);
    return answer;
  }, arg<settings::PortableConfigUpdate>("config"), optional_arg<settings::AppConfig>("base"));
}

void register_settings_commands(CommandTable& t) {
  // The web remote's own section (its port and credentials) never reaches a
  // web client.
  // A window that asks while start-up is still loading the settings file
  // gets them once they are loaded, not a refusal it would keep.
  CommandRow portable = command("get_portable_config", [](AppState& s) {
    return s.loaded_settings(kSettingsLoadWait)->loaded();
  });
  portable.dispatch = [inner = std::move(portable.dispatch)](AppState& s, const json::Value& params) -> RemoteReply {
    auto answer = inner(s, params);
    const auto* text = answer ? std::get_if<std::string>(&*answer) : nullptr;
    if (text == nullptr) return answer;
    auto value = json::parse(*text);
    if (!value || !value->is_object()) return std::unexpected(std::string("Settings could not be read"));
    value->as_object().erase("web_remote");
    return json::to_string(*value);
  };
  t.add(std::move(portable));

  // Why config.yaml does not read while the program runs on the defaults in
  // its place; null when it read. The Settings page says so above the form.
  t.add(command("get_settings_load_error", [](AppState& s) -> Result<std::optional<std::string>> {
    return s.loaded_settings(kSettingsLoadWait)->load_error();
  }));

  t.add(update_portable_config_row({}));

  // The settings the program keeps for itself (where tokens are renewed,
  // the device's keys) are the desktop's: a web client can neither read nor
  // redirect them.
  const auto desktop_owned_keys = [](CommandRow row) {
    row.dispatch = [inner = std::move(row.dispatch)](AppState& s, const json::Value& params) -> RemoteReply {
      const json::Value* key = find_remote_param(params, "key");
      if (key != nullptr && key->is_string() && db::is_program_owned_setting(key->as_string())) {
        return std::unexpected(std::string(kNotAvailableInWebRemote) + ": the setting '" + key->as_string() +
                               "' is kept by the program itself");
      }
      return inner(s, params);
    };
    return row;
  };
  t.add(desktop_owned_keys(command("get_app_setting", [](AppState& s, std::string key) -> Result<std::optional<std::string>> {
    auto db = s.db().get();
    if (!db) return fail(db.error());
    return db::read_app_setting(*db->pool, key);
  }, arg<std::string>("key"))));

  t.add(desktop_owned_keys(command("set_app_setting", [](AppState& s, std::string key, std::string value) -> Result<void> {
    auto db = s.db().get();
    if (!db) return fail(db.error());
    if (auto stored = db::upsert_app_setting(*db, key, value); !stored) return stored;
    events::emit_event(s.events(), events::names::settings_app_setting_changed,
                       events::payloads::AppSettingChangedPayload{key, value});
    return {};
  }, arg<std::string>("key"), arg<std::string>("value"))));

  // Which issue status group the user picked for a project; kept in the
  // settings file, announced once saved.
  t.add(command("set_selected_status_group", [](AppState& s, std::string project_id, std::optional<std::string> group_name) {
    return s.settings()->change(
        [&](settings::AppConfig& config) { config.issue_preferences[project_id].selected_status_group = group_name; },
        [&] {
          events::emit_event(s.events(), events::names::issues_status_groups_changed,
                             events::payloads::StatusGroupsChangedPayload{project_id});
        });
  }, arg<std::string>("project_id"), optional_arg<std::string>("group_name")));

  t.add(command("list_monospace_fonts", [](AppState&) { return list_monospace_fonts(); }));
  t.add(command("get_local_ip", [](AppState&) { return get_local_ip(); }));
}

}  // namespace quaverlin::commands

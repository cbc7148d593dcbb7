// Changing the settings under the settings lock, and the portable
// configuration update of the front end.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/command_args.hpp"
#include "events/event_names.hpp"
#include "files/read_file.hpp"
#include "json/parse.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::settings {
namespace {

constexpr std::string_view kCommand = "update_portable_config";

// The argument as the command binding reads it from the invoke payload.
commands::ArgResult<PortableConfigUpdate> read_argument(std::string_view config_json) {
  // The JSON must be well formed, since value() is taken without a check. What comes back as an
  // error is therefore about the shape of the settings, not about the syntax.
  json::Value payload = json::Object{{"config", json::parse(config_json).value()}};
  return commands::read_command_arg_app_config<PortableConfigUpdate>(kCommand, "config",
                                                                     commands::InvokePayload(std::move(payload)));
}

// For tests that expect the argument to be readable. A failure is recorded and an empty update
// returned, so the test goes on and fails at its own checks as well.
PortableConfigUpdate argument(std::string_view config_json) {
  auto read = read_argument(config_json);
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error());
  return read.value_or(PortableConfigUpdate{});
}

// Members are built in the order they are declared, whatever the constructor's list says. env_
// comes first so that the environment is in place before the other members exist, and emitter_
// must precede receiver_, which subscribes to its bus. The subscription exists before the test
// body runs, so the events counted are those the test caused.
class PortableConfigUpdateTest : public ::testing::Test {
 protected:
  PortableConfigUpdateTest() : state_(stored()), receiver_(emitter_.bus().subscribe()) {}

  // Static because the constructor needs it before state_ exists. The web_remote section differs
  // from the defaults in each of its four values, so a section that was reset by mistake is
  // noticed. The record is handed to the state without being written to a file.
  static AppConfig stored() {
    AppConfig config = default_app_config();
    config.web_remote = {true, 9900, "remote", "kept-secret"};
    return config;
  }

  // The events that reached the bus since the last call.
  std::vector<std::string> events_sent() {
    std::vector<std::string> names;
    // The queue is emptied up to the first result that is not an event, so a second call returns
    // just what was sent in between.
    for (auto r = receiver_.try_recv(); r.is_event(); r = receiver_.try_recv()) names.push_back(r.event().event);
    return names;
  }

  testing::TempEnv env_;
  SettingsState state_;
  events::EventEmitter emitter_;
  events::EventReceiver receiver_;
};

TEST_F(PortableConfigUpdateTest, SavesReplacesAndAnnouncesOnce) {
  AppConfig next = state_.current();
  next.telemetry_enabled = false;
  next.keybindings.git_push = "P";
  ASSERT_TRUE(update_portable_config(state_, argument(records::to_json(next)), emitter_).has_value());
  // The whole list is compared, so a second announcement of the same change would fail just as a
  // missing one would.
  EXPECT_EQ(events_sent(), std::vector<std::string>{std::string(events::names::settings_portable_config_updated)});
  EXPECT_EQ(state_.current(), next);
  EXPECT_EQ(load_app_config().value(), next);
}

TEST_F(PortableConfigUpdateTest, UnreadableArgumentFailsWithTheArgumentText) {
  auto read = read_argument(R"({"diagnostic_mode":null})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(),
            "invalid args `config` for command `update_portable_config`: invalid type: null, expected a boolean");
  // The array has 17 elements. The first 16 fit their fields, with booleans in the fifth, sixth
  // and thirteenth places, so the length is the one thing wrong with it.
  auto too_long = read_argument("[{},{},{},{},true,false,{},{},{},{},{},{},true,{},{},{},1]");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error(),
            "invalid args `config` for command `update_portable_config`: invalid length 17, expected fewer elements "
            "in array");
}

TEST_F(PortableConfigUpdateTest, FailedSaveKeepsTheCurrentSettingsAndSendsNothing) {
  std::ofstream(env_.root() / "blocker") << "x";
  // A regular file as the configuration root makes creating the folder fail. The save has to come
  // before the new record is put in place and announced; otherwise the program would run on
  // settings that the next start does not find.
  env_.env().set("XDG_CONFIG_HOME", (env_.root() / "blocker").string());
  auto result = update_portable_config(state_, argument(R"({"telemetry_enabled":false})"), emitter_);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().text().starts_with("Failed to create config directory: ")) << result.error().text();
  EXPECT_TRUE(events_sent().empty());
  EXPECT_EQ(state_.current(), stored());
}

TEST_F(PortableConfigUpdateTest, ASettingsFileThatDoesNotReadIsNeverReplaced) {
  const auto path = get_config_path().value();
  std::filesystem::create_directories(path.parent_path());
  // The unclosed list makes the file unreadable after state_ was made from a good record. The
  // update must look at the file again before saving, because a save would replace text that the
  // user can still mend.
  const std::string broken = "appearance: [unclosed\n";
  std::ofstream(path, std::ios::binary) << broken;
  ASSERT_FALSE(load_app_config().has_value());
  auto refused = update_portable_config(state_, argument(R"({"telemetry_enabled":false})"), emitter_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), error::ErrorCode::config);
  EXPECT_TRUE(refused.error().text().starts_with("Settings file " + path.string() + " does not read; mend it"))
      << refused.error().text();
  EXPECT_EQ(files::read_file(path).value(), broken);
  EXPECT_EQ(state_.current(), stored()) << "nothing changed in memory that is not saved";
  EXPECT_TRUE(events_sent().empty());
}

// An update keeps track of whether web_remote was sent at all. Leaving it out means the sender
// does not know the section and the stored one stays; sending it empty means its defaults are
// wanted.
TEST_F(PortableConfigUpdateTest, RecordWithoutWebRemoteKeepsTheStoredSection) {
  ASSERT_TRUE(update_portable_config(state_, argument(R"({"telemetry_enabled":false})"), emitter_).has_value());
  EXPECT_EQ(state_.current().web_remote, stored().web_remote);
  EXPECT_FALSE(state_.current().telemetry_enabled);
  // Two elements end the array long before the position of web_remote, so this counts as left out
  // in the same way as a missing key.
  ASSERT_TRUE(update_portable_config(state_, argument("[{}, {}]"), emitter_).has_value());
  EXPECT_EQ(state_.current().web_remote, stored().web_remote);

  ASSERT_TRUE(update_portable_config(state_, argument(R"({"web_remote":{}})"), emitter_).has_value());
  EXPECT_EQ(state_.current().web_remote, WebRemoteConfig{});
  EXPECT_EQ(events_sent().size(), 3u);
}

TEST_F(PortableConfigUpdateTest, AnUnopenedPasswordSurvivesTheFormSendingItBackEmpty) {
  // These fields copy what a load leaves behind when the password does not open: switched off with
  // an empty password for this run, and the sealed text and the real switch kept beside them.
  AppConfig unopened = stored();
  unopened.web_remote.enabled = false;
  unopened.web_remote.password.clear();
  unopened.web_remote.unopened_sealed_password = "quaverlin-sealed:v1:AAAA";
  unopened.web_remote.unopened_enabled = true;
  SettingsState state(unopened);
  AppConfig shown = unopened;
  shown.telemetry_enabled = false;
  ASSERT_TRUE(update_portable_config(state, argument(records::to_json(shown)), emitter_).has_value());
  EXPECT_EQ(state.current().web_remote.unopened_sealed_password, "quaverlin-sealed:v1:AAAA");
  // The file is decoded, not loaded, because a load would try to open the sealed text and hide
  // what is stored.
  const auto saved = decode_app_config(files::read_file(get_config_path().value()).value()).value().web_remote;
  EXPECT_EQ(saved.password, "quaverlin-sealed:v1:AAAA");
  EXPECT_TRUE(saved.enabled) << "the form shows the remote off; sending that back switches nothing off";
  EXPECT_FALSE(state.current().web_remote.enabled);
  // A password typed into the form ends the special case: it replaces the kept sealed text, and a
  // normal load can open it.
  shown.web_remote.password = "new";
  ASSERT_TRUE(update_portable_config(state, argument(records::to_json(shown)), emitter_).has_value());
  EXPECT_EQ(load_app_config().value().web_remote.password, "new");
}

// Start-up found the file unreadable and runs on the defaults; the user
// mends the file while the program runs. The next change is made on the
// mended file, never on the defaults; the form's whole record, built from
// the defaults it was shown, is refused instead.
TEST(SettingsState, AFileMendedWhileRunningOnTheDefaultsIsReadBeforeAnyChange) {
  // Each change is run twice: first while the file does not read, when it must be refused in both
  // cases, and again after the file was mended, when `refusal` decides what is expected.
  struct Case {
    std::string label;
    std::function<Result<void>(SettingsState&, events::EventEmitter&)> change;
    std::string refusal;  // empty: the change is made
  };
  const std::vector<Case> cases{
      {"a status group picked",
       [](SettingsState& state, events::EventEmitter&) {
         return state.change([](AppConfig& c) { c.issue_preferences["p"].selected_status_group = "G"; });
       },
       ""},
      {"the Settings form saved with the defaults as its base",
       [](SettingsState& state, events::EventEmitter& emitter) {
         AppConfig edited = default_app_config();
         edited.appearance.mono_font = "Iosevka";
         return update_portable_config(
             state, PortableConfigUpdate{edited, false, default_app_config()}, emitter);
       },
       std::string(kSettingsFileMended)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempEnv env;
    events::EventEmitter emitter;
    auto receiver = emitter.bus().subscribe();
    const auto path = get_config_path().value();
    std::filesystem::create_directories(path.parent_path());
    // This is valid YAML, but `up` takes a list of keys and not a single string, so the file fails
    // as a settings record.
    const std::string broken = "keybindings: {up: k}\n";
    std::ofstream(path, std::ios::binary) << broken;
    const auto cause = load_app_config();
    ASSERT_FALSE(cause.has_value());
    // The state runs on the defaults and keeps the cause as its load_error(). It is given the
    // emitter because it announces a file read again by itself, even when the change that led to
    // the reading is refused.
    SettingsState state(SettingsState::UnreadableFile{cause.error().text(), &emitter});
    EXPECT_EQ(state.load_error(), cause.error().text());

    // While it does not read, nothing replaces it.
    auto refused = c.change(state, emitter);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().text().starts_with("Settings file " + path.string() + " does not read; mend it"))
        << refused.error().text();
    EXPECT_EQ(files::read_file(path).value(), broken);
    EXPECT_TRUE(state.load_error().has_value());
    EXPECT_FALSE(receiver.try_recv().is_event());

    // The theme and the git_push key mark the mended file. Neither change touches them, so finding
    // them on disk afterwards shows that the file was not overwritten with the defaults.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "appearance: {theme_id: \"x/y\"}\n"
                                                               "keybindings: {git_push: g}\n";
    auto changed = c.change(state, emitter);
    if (c.refusal.empty()) {
      ASSERT_TRUE(changed.has_value()) << changed.error().display();
      EXPECT_EQ(state.current().issue_preferences.at("p").selected_status_group, "G");
    } else {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().text(), c.refusal);
      // The refused form leaves no trace in memory: its Iosevka font is not taken over.
      EXPECT_EQ(state.current().appearance.mono_font, default_app_config().appearance.mono_font);
    }
    const AppConfig on_disk = load_app_config().value();
    EXPECT_EQ(on_disk.appearance.theme_id, "x/y");
    EXPECT_EQ(on_disk.keybindings.git_push, "g");
    // This holds for the refused case as well. The state has taken over the mended file and
    // dropped its load error before it refuses, so an error from a change does not mean that the
    // settings in memory stayed the same.
    EXPECT_EQ(state.current(), on_disk);
    EXPECT_EQ(state.load_error(), std::nullopt);
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent.is_event()) << "open forms read the settings again";
    EXPECT_EQ(sent.event().event, events::names::settings_portable_config_updated);
  }
}

// Hand edits of config.yaml, as editors make them: rewriting the file in
// place, or writing a new file and renaming it over the old one.
void edit_in_place(const std::filesystem::path& path, std::string_view text) {
  // The existing file is truncated and written again, so the path keeps leading to the same file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The path leads to a different file afterwards, so a check that kept watching the old file would
// miss this edit. The new text is written in the same folder, which keeps the rename within one
// file system.
void edit_by_rename(const std::filesystem::path& path, std::string_view text) {
  const auto written = path.string() + ".edit";
  std::ofstream(written, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::rename(written, path);
}

// config.yaml read fine at start-up and is edited by hand while the program
// runs. The next change, whatever makes it, is made on the edited file: a
// partial change keeps the edit, the Settings form's edit of what it read is
// put onto the edited file, and a whole record sent without what it was
// built from is refused so that the form reads again.
TEST(SettingsState, AFileEditedWhileRunningIsReadBeforeTheNextChange) {
  // An `edit` is made behind the state's back, then `change` goes through the state. `terminal` is
  // what the form's edit must have left on disk, and is empty for rows that do not save one.
  struct Case {
    std::string label;
    std::function<void(const std::filesystem::path&, std::string_view)> edit;
    // `shown`: the settings as read before the edit.
    std::function<Result<void>(SettingsState&, const AppConfig& shown, events::EventEmitter&)> change;
    bool refused;
    // The form's own edit, when it is saved.
    std::string terminal;
  };
  const auto status_group = [](SettingsState& state, const AppConfig&, events::EventEmitter&) {
    return state.change([](AppConfig& c) { c.issue_preferences["p1"].selected_status_group = "Open"; });
  };
  // Makes the form's change with or without a base. Given the base, the update can tell that
  // terminal.linux is the one field the user altered and put just that onto the edited file.
  // Without it, the old editor value in the record looks like something the user wants, so the
  // update has to be refused.
  const auto form = [](bool with_base) {
    return [with_base](SettingsState& state, const AppConfig& shown, events::EventEmitter& emitter) {
      AppConfig edited = shown;
      edited.terminal.linux = "kitty";
      std::optional<AppConfig> base;
      if (with_base) base = shown;
      return update_portable_config(state, PortableConfigUpdate{edited, true, base}, emitter);
    };
  };
  const std::vector<Case> cases{
      {"a status group picked after an edit in place", edit_in_place, status_group, false, ""},
      {"a status group picked after an editor replaced the file", edit_by_rename, status_group, false, ""},
      {"the Settings form saved with what it read as its base", edit_in_place, form(true), false, "kitty"},
      {"the Settings form saved whole", edit_by_rename, form(false), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempEnv env;
    events::EventEmitter emitter;
    auto receiver = emitter.bus().subscribe();
    const auto path = get_config_path().value();
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << "editor: {linux: \"\"}\n";
    // The state starts from a file that read without error, so what it later finds changed on disk
    // is the edit below and not a first load.
    SettingsState state(load_app_config().value(), &emitter);
    const AppConfig shown = state.current();
    // What runs as the settings say reads them again each time it is called.
    std::vector<std::string> followed;
    // The follower asks the state for its current settings while it is being called. The state
    // must therefore have the new record in place by then and must not hold a lock that current()
    // needs.
    state.set_follower([&] { followed.push_back(state.current().editor.linux); });

    // The edit alters two sections that none of the changes touch, so both values must still be on
    // disk afterwards.
    c.edit(path, "editor: {linux: code}\nconflicts: {automation: suggest-only}\n");
    auto changed = c.change(state, shown, emitter);
    // Exactly one entry is expected, even in the rows where the change goes on to save.
    EXPECT_EQ(followed, std::vector<std::string>{"code"}) << "the edit read again is followed, the change refused or not";
    const AppConfig on_disk = load_app_config().value();
    EXPECT_EQ(on_disk.editor.linux, "code");
    EXPECT_EQ(on_disk.conflicts.automation, ConflictAutomation::suggest_only);
    if (c.refused) {
      ASSERT_FALSE(changed.has_value());
      EXPECT_EQ(changed.error().text(), kSettingsFileEdited);
      EXPECT_EQ(on_disk.terminal.linux, "") << "nothing was saved over the edit";
    } else {
      ASSERT_TRUE(changed.has_value()) << changed.error().display();
      EXPECT_EQ(on_disk.terminal.linux, c.terminal);
      // Among the rows that are not refused, an empty terminal marks those that picked a status
      // group.
      if (c.terminal.empty()) {
        EXPECT_EQ(on_disk.issue_preferences.at("p1").selected_status_group, "Open");
      }
    }
    // Memory and file agree in the refused row too: the edit was taken over although the form's
    // record was not.
    EXPECT_EQ(state.current(), on_disk);
    auto sent = receiver.try_recv();
    ASSERT_TRUE(sent.is_event()) << "open forms read the settings again";
    EXPECT_EQ(sent.event().event, events::names::settings_portable_config_updated);

    // The program's own saves are no edits: the form read again saves, and
    // so does the next change.
    AppConfig again = state.current();
    // Here the form starts from what the state holds now, which is also how a refused form gets
    // its edit saved. If the state took its own last write for an edit by hand, one of the two
    // saves below would trip over it.
    again.terminal.linux = "foot";
    ASSERT_TRUE(update_portable_config(state, PortableConfigUpdate{again, true, state.current()}, emitter));
    ASSERT_TRUE(state.change([](AppConfig& c) { c.issue_preferences["p2"].selected_status_group = "Done"; }));
    const AppConfig saved = load_app_config().value();
    EXPECT_EQ(saved.terminal.linux, "foot");
    EXPECT_EQ(saved.editor.linux, "code");
    EXPECT_EQ(state.current(), saved);
  }
}

// The user's telemetry switches as the error reports and the skills tool
// ask them: config.yaml's as it stands, and off while they are not known.
TEST(SettingsState, TelemetryIsOffWhileTheSwitchIsNotKnown) {
  // The state is made by a function because it has to be built inside the loop, after that row's
  // TempEnv exists.
  struct Case {
    std::string label;
    std::function<std::unique_ptr<SettingsState>()> state;
    std::optional<std::string> file;  // written after the state was made
    bool allowed;
  };
  // Both switches get the same value, which lets a single `allowed` stand for the two checks at
  // the end.
  const auto record = [](bool on) {
    return [on] {
      AppConfig config = default_app_config();
      config.telemetry_enabled = on;
      config.skills_telemetry_enabled = on;
      return std::make_unique<SettingsState>(config);
    };
  };
  const auto unreadable = [] { return std::make_unique<SettingsState>(SettingsState::UnreadableFile{"bad"}); };
  const std::string off = "telemetry_enabled: false\nskills_telemetry_enabled: false\n";
  const std::string broken = off + "web_remote: [\n";
  // Without a file, a known record decides by its own switches, but defaults standing in for an
  // unreadable file count as unknown and give off, even once that file is gone. A file that reads
  // wins over the record in both directions. `{}` sets nothing and so yields the defaults, which
  // have both switches on; the mended file likewise names one switch and leaves the other at its
  // default.
  const std::vector<Case> cases{
      {"no file, switched on", record(true), std::nullopt, true},
      {"no file, switched off", record(false), std::nullopt, false},
      {"start-up has not loaded the settings",
       [] { return std::make_unique<SettingsState>(SettingsState::StillLoading{}); }, std::nullopt, false},
      {"the defaults stand in for a file that did not read", unreadable, broken, false},
      {"the defaults stand in for a file removed since", unreadable, std::nullopt, false},
      {"the file was mended since", unreadable, std::string("telemetry_enabled: true\n"), true},
      {"the file no longer reads", record(true), broken, false},
      {"the file was switched off by hand", record(true), off, false},
      {"the file was switched on by hand", record(false), std::string("{}\n"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempEnv env;
    // The state is made before the file is written, so the expected answers come out only if
    // telemetry_allowed looks at the file when it is asked and not at what was known at the start.
    auto state = c.state();
    if (c.file) {
      const auto path = get_config_path().value();
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *c.file;
    }
    // The pointer to member picks which of the two switches is asked for.
    EXPECT_EQ(state->telemetry_allowed(&AppConfig::telemetry_enabled), c.allowed);
    EXPECT_EQ(state->telemetry_allowed(&AppConfig::skills_telemetry_enabled), c.allowed);
  }
}

TEST(SettingsState, ChangeBuildsFromACopyOfTheCurrentRecord) {
  testing::TempEnv env;
  SettingsState state(default_app_config());
  int announced = 0;
  // The optional second argument runs after a successful change. The next call passes none, so the
  // counter must stay at 1.
  ASSERT_TRUE(state.change([](AppConfig& c) { c.issue_preferences["p1"].selected_status_group = "Doing"; },
                           [&] { ++announced; })
                  .has_value());
  ASSERT_TRUE(state.change([](AppConfig& c) { c.issue_preferences["p2"].selected_status_group = "Done"; })
                  .has_value());
  EXPECT_EQ(announced, 1);
  // The second change was built on the result of the first: starting from the original defaults
  // again would leave p2 alone.
  EXPECT_EQ(state.current().issue_preferences.size(), 2u);
  EXPECT_EQ(load_app_config().value(), state.current());
}

}  // namespace
}  // namespace quaverlin::settings

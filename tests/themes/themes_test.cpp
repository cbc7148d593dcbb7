/*
 * Runs theme search, install, uninstall and loading against a local HTTP server and real ZIP
 * packages built in memory. A test registers replies, calls the theme functions with the fixture's
 * state, then looks at the returned value, the files under the themes folder, the settings or the
 * requests the server saw. Replies are matched by exact target, so a wrongly built address shows
 * up as a 404. The last tests write theme files by hand and need no server, because they cover
 * just the loading and merging of includes.
 */
#include <zip.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "agent_config_commands/agent_fixture.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "logging/logger.hpp"
#include "settings/config_file.hpp"
#include "settings/settings_state.hpp"
#include "support/temp_dir.hpp"
#include "themes/static_http_server.hpp"
#include "themes/theme_install.hpp"
#include "themes/theme_json.hpp"
#include "themes/theme_registry.hpp"

namespace quaverlin::themes {
namespace {

using testing::AgentFixture;
using testing::read_text;
using testing::StaticHttpServer;

// A VSIX package built the way extension packagers build them.
std::string build_vsix(const std::vector<std::pair<std::string, std::string>>& entries) {
  // The archive is written to a growable memory source instead of a file. It is complete once
  // zip_close has run, and is then read back through the same source.
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  // Opening the archive hands it one reference to the source, which zip_close gives up. This extra
  // reference keeps the buffer alive for the reading below; without it the bytes would be gone
  // after the close.
  zip_source_keep(buffer);
  zip_t* zip = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  for (const auto& [name, content] : entries) {
    // The last argument, 0, leaves ownership of the bytes with the caller. libzip does not copy
    // them and reads them during zip_close, so the strings in entries must stay unchanged until
    // then.
    zip_source_t* data = zip_source_buffer(zip, content.data(), content.size(), 0);
    zip_file_add(zip, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  }
  zip_close(zip);
  zip_source_open(buffer);
  // The position at the end of the source is the archive's size; the second seek returns to the
  // start so that the read covers all of it.
  zip_source_seek(buffer, 0, SEEK_END);
  const auto size = zip_source_tell(buffer);
  zip_source_seek(buffer, 0, SEEK_SET);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  // Gives up the reference taken by zip_source_keep, now that the bytes are copied out.
  zip_source_free(buffer);
  zip_error_fini(&error);
  return bytes;
}

// The test server speaks plain HTTP, which registry downloads otherwise refuse, so the allowance
// is on for the fixture's lifetime. The destructor turns it off again, so later tests start with
// the HTTPS rule in force.
struct ThemeFixture : AgentFixture {
  ThemeFixture() { http_fetch::allow_loopback_http_for_testing(true); }
  ~ThemeFixture() { http_fetch::allow_loopback_http_for_testing(false); }
  StaticHttpServer registry;
};

TEST(ThemeRegistry, SearchAndDetailReadTheRegistryAtItsConfiguredAddress) {
  ThemeFixture fx;
  // The target holds the query as it must be escaped: the space as %20 and é as its two UTF-8
  // bytes, %C3%A9. Any other spelling would miss this route and the search would fail.
  fx.registry.set("/api/-/search?query=night%20owl%C3%A9&category=Themes&size=50&sortBy=downloadCount&sortOrder=desc",
                  R"({"extensions":[{"name":"owl","namespace":"sdras","downloadCount":5,"files":{"download":"d"}},)"
                  R"({"name":"nofile","namespace":"x","files":{}}]})");
  // The base address ends in extra slashes, yet the request must still start with a single "/api".
  // Of the two extensions in the reply, "nofile" has no download and is left out, and "owl" shows
  // its plain name because it has no display name.
  auto found = search_registry_themes(fx.state(), "night owlé", fx.registry.url("//"));
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ(found->at(0).extension_id, "sdras.owl");
  EXPECT_EQ(found->at(0).display_name, "owl");

  // The reply carries no version, which is why "unknown" is expected below. Its manifest address
  // leads to a second request, where the themes are listed.
  fx.registry.set("/api/sdras/owl", R"({"name":"owl","namespace":"sdras","files":{"download":")" +
                                        fx.registry.url("/owl.vsix") + R"(","manifest":")" +
                                        fx.registry.url("/manifest") + R"("}})");
  // The "Light" entry has no path, so there is no file to install and one theme remains. "vs-dark"
  // is turned into the type "dark".
  fx.registry.set("/manifest", R"({"contributes":{"themes":[{"label":"Night Owl","uiTheme":"vs-dark",)"
                               R"("path":"./themes/Night Owl.json"},{"label":"Light","uiTheme":"vs"}]}})");
  auto detail = get_extension_detail(fx.state(), "sdras", "owl", fx.registry.url());
  ASSERT_TRUE(detail) << detail.error().display();
  EXPECT_EQ(detail->version, "unknown");
  ASSERT_EQ(detail->themes.size(), 1U);
  EXPECT_EQ(detail->themes[0].theme_type, "dark");

  EXPECT_EQ(get_extension_detail(fx.state(), "a", "b", fx.registry.url()).error().text(),
            "Extension detail returned HTTP 404 Not Found");
  // Each name is one segment: one that climbs reaches no other extension.
  EXPECT_EQ(get_extension_detail(fx.state(), "other/../sdras", "owl", fx.registry.url()).error().text(),
            "Extension detail returned HTTP 404 Not Found");
  EXPECT_EQ(fetch_extension_readme(fx.state(), "http://example.invalid/README").error().text(),
            "Only HTTPS URLs are allowed for registry operations");
}

// Without an address of their own, the commands ask the registry the
// settings name, as the window's theme search does.
TEST(ThemeRegistry, SearchAndDetailAskTheRegistryTheSettingsName) {
  ThemeFixture fx;
  // The configured address ends in a slash, which must not be doubled when the API path is
  // appended.
  ASSERT_TRUE(fx.state().settings()->change(
      [&](settings::AppConfig& config) { config.appearance.theme_registry_url = fx.registry.url("/"); }));
  const std::string search = "/api/-/search?query=a%2Fb%26c&category=Themes&size=50&sortBy=downloadCount&sortOrder=desc";
  fx.registry.set(search, R"({"extensions":[{"name":"owl","namespace":"sdras","files":{"download":"d"}}]})");
  // A slash inside the namespace is sent as %2F, so it stays part of one path segment. The empty
  // "files" then makes the detail fail for want of a download, which proves that this very route
  // answered.
  fx.registry.set("/api/sdr%2Fas/owl", R"({"name":"owl","namespace":"sdr/as","files":{}})");
  auto found = search_registry_themes(fx.state(), "a/b&c", std::nullopt);
  ASSERT_TRUE(found) << found.error().display();
  ASSERT_EQ(found->size(), 1U);
  EXPECT_EQ(get_extension_detail(fx.state(), "sdr/as", "owl", std::nullopt).error().text(),
            "Extension has no download URL");
  // The exact list shows that both calls used the address from the settings, in order, and asked
  // for nothing more.
  EXPECT_EQ(fx.registry.requests(), (std::vector<std::string>{search, "/api/sdr%2Fas/owl"}));
}

// The manifest the registry names is fetched over HTTPS only, and one that
// cannot be had fails the detail rather than answering it without themes.
TEST(ThemeRegistry, ADetailWhoseManifestCannotBeHadFails) {
  ThemeFixture fx;
  fx.registry.set("/empty", "{}");
  fx.registry.set("/failing", "{}", 500);
  fx.registry.set("/broken", "not json");
  // Registers the same extension again with another manifest address, so one extension can be
  // tried with several manifests. The result is folded into one string, either the number of
  // themes or the error text, so success and failure are compared alike.
  const auto detail_naming = [&](const std::string& manifest) {
    fx.registry.set("/api/a/b", R"({"files":{"download":")" + fx.registry.url("/b.vsix") + R"(","manifest":")" +
                                    fx.registry.url(manifest) + R"("}})");
    auto detail = get_extension_detail(fx.state(), "a", "b", fx.registry.url());
    return detail ? fmt::format("{} themes", detail->themes.size()) : detail.error().text();
  };
  // A manifest that parses but contributes nothing is a valid answer with no themes, unlike the
  // failures that follow.
  EXPECT_EQ(detail_naming("/empty"), "0 themes");
  EXPECT_EQ(detail_naming("/failing"), "Extension manifest returned HTTP 500 Internal Server Error");
  EXPECT_TRUE(detail_naming("/broken").starts_with("Failed to parse extension manifest: ")) << detail_naming("/broken");
  // With the tests' loopback allowance off, the manifest's plain-HTTP
  // address is refused without being asked (the registry's own address is
  // the caller's or the settings' to choose).
  const auto asked = fx.registry.requests().size();
  http_fetch::allow_loopback_http_for_testing(false);
  EXPECT_EQ(detail_naming("/empty"), "Only HTTPS URLs are allowed for registry operations");
  http_fetch::allow_loopback_http_for_testing(true);
  // The one extra request is the detail itself; asking for the manifest would have made it two.
  EXPECT_EQ(fx.registry.requests().size(), asked + 1);
}

TEST(ThemeInstall, ARealVsixInstallsItsThemesAndIncludesAndUninstallsCleanly) {
  ThemeFixture fx;
  const std::string theme = R"({"name":"Night Owl","include":"./base.json","colors":{"a":"#000"}})";
  // Four of these entries must not reach the disk as copies: the package manifest, the upper-case
  // extension, the name with a backslash and, as no file bears that name, nothing for the missing
  // contribution. The nested JSON is copied although no contribution or include names it.
  fx.registry.set("/owl.vsix", build_vsix({{"extension/package.json", "{}"},
                                           {"extension/themes/Night Owl.json", theme},
                                           {"extension/themes/base.json", R"({"colors":{"b":"#fff"}})"},
                                           {"extension/themes/nested/more.json", "{}"},
                                           {"extension/themes/UPPER.JSON", "{}"},
                                           {"extension/themes/..\\evil.json", "{}"}}));
  // Each character of the label that is not kept becomes its own hyphen: the space and "(" give
  // "--", and so do ")" and "+". The second contribution names a file the package lacks; it is
  // dropped and the install still succeeds with the first.
  const std::vector<config_records::ThemeContribution> contributions{
      {"Night Owl (No Italics)+", "dark", "./themes/Night Owl.json"}, {"Missing", "light", "themes/none.json"}};
  auto installed = install_theme_extension(fx.state(), fx.registry.url("/owl.vsix"), "sdras.owl", contributions);
  ASSERT_TRUE(installed) << installed.error().display();
  ASSERT_EQ(installed->size(), 1U);
  EXPECT_EQ(installed->at(0).id, "sdras.owl/Night-Owl--No-Italics--");
  const auto folder = *settings::get_themes_dir() / "sdras.owl";
  auto loaded = load_theme_json(fx.state(), installed->at(0).id);
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The loaded theme has its include merged in, and the "include" key itself is gone.
  EXPECT_EQ(*loaded, json::parse(R"({"name":"Night Owl","colors":{"a":"#000","b":"#fff"}})").value());
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(folder).generic_string());
  }
  // Paths are relative to the extension's folder. The theme's own file sits at the top under its
  // slug, while the copies keep their package paths so that relative includes can still be found.
  EXPECT_EQ(names, (std::set<std::string>{"extension/themes/Night Owl.json", "extension/themes/base.json",
                                          "extension/themes/nested/more.json", "Night-Owl--No-Italics--.json"}));
  const auto events = fx.events(2);
  EXPECT_TRUE(std::ranges::any_of(events, [](const auto& e) { return e.first == "themes:changed"; }));

  // "." is the themes folder itself, not a theme: nothing is removed.
  EXPECT_EQ(uninstall_theme_extension(fx.state(), ".").error().text(), "Invalid path component: .");
  EXPECT_TRUE(std::filesystem::exists(folder / "Night-Owl--No-Italics--.json"));
  ASSERT_TRUE(uninstall_theme_extension(fx.state(), "sdras.owl"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_TRUE(uninstall_theme_extension(fx.state(), "sdras.owl"));  // not installed: still fine
}

TEST(ThemeInstall, BadIdsUrlsAndPackagesAreRefusedWithoutLeavingAFolder) {
  ThemeFixture fx;
  // These ids would become folder names, so separators and double dots are refused, even inside a
  // name as in "x..y". Nothing is registered at "/x": a download would report 404, so this error
  // shows the id is checked first.
  for (const std::string id : {"", ".", "a/b", "a\\b", "..", "x..y"}) {
    EXPECT_EQ(install_theme_extension(fx.state(), fx.registry.url("/x"), id, {}).error().text(),
              "Invalid path component: " + id);
  }
  EXPECT_EQ(install_theme_extension(fx.state(), "http://example.invalid/x.vsix", "a.b", {}).error().text(),
            "Only HTTPS URLs are allowed for registry operations");
  fx.registry.set("/junk.vsix", "not a zip");
  EXPECT_TRUE(install_theme_extension(fx.state(), fx.registry.url("/junk.vsix"), "a.b", {{"L", "dark", "t.json"}})
                  .error()
                  .text()
                  .starts_with("VSIX is not a valid ZIP archive: "));
  // A readable archive without the wanted theme gives a different error from a file that is no
  // archive at all.
  fx.registry.set("/empty.vsix", build_vsix({{"extension/package.json", "{}"}}));
  EXPECT_EQ(install_theme_extension(fx.state(), fx.registry.url("/empty.vsix"), "a.b", {{"L", "dark", "t.json"}})
                .error()
                .text(),
            "No theme files could be extracted from the VSIX archive");
  // Covers the two failures above, both of which had got as far as a finished download.
  EXPECT_FALSE(std::filesystem::exists(*settings::get_themes_dir() / "a.b"));
  EXPECT_EQ(install_theme_extension(fx.state(), fx.registry.url("/gone.vsix"), "a.b", {}).error().text(),
            "VSIX download returned HTTP 404 Not Found");
}

// A reinstall replaces the installed copy only once the new one is whole: one
// that fails leaves it as it was, and one that succeeds replaces a link that
// stood there without writing through it.
TEST(ThemeInstall, AReinstallReplacesTheThemeOnlyOnceTheNewOneIsWhole) {
  ThemeFixture fx;
  const auto themes = *settings::get_themes_dir();
  const auto folder = themes / "a.b";
  const std::vector<config_records::ThemeContribution> contributions{{"L", "dark", "themes/t.json"}};
  fx.registry.set("/v1.vsix",
                  build_vsix({{"extension/themes/t.json", "{\"v\":1}"}, {"extension/themes/old.json", "{}"}}));
  fx.registry.set("/v2.vsix", build_vsix({{"extension/themes/t.json", "{\"v\":2}"}}));
  fx.registry.set("/bad.vsix", build_vsix({{"extension/package.json", "{}"}}));
  fx.registry.set("/junk.vsix", "not a zip");
  ASSERT_TRUE(install_theme_extension(fx.state(), fx.registry.url("/v1.vsix"), "a.b", contributions));
  // Lists what stands directly inside each folder under the themes folder, as "folder/name". A
  // work folder left behind with something in it would appear here too, so comparing listings
  // checks for leftovers as well as for the theme.
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(themes)) {
      for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
        names.insert(entry.path().filename().string() + "/" + file.path().filename().string());
      }
    }
    return names;
  };
  const auto before = listing();
  // The two packages fail at different points: the first opens but holds no theme, the second
  // cannot be opened.
  for (const std::string package : {"/bad.vsix", "/junk.vsix"}) {
    EXPECT_FALSE(install_theme_extension(fx.state(), fx.registry.url(package), "a.b", contributions));
    EXPECT_EQ(listing(), before) << package;
  }
  EXPECT_EQ(read_text(folder / "L.json"), "{\"v\":1}");

  const auto elsewhere = fx.home() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  testing::write_text(elsewhere / "L.json", "mine");
  // The installed folder has to go first, because a link cannot be created where something already
  // stands.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(elsewhere, folder);
  auto installed = install_theme_extension(fx.state(), fx.registry.url("/v2.vsix"), "a.b", contributions);
  ASSERT_TRUE(installed) << installed.error().display();
  EXPECT_EQ(installed->at(0).file_path, (folder / "L.json").string());
  EXPECT_FALSE(std::filesystem::is_symlink(folder));
  EXPECT_EQ(read_text(folder / "L.json"), "{\"v\":2}");
  // The file behind the link has the same name as the theme's file, so an install that wrote
  // through the link would have overwritten "mine".
  EXPECT_EQ(read_text(elsewhere / "L.json"), "mine");
  // The old folder's contents are not merged in: the theme file and the copied "extension" folder
  // are all that stands there.
  EXPECT_EQ(listing(), (std::set<std::string>{"a.b/L.json", "a.b/extension"}));
}

// A run killed during an install leaves its work folder beside the themes;
// the next install or uninstall puts a theme it had moved aside back.
TEST(ThemeInstall, AnInstallKilledMidwayIsRepairedByTheNextInstallOrUninstall) {
  ThemeFixture fx;
  const auto themes = *settings::get_themes_dir();
  fx.registry.set("/other.vsix", build_vsix({{"extension/t.json", "{}"}}));
  // Both steps work on "x.y", which is neither of the damaged themes, so the repair has to cover
  // the whole themes folder and not just the extension being handled.
  const std::vector<std::pair<std::string, std::function<bool()>>> next_steps{
      {"install",
       [&] {
         return !!install_theme_extension(fx.state(), fx.registry.url("/other.vsix"), "x.y", {{"X", "dark", "t.json"}});
       }},
      {"uninstall", [&] { return !!uninstall_theme_extension(fx.state(), "x.y"); }}};
  for (const auto& [name, next_step] : next_steps) {
    SCOPED_TRACE(name);
    // Killed between its two renames: the installed copy aside, the new one whole.
    testing::write_text(themes / ".a.b.install-Kill01" / "old" / "L.json", R"({"v":1})");
    // The new copy is whole, yet version 1 is expected back: when the theme is missing from its
    // place, the copy under "old" is the one restored.
    testing::write_text(themes / ".a.b.install-Kill01" / "new" / "L.json", R"({"v":2})");
    // Killed with the theme in place (while extracting, or after the swap).
    testing::write_text(themes / "c.d" / "L.json", "mine");
    // Here "c.d" is still in place, so neither copy in its work folder may replace it; both are
    // thrown away with the folder.
    testing::write_text(themes / ".c.d.install-Kill02" / "old" / "L.json", "stale");
    testing::write_text(themes / ".c.d.install-Kill02" / "new" / "L.json", "partial");

    ASSERT_TRUE(next_step());
    auto loaded = load_theme_json(fx.state(), "a.b/L");
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(read_text(themes / "a.b" / "L.json"), R"({"v":1})");
    EXPECT_EQ(read_text(themes / "c.d" / "L.json"), "mine");
    // Work folders begin with a dot, so no such name may remain once the step has run.
    for (const auto& entry : std::filesystem::directory_iterator(themes)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with('.')) << entry.path();
    }
    // Clears both themes for the next round. If "a.b" stayed, the second step would find it in
    // place and its restoring would go untested.
    std::filesystem::remove_all(themes / "a.b");
    std::filesystem::remove_all(themes / "c.d");
  }
}

TEST(ThemeInstall, AnEntryLargerThanTheCapIsRefused) {
  ThemeFixture fx;
  // One byte past the cap is the smallest size that has to be refused.
  const std::string big(kMaxThemeEntryBytes + 1, ' ');
  fx.registry.set("/big.vsix", build_vsix({{"extension/t.json", big}}));
  auto refused = install_theme_extension(fx.state(), fx.registry.url("/big.vsix"), "a.b", {{"L", "dark", "t.json"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("larger than allowed"), std::string::npos);
}

// The settings list what is installed (the themes view reads that list):
// an install puts its extension there once, an uninstall takes it off.
TEST(ThemeInstall, InstallAndUninstallKeepTheSettingsListOfInstalledThemes) {
  ThemeFixture fx;
  const auto ids_of = [](const settings::AppConfig& config) {
    std::vector<std::string> out;
    for (const auto& e : config.appearance.installed_themes) out.push_back(e.extension_id);
    return out;
  };
  // One helper reads the settings held in memory and the next loads them from storage, so a change
  // that reached just one of the two is noticed.
  const auto ids = [&] { return ids_of(fx.state().settings()->current()); };
  const auto stored_ids = [&] { return ids_of(settings::load_app_config().value()); };
  const auto folder = *settings::get_themes_dir() / "sdras.owl";
  testing::write_text(folder / "Old.json", "{}");
  // The installed state is set up by hand: a folder on disk, an entry in the list, and one of its
  // themes selected. The other extension is there to show that its entry is left alone.
  ASSERT_TRUE(fx.state().settings()->change([](settings::AppConfig& config) {
    config.appearance.installed_themes = {{"other.ext", "Other", "other", "1", {}},
                                          {"sdras.owl", "Night Owl", "sdras", "1", {{"sdras.owl/Old", "Old", "dark", "x"}}}};
    config.appearance.theme_id = "sdras.owl/Old";
  }));

  ASSERT_TRUE(uninstall_theme_extension(fx.state(), "sdras.owl"));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(ids(), std::vector<std::string>{"other.ext"});
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"other.ext"});
  // The selected theme belonged to the removed extension, so the selection falls back to the
  // default instead of naming a missing file.
  EXPECT_EQ(fx.state().settings()->current().appearance.theme_id, settings::kDefaultThemeId);

  fx.registry.set("/owl.vsix", build_vsix({{"extension/package.json", R"({"displayName":"Night Owl","version":"2.0.1"})"},
                                           {"extension/themes/owl.json", "{}"}}));
  fx.registry.set("/plain.vsix", build_vsix({{"extension/themes/owl.json", "{}"}}));
  const std::vector<config_records::ThemeContribution> contributions{{"Owl", "dark", "themes/owl.json"}};
  // ASSERT_TRUE returns from the lambda alone, so after a failed install the test goes on to the
  // checks below.
  const auto install = [&](const std::string& package) {
    auto installed = install_theme_extension(fx.state(), fx.registry.url(package), "sdras.owl", contributions);
    ASSERT_TRUE(installed) << installed.error().display();
  };
  // Without a manifest the id names it; a reinstall takes the earlier entry's place.
  install("/plain.vsix");
  // For "sdras.owl" the name is the part after the dot, since this package has no package.json to
  // give a display name.
  EXPECT_EQ(fx.state().settings()->current().appearance.installed_themes.back().name, "owl");
  install("/owl.vsix");
  EXPECT_EQ(ids(), (std::vector<std::string>{"other.ext", "sdras.owl"}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"other.ext", "sdras.owl"}));
  const auto entry = fx.state().settings()->current().appearance.installed_themes.back();
  using Texts = std::vector<std::string>;
  // Name and version now come from the package's manifest, while the publisher is the first part
  // of the id.
  EXPECT_EQ((Texts{entry.name, entry.publisher, entry.version}), (Texts{"Night Owl", "sdras", "2.0.1"}));
  ASSERT_EQ(entry.themes.size(), 1U);
  EXPECT_EQ((Texts{entry.themes[0].id, entry.themes[0].label, entry.themes[0].file_path}),
            (Texts{"sdras.owl/Owl", "Owl", (folder / "Owl.json").string()}));
}

// Labels that come to one slug, or a slug that is an include's name, get
// files of their own, and each id names its theme's file; a theme whose own
// file is copied as an include keeps its plain name.
TEST(ThemeInstall, ThemesWhoseNamesCollideGetFilesOfTheirOwn) {
  // Calls the extraction directly with a plain folder, so no server, settings or installed state
  // is involved.
  testing::TempDir dir;
  const std::string package = build_vsix({{"extension/themes/base.json", R"({"colors":{"base":"#000"}})"},
                                          {"extension/themes/plus.json", R"({"name":"plus"})"},
                                          {"extension/themes/minus.json", R"({"name":"minus"})"},
                                          {"extension/themes/other.json", R"({"name":"other"})"},
                                          {"extension/themes/dark.json", R"({"name":"dark"})"}});
  // "Dark+" and "Dark-" both give the slug "Dark-"; the first keeps it and the second gets "-2"
  // appended, making "Dark--2". "base" clashes with base.json and becomes "base-2". "dark" matches
  // just its own source file and stays as it is.
  const std::vector<config_records::ThemeContribution> contributions{{"Dark+", "dark", "./themes/plus.json"},
                                                                     {"Dark-", "dark", "./themes/minus.json"},
                                                                     {"base", "dark", "./themes/other.json"},
                                                                     {"dark", "dark", "./themes/dark.json"}};
  auto installed = extract_vsix_themes(package, dir.path(), "pub.ext", contributions);
  ASSERT_TRUE(installed) << installed.error().display();
  using Theme = std::tuple<std::string, std::string, std::string>;
  std::vector<Theme> got;
  for (const auto& theme : *installed) got.emplace_back(theme.id, theme.file_path, read_text(theme.file_path));
  // Builds the expected entry from a slug, so the id and the file name are bound to agree. The
  // third field is the text read from that file, which shows that each id leads to its own theme.
  const auto theme = [&](const char* slug, const char* text) {
    return Theme{std::string("pub.ext/") + slug, (dir.path() / (std::string(slug) + ".json")).string(), text};
  };
  EXPECT_EQ(got, (std::vector<Theme>{theme("Dark-", R"({"name":"plus"})"), theme("Dark--2", R"({"name":"minus"})"),
                                     theme("base-2", R"({"name":"other"})"), theme("dark", R"({"name":"dark"})")}));
  EXPECT_EQ(read_text(dir.path() / "extension" / "themes" / "base.json"), R"({"colors":{"base":"#000"}})");
}

// Each theme's includes resolve where the package has them: beside the
// theme, in a folder below it, or at the package's top, and a file of the
// same name in another theme's folder stays that theme's. A theme without
// a label is named after its file.
TEST(ThemeInstall, IncludesResolveAsInThePackage) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The expected colors are kept as JSON text and parsed before comparing, so key order and
  // spacing do not matter.
  struct Case {
    const char* name;
    Entries entries;
    std::vector<config_records::ThemeContribution> themes;
    std::map<std::string, std::string> colors;  // by theme id
  };
  // In the third case the second include is resolved from the folder of the file that names it:
  // "../more.json" in themes/common/base.json leads to themes/more.json. Resolved from the theme's
  // own folder it would miss.
  const std::vector<Case> cases{
      {"same-named includes in two folders",
       {{"extension/themes/dark/dark.json", R"({"include":"./colors.json","colors":{"own":"#111"}})"},
        {"extension/themes/dark/colors.json", R"({"colors":{"base":"#000"}})"},
        {"extension/themes/light/light.json", R"({"include":"./colors.json"})"},
        {"extension/themes/light/colors.json", R"({"colors":{"base":"#fff"}})"}},
       {{"Dark", "dark", "./themes/dark/dark.json"}, {"Light", "light", "./themes/light/light.json"}},
       {{"a.b/Dark", R"({"own":"#111","base":"#000"})"}, {"a.b/Light", R"({"base":"#fff"})"}}},
      {"a theme at the package's top",
       {{"extension/top.json", R"({"include":"./base.json"})"}, {"extension/base.json", R"({"colors":{"base":"#123"}})"}},
       {{"Top", "dark", "./top.json"}},
       {{"a.b/Top", R"({"base":"#123"})"}}},
      {"an include in a folder, including from its own place",
       {{"extension/themes/t.json", R"({"include":"./common/base.json"})"},
        {"extension/themes/common/base.json", R"({"include":"../more.json","colors":{"base":"#456"}})"},
        {"extension/themes/more.json", R"({"colors":{"more":"#789"}})"}},
       {{"T", "dark", "themes/t.json"}},
       {{"a.b/T", R"({"base":"#456","more":"#789"})"}}},
      {"an empty label",
       {{"extension/themes/Night Owl.json", R"({"colors":{"own":"#abc"}})"}},
       {{"", "dark", "./themes/Night Owl.json"}},
       {{"a.b/Night-Owl", R"({"own":"#abc"})"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case gives it its own server, so "/p.vsix" and "a.b" can be used
    // again.
    ThemeFixture fx;
    fx.registry.set("/p.vsix", build_vsix(c.entries));
    auto installed = install_theme_extension(fx.state(), fx.registry.url("/p.vsix"), "a.b", c.themes);
    ASSERT_TRUE(installed) << installed.error().display();
    std::map<std::string, json::Value> got;
    std::string shown;
    for (const auto& theme : *installed) {
      auto loaded = load_theme_json(fx.state(), theme.id);
      ASSERT_TRUE(loaded) << loaded.error().display();
      const json::Value* colors = loaded->find("colors");
      // A theme without colors is recorded with a default value, so it appears as a mismatch below
      // instead of ending in a null pointer access.
      got.emplace(theme.id, colors == nullptr ? json::Value() : *colors);
      shown += theme.id + " " + json::to_string(got.at(theme.id)) + "\n";
    }
    std::map<std::string, json::Value> want;
    for (const auto& [id, colors] : c.colors) want.emplace(id, json::parse(colors).value());
    // Whole maps are compared, so a surplus theme fails too; the collected text tells what was
    // loaded.
    EXPECT_TRUE(got == want) << shown;
  }
}

// Runs are not collapsed and case is kept: in "Dark+ (default)" the plus, the space and the
// bracket give three hyphens, and the closing bracket gives the last one.
TEST(ThemeSlug, KeepsLettersDigitsAndUnderscoreAndHyphenatesTheRest) {
  EXPECT_EQ(theme_file_slug("Dark+ (default)"), "Dark---default-");
  EXPECT_EQ(theme_file_slug("Été_2"), "Été_2");
  EXPECT_EQ(theme_file_slug(""), "");
}

}  // namespace
}  // namespace quaverlin::themes

#include "themes/theme_json.hpp"

namespace quaverlin::themes {
namespace {

TEST(ThemeJson, IncludeChainsMergeWithinTheThemesFolderOnly) {
  AgentFixture fx;
  const auto dir = *settings::get_themes_dir() / "pub.ext";
  // Theme files may hold comments and trailing commas. The "//" inside the address and the quotes
  // inside the comment check that the two are told apart by whether they stand in a string.
  testing::write_text(dir / "child.json", R"({
    // a comment with "quotes"
    "name": "Child", /* block */
    "include": "./base.json",
    "colors": {"a": "child", "url": "http://x//y",},
    "tokenColors": [{"scope": "c"},],
  })");
  // The including file wins for "a", while "b" is filled in from here. Token colors are joined,
  // the child's first. "type" is carried over from an include, but the unknown key "extra" is not.
  testing::write_text(dir / "base.json", R"({"include": "../other.ext/root.json", "colors": {"a": "base", "b": "base"},
    "tokenColors": [{"scope": "b"}], "type": "dark", "extra": 1})");
  // Reaching into another extension's folder is allowed, but the next include climbs out of the
  // themes folder to the file written below. That file exists, so the missing "z" color shows it
  // was refused and not merely absent.
  testing::write_text(*settings::get_themes_dir() / "other.ext" / "root.json",
                      R"({"include": "../../outside.json", "semanticHighlighting": true})");
  testing::write_text(*settings::get_themes_dir() / ".." / "outside.json", R"({"colors": {"z": "leak"}})");
  auto theme = load_theme_json(fx.state(), "pub.ext/child");
  ASSERT_TRUE(theme) << theme.error().display();
  EXPECT_EQ(*theme, json::parse(R"({"name":"Child","colors":{"a":"child","url":"http://x//y","b":"base"},
    "tokenColors":[{"scope":"c"},{"scope":"b"}],"type":"dark","semanticHighlighting":true})").value());
  EXPECT_EQ(load_theme_json(fx.state(), "nodash").error().text(), "Invalid theme ID format: nodash");
  // The id is split at its first slash, leaving "a/b" as the theme's name, which may not hold a
  // separator.
  EXPECT_EQ(load_theme_json(fx.state(), "pub.ext/a/b").error().text(), "Invalid path component: a/b");
  EXPECT_EQ(load_theme_json(fx.state(), "pub.ext/missing").error().code(), error::ErrorCode::not_found);
}

TEST(ThemeJson, AnIncludeThatIsNotThereIsLeftOutAndLogged) {
  AgentFixture fx;
  testing::write_text(*settings::get_themes_dir() / "pub.ext" / "t.json",
                      R"({"include": "./gone.json", "colors": {"a": "#000"}})");
  std::ostringstream log;
  {
    // The capture lasts for the inner block, so the sink is unregistered before the text is read
    // and before the stream it writes to is destroyed.
    logging::SinkRegistration capture(std::make_shared<spdlog::sinks::ostream_sink_st>(log), spdlog::level::warn);
    auto theme = load_theme_json(fx.state(), "pub.ext/t");
    ASSERT_TRUE(theme) << theme.error().display();
    EXPECT_EQ(*theme, json::parse(R"({"colors": {"a": "#000"}})").value());
  }
  EXPECT_NE(log.str().find("'./gone.json'"), std::string::npos) << log.str();
}

TEST(ThemeJson, ASelfIncludeStopsAtTheDepthLimit) {
  AgentFixture fx;
  const auto dir = *settings::get_themes_dir() / "pub.ext";
  testing::write_text(dir / "self.json", R"({"include": "self.json", "tokenColors": [1]})");
  auto theme = load_theme_json(fx.state(), "pub.ext/self");
  ASSERT_TRUE(theme);
  // Each pass through the file adds one token color, so six means the theme itself and five
  // includes. Reaching the limit ends the chain and keeps what was merged; it does not fail the
  // load.
  EXPECT_EQ(theme->find("tokenColors")->as_array().size(), 6U);
}

}  // namespace
}  // namespace quaverlin::themes

/*
 * Checks the parts of the desktop shell through their return values: asset lookup, content policy,
 * deep links, tray images, closing, web view messages, launch commands, the desktop entry and the
 * menu. Most tests pass literal input and compare the whole answer, so the exact strings here are
 * the contract. Tests that need files work in a temporary folder, and those that depend on
 * environment variables set them first. Launch commands are compared as data, as program,
 * arguments and working folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "shell/app_menu.hpp"
#include "shell/asset_resolution.hpp"
#include "shell/content_policy.hpp"
#include "shell/deep_link.hpp"
#include "shell/desktop_commands.hpp"
#include "shell/exit_flow.hpp"
#include "shell/icon_image.hpp"
#include "shell/invoke_router.hpp"
#include "shell/launchers.hpp"
#include "shell/scheme_registration.hpp"
#include "shell/tray.hpp"
#include "shell/web_view_events.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_env.hpp"

namespace quaverlin::shell {
namespace {

// Builds a reader over an in-memory map, which the returned function owns. The list behind tried
// is borrowed and must outlive the reader. A key is recorded before the lookup, so misses are
// listed too.
AssetReader map_reader(std::map<std::string, std::string> files, std::vector<std::string>* tried = nullptr) {
  return [files = std::move(files), tried](std::string_view key) -> std::optional<AssetBytes> {
    if (tried != nullptr) tried->emplace_back(key);
    auto found = files.find(std::string(key));
    if (found == files.end()) return std::nullopt;
    return std::make_shared<const std::string>(found->second);
  };
}

struct AssetCase {
  const char* name;
  const char* request;
  const char* key;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const AssetCase& c, std::ostream* out) { *out << c.name; }

class AssetResolution : public ::testing::TestWithParam<AssetCase> {};

TEST_P(AssetResolution, ServesTheExpectedKey) {
  auto read = map_reader({{"/index.html", "<!doctype html>"},
                          {"/assets/index-KfoTfVMH.css", "body{}"},
                          {"/assets/lua-DlAioYQl.js", "x"},
                          {"/fonts/a.woff2", "font"},
                          {"/docs.html", "docs"}});
  // A request that matches nothing is answered with /index.html, so an asset is expected in each
  // of the cases, even for an unknown route.
  auto asset = resolve_asset(GetParam().request, read);
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->key, GetParam().key);
}

// Keys are compared with their letter case, so /Index.html misses and reaches /index.html only as
// the last fallback. The other spellings are normalised first: %2E becomes a dot, backslashes
// become slashes, and "." and empty segments are dropped.
INSTANTIATE_TEST_SUITE_P(
    Requests, AssetResolution,
    ::testing::Values(AssetCase{"Empty", "", "/index.html"}, AssetCase{"Root", "/", "/index.html"},
                      AssetCase{"UnknownRoute", "/settings", "/index.html"},
                      AssetCase{"OtherLetterCase", "/Index.html", "/index.html"},
                      AssetCase{"EncodedDot", "/assets/index-KfoTfVMH%2Ecss", "/assets/index-KfoTfVMH.css"},
                      AssetCase{"Backslashes", "assets\\lua-DlAioYQl.js", "/assets/lua-DlAioYQl.js"},
                      AssetCase{"DotSegments", "/./assets//lua-DlAioYQl.js", "/assets/lua-DlAioYQl.js"},
                      AssetCase{"HtmlAppended", "/docs", "/docs.html"},
                      AssetCase{"FolderWithSlash", "/fonts/", "/index.html"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AssetResolution, TriesTheFallbacksInOrderAndTypesTheAnswer) {
  std::vector<std::string> tried;
  auto read = map_reader({{"/index.html", "<!doctype html>"}}, &tried);
  auto asset = resolve_asset("/fonts/", read);
  ASSERT_TRUE(asset);
  // The trailing slash goes first, giving /fonts. Then come the name with .html, the folder's
  // index and at last the application's page.
  EXPECT_EQ(tried, (std::vector<std::string>{"/fonts", "/fonts.html", "/fonts/index.html", "/index.html"}));
  EXPECT_TRUE(asset->is_document);
  EXPECT_EQ(asset->mime_type, "text/html");
  // The last fallback is read like any other key, so a reader without /index.html gives no asset.
  EXPECT_FALSE(resolve_asset("/x", map_reader({})).has_value());
  EXPECT_EQ(mime_type_for("/assets/a.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/fonts/a.woff2"), "font/woff2");
  EXPECT_EQ(normalise_asset_key("a/../b"), "/a/../b");  // ".." stays for the reader to refuse
}

TEST(ContentPolicy, KeepsScriptsToTheApplicationsOwn) {
  const std::vector<std::string> hashes{"'sha256-abc='"};
  const std::string policy = content_security_policy(hashes);
  EXPECT_NE(policy.find("script-src 'self' 'sha256-abc='"), std::string::npos);
  const std::string scripts = policy.substr(policy.find("script-src"));
  // Looks at the script-src directive alone, up to its semicolon, so that "unsafe" in another
  // directive does not fail the test. If script-src comes last, find gives npos and substr takes
  // the rest.
  EXPECT_EQ(scripts.substr(0, scripts.find(';')).find("unsafe"), std::string::npos) << policy;  // no eval in any form
  for (const char* directive : {"object-src 'none'", "frame-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
}

TEST(DeepLink, ParsesPathCodeTokenAndParams) {
  auto link = parse_deep_link("quaverlin://auth?code=a%20b&token=t&x=1&x=2&flag");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->path, "auth");
  EXPECT_EQ(link->code, "a b");
  EXPECT_EQ(link->token, "t");
  // code and token have their own fields and are left out of params. Of the repeated x the last
  // value wins, and flag, having no "=", is dropped.
  EXPECT_EQ(link->params, (std::map<std::string, std::string>{{"x", "2"}}));

  // Slashes at the end of the path are dropped. A broken escape such as %zz stays as written, and
  // "+" is not turned into a space.
  auto connect = parse_deep_link("quaverlin://connect//?code=%zz&v=a+b&bad=%ff");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->path, "connect");
  EXPECT_EQ(connect->code, "%zz");
  EXPECT_EQ(connect->params.at("v"), "a+b");
  EXPECT_EQ(connect->params.at("bad"), "%ff");  // not UTF-8 once decoded: kept as written

  EXPECT_EQ(parse_deep_link("quaverlin:///")->path, "");
  // The scheme must be lower case and followed by two slashes; an empty path after them is
  // accepted, as the line above shows.
  for (const char* text : {"QUAVERLIN://auth", "quaverlin:/auth", "quaverlin:/", "https://x"}) {
    EXPECT_FALSE(parse_deep_link(text)) << text;
  }
  const std::vector<std::string> args{"/usr/bin/quaverlin", "--flag", "quaverlin://share?code=1", "quaverlin://auth"};
  EXPECT_EQ(first_deep_link(args), "quaverlin://share?code=1");
}

// The address is looked up again on each call, so changing the variable between calls takes
// effect. It belongs to the whole process, which is why it is cleared at both ends of the test.
TEST(ConnectPage, CarriesTheStateForKnownProvidersOnly) {
  ::unsetenv("QUAVERLIN_ACCOUNT_SERVICE_URL");
  // The provider is matched without regard to letter case and written in lower case in the page's
  // path.
  EXPECT_EQ(connect_page_url("GitLab", "s1"), "https://connect.quaverlin.dev/connect/gitlab?state=s1");
  EXPECT_FALSE(connect_page_url("taiga", "s1"));
  // The account service that renews tokens also serves the pages; an
  // address that is not https is not used for either.
  ::setenv("QUAVERLIN_ACCOUNT_SERVICE_URL", "https://accounts.example.test/", 1);
  // The slash at the end of the configured address is dropped, so the path does not begin with
  // two.
  EXPECT_EQ(connect_page_url("github", "s2"), "https://accounts.example.test/connect/github?state=s2");
  ::setenv("QUAVERLIN_ACCOUNT_SERVICE_URL", "http://accounts.example.test", 1);
  EXPECT_EQ(connect_page_url("github", "s3"), "https://connect.quaverlin.dev/connect/github?state=s3");
  ::unsetenv("QUAVERLIN_ACCOUNT_SERVICE_URL");
}

TEST(TrayImages, MapStylesAndDrawTheBadge) {
  // The number is the index into the array from tray_style_images. Texts are matched exactly, and
  // anything unknown falls back to 0, the icon in its own colours.
  EXPECT_EQ(tray_style_from_text("black"), 1);
  EXPECT_EQ(tray_style_from_text("white"), 2);
  for (const char* text : {"Black", "WHITE", "", "color"}) EXPECT_EQ(tray_style_from_text(text), 0) << text;
  EXPECT_EQ(attention_from_text("permission"), 1);
  EXPECT_EQ(attention_from_text("task_complete"), 2);
  for (const char* text : {"Permission", "task-complete", "idle", ""}) EXPECT_EQ(attention_from_text(text), 0) << text;

  const IconImage& icon = application_icon();
  ASSERT_EQ(icon.width, 32u);
  // 32 x 32 pixels of 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto images = tray_style_images(icon);
  // One step is one RGBA pixel. The styles keep the icon's transparency and replace its colour, so
  // the colour is compared only where alpha is not 0.
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    EXPECT_EQ(images[1].rgba[i + 3], icon.rgba[i + 3]);
    if (icon.rgba[i + 3] != 0) {
      EXPECT_EQ(images[1].rgba[i], 0);
      EXPECT_EQ(images[2].rgba[i], 255);
    }
  }
  EXPECT_EQ(render_tray_image(images, 0, 0), icon);
  auto badged = render_tray_image(images, 0, 1);
  // Bytes lie row by row: pixel (26, 26) of a 32 wide image starts at (26 * 32 + 26) * 4 = 3432.
  // There is no range check, so x and y must lie inside the image.
  const auto pixel = [&](const IconImage& image, int x, int y) {
    const auto* p = &image.rgba[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(badged, 26, 26), (std::array<int, 4>{234, 179, 8, 255}));
  EXPECT_EQ(pixel(badged, 21, 26), (std::array<int, 4>{234, 179, 8, 255}));  // radius 5
  // One pixel further left is 6 from the centre at 26, outside the badge, and must still be the
  // icon's own.
  EXPECT_EQ(pixel(badged, 20, 26), pixel(icon, 20, 26));
  // A tiny icon gets the badge clipped, not a failure.
  std::array<IconImage, 3> tiny{IconImage{4, 4, std::vector<std::uint8_t>(64, 0)}, {}, {}};
  // Attention 2 is green where attention 1 is yellow. Style 0 is drawn, so the other two images
  // may stay empty.
  EXPECT_EQ(pixel(render_tray_image(tiny, 0, 2), 0, 0), (std::array<int, 4>{34, 197, 94, 255}));
  EXPECT_TRUE(attention_overlay(0).rgba.empty());
  EXPECT_EQ(attention_overlay(2).width, 16u);
  auto png = encode_png(icon);
  ASSERT_TRUE(png);
  // A PNG file starts with the byte 0x89 and the letters PNG. The hex escape ends before the P,
  // which is not a hex digit.
  EXPECT_EQ(std::string(png->begin(), png->begin() + 4), "\x89PNG");
}

// Hiding needs both of the first two arguments. If either is false, the third decides between
// asking and leaving.
TEST(ExitFlow, HidesAsksOrExits) {
  EXPECT_EQ(decide_close(true, true, true), CloseAction::hide);
  EXPECT_EQ(decide_close(true, false, true), CloseAction::confirm);
  EXPECT_EQ(decide_close(true, false, false), CloseAction::exit);
  EXPECT_EQ(decide_close(false, true, false), CloseAction::exit);
  EXPECT_EQ(decide_close(false, true, true), CloseAction::confirm);
  // An exit is refused only while all the conditions hold; each of the next three lines changes
  // one of them and lets the exit through.
  EXPECT_TRUE(refuse_exit(false, true, true, 0));
  EXPECT_FALSE(refuse_exit(true, true, true, 0));                  // quit from the tray
  EXPECT_FALSE(refuse_exit(false, true, true, kRestartExitCode));  // a restart
  EXPECT_FALSE(refuse_exit(false, true, false, 0));
  EXPECT_EQ(exit_dialog_message({"abcdefgh (working)", "12345678 (waiting for input)"}),
            "The following sessions have work in progress:\n\n  \u2022 abcdefgh (working)\n"
            "  \u2022 12345678 (waiting for input)\n\nExit anyway? Their agents will be terminated.");
}

// A tray is wanted while its switch is on or the web remote runs: with the
// switch off, a running remote still lets the window's close hide it.
TEST(ExitFlow, TheWebRemoteKeepsATrayWhateverTheTraySwitchSays) {
  struct Case {
    bool enabled;
    const char* style;
    bool remote;
    TrayWanted wanted;
  };
  // The tray is shown if either the switch or the remote is on. The style number is worked out
  // separately: "black" gives 1 even when no tray is shown.
  for (const Case& c : {Case{true, "color", false, {true, 0}}, Case{false, "white", true, {true, 2}},
                        Case{false, "black", false, {false, 1}}, Case{true, "black", true, {true, 1}}}) {
    settings::AppearanceConfig appearance;
    appearance.tray_enabled = c.enabled;
    appearance.tray_icon_style = c.style;
    const TrayWanted wanted = wanted_tray(appearance, c.remote);
    EXPECT_EQ(wanted, c.wanted) << c.enabled << c.style << c.remote;
    // A visible tray is not enough to hide the window. In the first case the tray is shown but the
    // remote is off, so closing exits.
    EXPECT_EQ(decide_close(/*keep_running=*/c.remote, wanted.shown, false),
              c.remote ? CloseAction::hide : CloseAction::exit);
  }
}

// A missing args becomes an empty object, but an args of another type is refused, so a command can
// rely on getting an object.
TEST(InvokeMessages, AreReadStrictly) {
  auto request = parse_invoke_message(R"({"cmd":"plugin:app|version","args":{"a":1}})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, "plugin:app|version");
  EXPECT_TRUE(parse_invoke_message(R"({"cmd":"x"})")->args.is_object());
  EXPECT_FALSE(parse_invoke_message(R"({"cmd":""})"));
  EXPECT_FALSE(parse_invoke_message(R"({"cmd":"x","args":[1]})"));
  EXPECT_FALSE(parse_invoke_message("not json"));
  // The second argument is JSON text already and is inserted as it is; a string must arrive with
  // its quotes.
  EXPECT_EQ(invoke_answer_text(true, "1"), R"({"ok":true,"value":1})");
  EXPECT_EQ(invoke_answer_text(false, R"("no")"), R"({"ok":false,"error":"no"})");
  // The event name is quoted for JavaScript here, while the payload goes in as given. The && makes
  // the script do nothing on a page where the object is not set.
  EXPECT_EQ(event_delivery_script("a\"b", "{}"), R"(window.__QUAVERLIN__ && window.__QUAVERLIN__.deliver("a\"b", {});)");
}

TEST(Launchers, StartOnlyKnownOrChosenProgramsWithArgumentVectors) {
  // The folder ends up inside an editor command, where a space would split it and a bar would
  // start another command. Backslashes are doubled for the same reason.
  EXPECT_EQ(neovide_escape("C:\\My Repo\\x|y"), "C:\\\\My\\ Repo\\\\x\\|y");
  EXPECT_EQ(editor_launch("neovide", "/w/My Projects/app"),
            (Launch{"neovide", {"--cmd", "cd /w/My\\ Projects/app"}, std::nullopt}));
  // An editor that runs in a terminal gets the folder as its working folder, not as an argument.
  EXPECT_EQ(editor_launch("nvim", "/w/a"), (Launch{"x-terminal-emulator", {"-e", "nvim"}, "/w/a"}));
  // The program is one element and is not split at its space, because no shell reads the command.
  EXPECT_EQ(editor_launch("/opt/editor/bin/ed it", "/w/a"), (Launch{"/opt/editor/bin/ed it", {"/w/a"}, std::nullopt}));
  // A file at a line, in the form each editor takes.
  struct AtLine {
    const char* editor;
    std::optional<std::uint32_t> line;
    Launch launch;
  };
  const EditorTarget target{"/w/a/src/main.c", 42};
  const std::vector<AtLine> at_line{
      {"code", 42, Launch{"code", {"/w/a", "--goto", "/w/a/src/main.c:42"}, std::nullopt}},
      {"cursor", std::nullopt, Launch{"cursor", {"/w/a", "--goto", "/w/a/src/main.c"}, std::nullopt}},
      {"zed", 42, Launch{"zed", {"/w/a", "/w/a/src/main.c:42"}, std::nullopt}},
      {"idea", 42, Launch{"idea", {"/w/a", "--line", "42", "/w/a/src/main.c"}, std::nullopt}},
      {"webstorm", std::nullopt, Launch{"webstorm", {"/w/a", "/w/a/src/main.c"}, std::nullopt}},
      {"nvim", 42, Launch{"x-terminal-emulator", {"-e", "nvim", "+42", "/w/a/src/main.c"}, "/w/a"}},
      {"emacs", 42, Launch{"emacs", {"+42", "/w/a/src/main.c"}, "/w/a"}},
      {"neovide", 42, Launch{"neovide", {"--cmd", "cd /w/a", "--", "+42", "/w/a/src/main.c"}, std::nullopt}},
      {"/opt/ed", 42, Launch{"/opt/ed", {"/w/a/src/main.c"}, std::nullopt}},
  };
  // Only the file is taken from target; the line comes from the case, so its 42 does not reach the
  // cases without a line. An editor given by its path gets just the file, since the form it takes
  // for a line is not known.
  for (const auto& c : at_line) {
    EXPECT_EQ(editor_launch_at(c.editor, "/w/a", EditorTarget{target.file, c.line}), c.launch) << c.editor;
  }

  // An editor asked for by name must be a known one or equal the configured one. Without a request
  // the configured editor is used, then the first detected, and with none of these it is an error.
  const std::vector<EditorInfo> detected{{"zed", "Zed"}};
  EXPECT_EQ(*choose_editor(std::string("code"), "", detected), "code");
  EXPECT_EQ(*choose_editor(std::string("/opt/ed"), "/opt/ed", detected), "/opt/ed");  // the user's own choice
  auto refused = choose_editor(std::string("sh -c 'rm -rf ~'"), "", detected);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Unknown editor"), std::string::npos);
  EXPECT_EQ(*choose_editor(std::nullopt, "subl", detected), "subl");
  EXPECT_EQ(*choose_editor(std::nullopt, "", detected), "zed");
  EXPECT_EQ(choose_editor(std::nullopt, "", {}).error().text(), "No editor found");

  testing::TempDir dir;
  std::ofstream(dir / "file.txt") << "x";
  // A path that exists but is a file gets the same answer as a missing folder.
  EXPECT_EQ(open_editor(dir / "file.txt", std::string("code"), "").error().text(),
            "Directory does not exist: " + (dir / "file.txt").string());
  // The file stays inside the folder, links and ".." resolved.
  std::filesystem::create_directory(dir / "work");
  // The link leads back to the parent folder: up/file.txt looks as if it were inside work but
  // resolves to a file outside it.
  std::filesystem::create_symlink(dir.path(), dir / "work" / "up");
  for (const std::string& outside : std::vector<std::string>{"../file.txt", "up/file.txt", (dir / "file.txt").string(), ""}) {
    auto refused = open_editor(dir / "work", std::string("code"), "", outside, 3);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().text(), "The file " + outside + " is not in " + (dir / "work").string());
  }
  // Alacritty is told the folder by an option, while kitty is started in it.
  EXPECT_EQ(terminal_launch("alacritty", "/w"), (Launch{"alacritty", {"--working-directory", "/w"}, std::nullopt}));
  EXPECT_EQ(terminal_launch("kitty", "/w"), (Launch{"kitty", {}, "/w"}));
}

TEST(Launchers, TheEditorIsGivenTheFileTheExactNameNames) {
  testing::TempDir dir;
  // The expected paths must be canonical, because the target comes back resolved and the temporary
  // folder may itself be reached through a link.
  const auto work = std::filesystem::canonical(dir.path()) / "work";
  std::filesystem::create_directories(work / "sub");
  std::ofstream(dir / "outside.txt") << "x";
  // A name the file lists give in the exact form: its bytes decoded.
  const std::map<std::string, std::string> named{
      {"caf%E9.txt", "caf\xE9.txt"}, {"100%25.txt", "100%.txt"}, {"sub/plain.txt", "sub/plain.txt"}};
  // %E9 stands for a single byte that is not valid UTF-8 in this name, so the name can be passed
  // on only in escaped form. A percent sign in a name is itself escaped, as %25.
  for (const auto& [exact, bytes] : named) {
    std::ofstream(work / bytes) << "x";
    auto target = editor_target(work, exact, 7);
    ASSERT_TRUE(target) << exact << ": " << target.error().text();
    EXPECT_EQ(target->file, work / bytes) << exact;
    EXPECT_TRUE(std::filesystem::exists(target->file)) << exact;
    EXPECT_EQ(target->line, 7U);
  }
  // Decoded before it is resolved: an escaped ".." or root stays refused.
  for (const std::string& outside :
       std::vector<std::string>{"%2E%2E/outside.txt", "%2F" + (dir / "outside.txt").relative_path().string()}) {
    // %2F decodes to a leading slash, which makes the rest an absolute path. The error repeats the
    // name as it was given, still escaped.
    auto refused = editor_target(work, outside, std::nullopt);
    ASSERT_FALSE(refused) << outside;
    EXPECT_EQ(refused.error().text(), "The file " + outside + " is not in " + work.string());
  }
}

}  // namespace
}  // namespace quaverlin::shell

namespace quaverlin::shell {
namespace {

// The quotes keep the space inside one argument. The dollar sign gets two backslashes because the
// value is unescaped twice: once as a string of the entry, then as a quoted argument. %u is where
// the desktop puts the link.
TEST(SchemeRegistration, WritesTheDesktopEntryForTheProgram) {
  EXPECT_EQ(desktop_entry("/opt/Quaverlin 2/quaverlin$x"),
            "[Desktop Entry]\nType=Application\nName=Quaverlin\nComment=Your AI development workspace\n"
            "Exec=\"/opt/Quaverlin 2/quaverlin\\\\$x\" %u\nIcon=com.quaverlin.desktop\nTerminal=false\n"
            "Categories=Development;\nMimeType=x-scheme-handler/quaverlin;\nStartupWMClass=com.quaverlin.desktop\n");
  testing::TempEnv env;  // xdg-mime writes the user's mimeapps.list: the test's own
  env.env().set("HOME", env.home_dir().string());
  const auto data_home = env.xdg_data_home();
  ASSERT_TRUE(register_deep_link_scheme(data_home, "/usr/bin/quaverlin"));
  std::ifstream entry(data_home / "applications" / "com.quaverlin.desktop.desktop");
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("MimeType=x-scheme-handler/quaverlin;"), std::string::npos);
  // Registration also writes the icon that the entry names, in the folder for its size of 32 x 32.
  EXPECT_TRUE(std::filesystem::exists(data_home / "icons/hicolor/32x32/apps/com.quaverlin.desktop.png"));
}

}  // namespace
}  // namespace quaverlin::shell

namespace quaverlin::shell {
namespace {

// An item yields either an event for the page or an address to open. Help items do not keep their
// prefix: help-feedback becomes menu:feedback.
TEST(AppMenu, ItemsBecomeEventsOrDocumentationPages) {
  EXPECT_EQ(menu_effect("about").event, "menu:about");
  EXPECT_EQ(menu_effect("help-feedback").event, "menu:feedback");
  EXPECT_EQ(menu_effect("clone-repository").event, "menu:clone-repository");
  EXPECT_EQ(menu_effect("help-getting-started").url, "https://quaverlin.dev/docs/getting-started");
  // An id that belongs to the tray, or one in another letter case, has no effect here and gives
  // neither field.
  const MenuEffect none = menu_effect("tray_show");
  EXPECT_FALSE(none.event || none.url);
  EXPECT_FALSE(menu_effect("About").event);
}

}  // namespace
}  // namespace quaverlin::shell

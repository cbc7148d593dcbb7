// The shell's own HTTP, path and menu commands, without a window: requests
// against a local server under a URL scope, path text and folders, and the
// menu resources.

#include <gtest/gtest.h>

#include <thread>

#include "json/parse.hpp"
#include "json/write.hpp"
#include "local_http_server.hpp"
#include "shell/access_table.hpp"
#include "shell/http_plugin.hpp"
#include "shell/menu_plugin.hpp"
#include "shell/path_plugin.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

// The text must be valid JSON, since the result of the parse is dereferenced unchecked.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Wraps each pattern as {"url": pattern}, the form in which the scope holds its grants. Without a
// second list nothing is denied.
ScopeSet scope_of(std::initializer_list<const char*> allowed, std::initializer_list<const char*> denied = {}) {
  ScopeSet scope;
  for (const char* url : allowed) scope.allowed.push_back(json::Value(json::Object{{"url", json::Value(url)}}));
  for (const char* url : denied) scope.denied.push_back(json::Value(json::Object{{"url", json::Value(url)}}));
  return scope;
}

// `extra` is spliced in right after the url, inside clientConfig, so it has to start with a comma:
// `,"maxRedirections":0` gives {"clientConfig":{"url":"...","maxRedirections":0}}. The url goes in
// unescaped.
json::Value fetch_args(const std::string& url, std::string_view extra = "") {
  return parsed(R"({"clientConfig":{"url":")" + url + "\"" + std::string(extra) + "}}");
}

// Reads until a piece says it is the last, decoding the base64 of each one on its own. `pieces`
// ends as the number of successful reads; the last one is counted by hand because the break skips
// the loop's own increment. The limit of 100 keeps a body that is never reported done from hanging
// the test. A failed read marks the test failed and returns what had come so far.
std::string read_whole_body(HttpRequests& requests, std::uint64_t rid, int& pieces) {
  std::string body;
  for (pieces = 0; pieces < 100; ++pieces) {
    auto piece = requests.read_body(rid);
    EXPECT_TRUE(piece) << piece.error().text();
    if (!piece) break;
    body += *text::decode_base64(piece->find("data")->as_string());
    if (piece->find("done")->as_bool()) {
      ++pieces;
      break;
    }
  }
  return body;
}

TEST(FrontEndHttp, SendsTheRequestAndReadsTheAnswerInPieces) {
  test::LocalHttpServer server;
  // Ten bytes more than one chunk, so the body cannot come in a single piece.
  const std::string big(HttpRequests::kBodyChunkBytes + 10, 'q');
  server.set("/data", {201, big, {{"X-Answer", "yes"}}});
  const ScopeSet scope = scope_of({"http://127.0.0.1:*"});
  HttpRequests requests;
  // The method is given in lower case and has to reach the server as POST. The data is a list of
  // byte values: 104 and 105 are "hi", which the recorded request must end with.
  auto rid = requests.open(fetch_args(server.url("/data"), R"(,"method":"post","headers":[["X-Test","1"]],"data":[104,105])"),
                           &scope);
  ASSERT_TRUE(rid) << rid.error().text();
  auto sent = requests.send(*rid);
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ(sent->find("status")->as_unsigned(), 201u);
  EXPECT_EQ(sent->find("statusText")->as_string(), "Created");
  EXPECT_EQ(sent->find("url")->as_string(), server.url("/data"));
  bool header_seen = false;
  // The header is looked for at any position, since the server adds headers of its own to the one
  // set here.
  for (const auto& pair : sent->find("headers")->as_array()) {
    header_seen |= pair.as_array()[0].as_string() == "X-Answer" && pair.as_array()[1].as_string() == "yes";
  }
  EXPECT_TRUE(header_seen) << json::to_string(*sent);
  int pieces = 0;
  // The body is read by the rid in the answer to send, not by the one that open gave.
  EXPECT_EQ(read_whole_body(requests, sent->find("rid")->as_unsigned(), pieces), big);
  // Two, not three: the mark that the body is done comes with the last bytes, not in an empty
  // piece after them.
  EXPECT_EQ(pieces, 2);
  const std::string request = server.requests().back();
  EXPECT_TRUE(request.starts_with("POST /data ")) << request;
  EXPECT_NE(request.find("X-Test: 1\r\n"), std::string::npos);
  EXPECT_TRUE(request.ends_with("\r\n\r\nhi")) << request;
  // Reading the body to its end is enough to release it; no cancel was needed.
  EXPECT_EQ(requests.open_count(), 0u);
  // A request is sent once; a finished one is gone.
  EXPECT_FALSE(requests.send(*rid));
}

TEST(FrontEndHttp, RefusesAddressesAndRedirectsOutsideTheScope) {
  test::LocalHttpServer server;
  HttpRequests requests;
  // The main window's grant: https only.
  const ScopeSet https_only = scope_of({"https://*"});
  // The scope is checked on opening, so an address outside it does not get as far as a send.
  auto plain = requests.open(fetch_args(server.url("/x")), &https_only);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "url not allowed on the configured scope: " + server.url("/x"));
  // No scope at all grants nothing, rather than everything.
  EXPECT_FALSE(requests.open(fetch_args(server.url("/x")), nullptr));
  // The address matches both lists, and the denial wins over the grant.
  const ScopeSet denied = scope_of({"http://127.0.0.1:*"}, {"http://127.0.0.1:*/secret*"});
  EXPECT_FALSE(requests.open(fetch_args(server.url("/secret/a")), &denied));

  // A redirect is followed hop by hop, each hop inside the scope.
  server.set("/hop", {302, "", {{"Location", "/landed"}}});
  server.set("/landed", {200, "here", {}});
  server.set("/away", {302, "", {{"Location", "http://127.0.0.1:1/elsewhere"}}});
  const ScopeSet one_port = scope_of({(server.url("/") + "*").c_str()});
  auto hop = requests.open(fetch_args(server.url("/hop")), &one_port);
  ASSERT_TRUE(hop);
  auto landed = requests.send(*hop);
  ASSERT_TRUE(landed) << landed.error().text();
  // The answer names the address it finally came from, with the relative Location resolved against
  // the server, not the address first asked for.
  EXPECT_EQ(landed->find("url")->as_string(), server.url("/landed"));
  int pieces = 0;
  EXPECT_EQ(read_whole_body(requests, landed->find("rid")->as_unsigned(), pieces), "here");
  auto away = requests.open(fetch_args(server.url("/away")), &one_port);
  ASSERT_TRUE(away);
  // Opening passed, as "/away" itself is in scope. send takes no scope argument, yet the one given
  // to open still decides about the redirect.
  auto refused = requests.send(*away);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "redirect to a url not allowed on the configured scope: http://127.0.0.1:1/elsewhere");
  // With no redirects allowed the 302 itself is the answer.
  auto held = requests.open(fetch_args(server.url("/hop"), R"(,"maxRedirections":0)"), &one_port);
  auto as_is = requests.send(*held);
  ASSERT_TRUE(as_is);
  EXPECT_EQ(as_is->find("status")->as_unsigned(), 302u);
  // The body of the 302 is left unread, so it has to be cancelled for its entry to go.
  requests.cancel_body(as_is->find("rid")->as_unsigned());
  // Zero covers the three ways a request ended above: its body read to the end, its redirect
  // refused, and its body cancelled.
  EXPECT_EQ(requests.open_count(), 0u);
}

TEST(FrontEndHttp, RefusesMalformedRequestsBeforeSendingAnything) {
  test::LocalHttpServer server;
  HttpRequests requests;
  const ScopeSet scope = scope_of({"http://127.0.0.1:*"});
  // In the third case the raw string holds JSON escapes, which parse into a real line break: sent
  // as it is, the value would add a second header, X-B. The others are a space inside the method,
  // an unknown method, a header without a value, a number too large for a byte, and data that is
  // an object.
  for (std::string_view extra : {R"(,"method":"GE T")", R"(,"method":"BREW")", R"(,"headers":[["X-A","1\r\nX-B: 2"]])",
                                 R"(,"headers":[["X-A"]])", R"(,"data":[300])", R"(,"data":{"a":1})"}) {
    auto rid = requests.open(fetch_args(server.url("/x"), extra), &scope);
    // A malformed request may be refused by open or only by send. Either will do, as long as
    // nothing reaches the server, which the check after the loop tells.
    if (!rid) continue;
    EXPECT_FALSE(requests.send(*rid)) << extra;
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(requests.open(parsed("{}"), &scope));
  EXPECT_FALSE(requests.read_body(999));
  // The rid has to be a number; the same digits as text are refused.
  EXPECT_FALSE(rid_argument(parsed(R"({"rid":"1"})")));
}

TEST(FrontEndHttp, CancellingDropsARequestNotYetSent) {
  HttpRequests requests;
  const ScopeSet scope = scope_of({"http://127.0.0.1:*"});
  auto rid = requests.open(fetch_args("http://127.0.0.1:9/nothing-listens"), &scope);
  ASSERT_TRUE(rid);
  // cancel takes the rid from open, for a request not yet sent; cancel_body, used above, takes the
  // one from the answer.
  requests.cancel(*rid);
  EXPECT_FALSE(requests.send(*rid));  // cancelled before it was sent: gone
  EXPECT_EQ(requests.open_count(), 0u);
}

// One row of the table below. `name` becomes part of the test's name, so it has to be unique and
// made of letters, digits and underscores, as GoogleTest requires.
struct PathCase {
  const char* name;
  const char* command;
  const char* args;
  const char* expected;  // JSON text of the answer, or "!<error>"
};

class PathCommands : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathCommands, AnswerAsPathTextDoes) {
  // Fixed folders in place of the machine's, so the expected texts hold wherever the test runs.
  // Numbers other than 14 and 21 have no folder, which is how 999 comes to answer "unknown path".
  const BaseFolders folders{[](int number) -> std::optional<std::filesystem::path> {
    if (number == 14) return std::filesystem::path("/home/u/.local/share/com.quaverlin.desktop");
    if (number == 21) return std::filesystem::path("/home/u");
    return std::nullopt;
  }};
  const auto& c = GetParam();
  auto answer = run_path_command(c.command, parsed(c.args), folders);
  const std::string expected = c.expected;
  // No JSON text starts with "!", so the mark cannot be taken for an answer.
  if (expected.starts_with('!')) {
    ASSERT_FALSE(answer) << json::to_string(*answer);
    EXPECT_EQ(answer.error().text(), expected.substr(1));
  } else {
    ASSERT_TRUE(answer) << answer.error().text();
    // Compared as JSON text, so a path is expected in quotes while true and false stand bare.
    EXPECT_EQ(json::to_string(*answer), expected);
  }
}

// Join and resolve differ on absolute parts: join makes "a/c/d" of "a", "", "b/../c" and "/d",
// while resolve starts again at "/a", drops "/x" and "y", and ends at "/a/c". Under a base folder,
// ".." may undo what the path itself added, so "a/../b" gives "/home/u/b"; "a/../../etc/passwd"
// climbs one step above the base and is refused, as is an absolute path. A leading dot does not
// start an extension, so ".bashrc" has none.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathCommands,
    ::testing::Values(
        PathCase{"basename", "basename", R"({"path":"/a/b/file.tar.gz/"})", R"("file.tar.gz")"},
        PathCase{"basename_ext", "basename", R"({"path":"/a/b/file.txt","ext":".txt"})", R"("file")"},
        PathCase{"basename_root", "basename", R"({"path":"/"})", "!Couldn't get the basename"},
        PathCase{"dirname", "dirname", R"({"path":"/a/b//c/"})", R"("/a/b")"},
        PathCase{"dirname_top", "dirname", R"({"path":"/a"})", R"("/")"},
        PathCase{"dirname_relative", "dirname", R"({"path":"file"})", R"(".")"},
        PathCase{"dirname_root", "dirname", R"({"path":"/"})", "!Couldn't get the parent directory"},
        PathCase{"extname", "extname", R"({"path":"/a/b.c/archive.tar.gz"})", R"("gz")"},
        PathCase{"extname_dotfile", "extname", R"({"path":"/a/.bashrc"})", "!Couldn't get the extension of the file"},
        PathCase{"is_absolute", "is_absolute", R"({"path":"/x"})", "true"},
        PathCase{"is_relative", "is_absolute", R"({"path":"x/y"})", "false"},
        PathCase{"normalize", "normalize", R"({"path":"/a//b/./c/../d/"})", R"("/a/b/d")"},
        PathCase{"normalize_empty", "normalize", R"({"path":""})", R"(".")"},
        PathCase{"join", "join", R"({"paths":["a","","b/../c","/d"]})", R"("a/c/d")"},
        PathCase{"resolve", "resolve", R"({"paths":["/x","y","/a","b/../c"]})", R"("/a/c")"},
        PathCase{"resolve_directory", "resolve_directory", R"({"directory":14,"path":"logs/today.log"})",
                 R"("/home/u/.local/share/com.quaverlin.desktop/logs/today.log")"},
        PathCase{"resolve_directory_bare", "resolve_directory", R"({"directory":21})", R"("/home/u")"},
        PathCase{"resolve_directory_inner_dots", "resolve_directory", R"({"directory":21,"path":"a/../b"})",
                 R"("/home/u/b")"},
        PathCase{"resolve_directory_escape", "resolve_directory", R"({"directory":21,"path":"a/../../etc/passwd"})",
                 "!path leaves its base folder: a/../../etc/passwd"},
        PathCase{"resolve_directory_absolute", "resolve_directory", R"({"directory":21,"path":"/etc/passwd"})",
                 "!path leaves its base folder: /etc/passwd"},
        PathCase{"resolve_directory_unknown", "resolve_directory", R"({"directory":999})", "!unknown path"},
        PathCase{"missing_argument", "basename", R"({})", "!missing `path`"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PathCommands, TheSystemFoldersAreAbsoluteAndTheApplicationsAreItsOwn) {
  const BaseFolders folders = system_base_folders();
  // The real folders differ between machines and users, so only their being absolute is checked,
  // and for 14 the last part of the path.
  for (int number : {2, 3, 4, 12, 13, 14, 21}) {
    auto folder = folders.lookup(number);
    ASSERT_TRUE(folder) << number;
    EXPECT_TRUE(folder->is_absolute()) << number;
  }
  EXPECT_EQ(folders.lookup(14)->filename(), "com.quaverlin.desktop");
  EXPECT_FALSE(folders.lookup(0));
}

TEST(FrontEndMenus, BuildChangeAndFindItemsByResource) {
  MenuResources menus;
  // The options name no kind for the entries; it follows from their fields, as the checks on
  // "items" below show. "new" answers an array with the resource's number first and its id second.
  auto made = menus.run("new", parsed(R"({"kind":"Menu","options":{"id":"bar","items":[
      {"text":"File","items":[{"id":"open","text":"Open","accelerator":"CmdOrCtrl+O"},{"item":"Separator"},
                               {"id":"quit","text":"Quit"}]},
      {"id":"wrap","text":"Wrap lines","checked":true}]}})"));
  ASSERT_TRUE(made) << made.error().text();
  const std::uint64_t bar = made->as_array()[0].as_unsigned();
  EXPECT_EQ(made->as_array()[1].as_string(), "bar");
  auto items = menus.run("items", parsed(R"({"rid":)" + std::to_string(bar) + R"(,"kind":"Menu"})"));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->as_array().size(), 2u);
  // The third element of an entry is its kind: the one with nested "items" became a Submenu, the
  // one with "checked" a Check.
  EXPECT_EQ(items->as_array()[0].as_array()[2].as_string(), "Submenu");
  EXPECT_EQ(items->as_array()[1].as_array()[2].as_string(), "Check");

  // "quit" sits inside the File submenu, not directly in the bar, so the search has to go down
  // into submenus.
  auto quit = menus.run("get", parsed(R"({"rid":)" + std::to_string(bar) + R"(,"kind":"Menu","id":"quit"})"));
  ASSERT_TRUE(quit && quit->is_array());
  const std::string quit_rid = std::to_string(quit->as_array()[0].as_unsigned());
  EXPECT_TRUE(menus.run("set_text", parsed(R"({"rid":)" + quit_rid + R"(,"text":"Quit Quaverlin"})")));
  EXPECT_TRUE(menus.run("set_enabled", parsed(R"({"rid":)" + quit_rid + R"(,"enabled":false})")));
  // Read back through a separate call, to show that the changes were kept by the resource itself.
  EXPECT_EQ(json::to_string(*menus.run("text", parsed(R"({"rid":)" + quit_rid + "}"))), R"("Quit Quaverlin")");
  EXPECT_EQ(json::to_string(*menus.run("is_enabled", parsed(R"({"rid":)" + quit_rid + "}"))), "false");

  // A new item goes where it is put; remove_at answers what it took.
  auto extra = menus.run("new", parsed(R"({"kind":"MenuItem","options":{"id":"first","text":"First"}})"));
  const std::string extra_rid = std::to_string(extra->as_array()[0].as_unsigned());
  // Items to insert are named by pairs of resource number and kind. Position 0 puts the new one
  // ahead of File, so remove_at 0 has to take it out again.
  EXPECT_TRUE(menus.run("insert", parsed(R"({"rid":)" + std::to_string(bar) + R"(,"items":[[)" + extra_rid +
                                         R"(,"MenuItem"]],"position":0})")));
  auto taken = menus.run("remove_at", parsed(R"({"rid":)" + std::to_string(bar) + R"(,"position":0})"));
  ASSERT_TRUE(taken && taken->is_array());
  EXPECT_EQ(taken->as_array()[1].as_string(), "first");
  // A position past the end answers null and is not an error; two entries are left at this point.
  EXPECT_TRUE(menus.run("remove_at", parsed(R"({"rid":)" + std::to_string(bar) + R"(,"position":9})"))->is_null());

  // Set as the bar: the first answers null, the next the one it replaced.
  EXPECT_TRUE(menus.set_as_bar(parsed(R"({"rid":)" + std::to_string(bar) + "}"))->is_null());
  auto second = menus.run("create_default", parsed("{}"));
  auto replaced = menus.set_as_bar(parsed(R"({"rid":)" + std::to_string(second->as_array()[0].as_unsigned()) + "}"));
  ASSERT_TRUE(replaced && replaced->is_array());
  EXPECT_EQ(replaced->as_array()[0].as_unsigned(), bar);
  // Closing the menu that is the bar leaves no bar at all: the one it had replaced does not come
  // back.
  menus.close(second->as_array()[0].as_unsigned());
  EXPECT_FALSE(menus.bar());
}

TEST(FrontEndMenus, RefusesCyclesUnknownResourcesAndKinds) {
  MenuResources menus;
  auto outer = menus.run("new", parsed(R"({"kind":"Menu","options":{}})"));
  auto inner = menus.run("new", parsed(R"({"kind":"Submenu","options":{"text":"In"}})"));
  const std::string o = std::to_string(outer->as_array()[0].as_unsigned());
  const std::string i = std::to_string(inner->as_array()[0].as_unsigned());
  // The submenu goes into the menu first, so the append after it, the other way round, would close
  // a loop.
  EXPECT_TRUE(menus.run("append", parsed(R"({"rid":)" + o + R"(,"items":[[)" + i + R"(,"Submenu"]]})")));
  auto cycle = menus.run("append", parsed(R"({"rid":)" + i + R"(,"items":[[)" + o + R"(,"Menu"]]})"));
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().text(), "a menu cannot hold itself");
  // The target exists here, but the item to add does not.
  EXPECT_FALSE(menus.run("append", parsed(R"({"rid":)" + o + R"(,"items":[[4242,"MenuItem"]]})")));
  EXPECT_FALSE(menus.run("new", parsed(R"({"kind":"Window","options":{}})")));
  EXPECT_FALSE(menus.run("text", parsed(R"({"rid":4242})")));
  auto item = menus.run("new", parsed(R"({"kind":"MenuItem","options":{"text":"x"}})"));
  const std::string it = std::to_string(item->as_array()[0].as_unsigned());
  // A plain item cannot hold others, so it is refused as the target of an append, and just below
  // as the bar.
  EXPECT_FALSE(menus.run("append", parsed(R"({"rid":)" + it + R"(,"items":[[)" + i + R"(,"Submenu"]]})")));
  EXPECT_FALSE(menus.set_as_bar(parsed(R"({"rid":)" + it + "}")));
  // This command is accepted for a menu and answers null instead of failing as unknown.
  EXPECT_TRUE(menus.run("set_as_help_menu_for_nsapp", parsed(R"({"rid":)" + o + "}"))->is_null());
}

}  // namespace
}  // namespace quaverlin::shell

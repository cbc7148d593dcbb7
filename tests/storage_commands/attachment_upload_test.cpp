/*
 * Tests attachment uploads from the command down to the stored object. The fixture links a project
 * to a forge account and that account to a storage provider on a test store, and uploads then go
 * in as bytes or as a file path. Results are checked by fetching the returned address, so the
 * link, the key and the stored bytes are proved together. The refusal test changes these links
 * step by step, so the order of its steps matters.
 */
#include "storage_commands/attachment_upload.hpp"

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "db/storage_providers.hpp"
#include "platform/process.hpp"
#include "storage_commands/storage_fixture.hpp"
#include "storage_commands/storage_provider_commands.hpp"
#include "tracker_connection/connect_issue_tracker.hpp"

namespace quaverlin::storage_commands {
namespace {

// Sets up two accounts, of which only "forge" has a storage provider. "tracker" stays without one
// so that the refusals can link it and find no storage. The project's name is changed to one that
// needs slugging, which shows up in the object keys as "my-project--beta".
class AttachmentUpload : public ::testing::Test {
 protected:
  // Failures are thrown because the ASSERT macros return from the function they stand in, which a
  // constructor does not permit.
  AttachmentUpload() {
    fx_.add_account("forge", "github.com", "Work");
    fx_.add_account("tracker", "jira.example.com", std::nullopt, "jira");
    link_project("forge_token_id", "forge");
    auto created = create_storage_provider(
        fx_.state(), db::CreateStorageProvider{"S3", fx_.store().endpoint(), "us-east-1", "attachments", "S3RVER",
                                               "S3RVER", "team", std::nullopt, 1});
    if (!created) throw std::runtime_error(created.error().display());
    provider_id_ = created->id;
    if (!set_account_storage_provider(fx_.state(), "forge", provider_id_)) throw std::runtime_error("link");
    auto renamed = db::execute_write(fx_.db(), "UPDATE projects SET name = 'My Project (beta)!' WHERE id = ?",
                                     {fx_.project_id()});
    if (!renamed) throw std::runtime_error(renamed.error().display());
  }

  // A column name cannot be bound as a statement parameter, so it is joined into the text, while
  // the account is bound. Passing std::nullopt takes the link away.
  void link_project(const std::string& column, std::optional<std::string> account) {
    auto linked = db::execute_write(fx_.db(), "UPDATE projects SET " + column + " = ? WHERE id = ?",
                                    {account, fx_.project_id()});
    if (!linked) throw std::runtime_error(linked.error().display());
  }

  static std::string fetch(const std::string& url) { return testing::fetched(url); }

  // A success is turned into text too, so an upload that should have been refused shows up as a
  // plain mismatch of strings.
  std::string error_of(const Result<UploadResult>& result) { return result ? "(success)" : result.error().display(); }

  testing::StorageFixture fx_;
  std::string provider_id_;
};

TEST_F(AttachmentUpload, BytesAndAFileComeBackThroughTheirPreSignedAddresses) {
  std::string params = R"({"project_id":")" + fx_.project_id() +
                       R"(","file_name":"shot.png","content_type":"image/png","context":"pull_request","data":[)";
  std::string bytes;
  // 300 bytes cover every byte value from 0 to 255 once and then 0 to 43 again, so zero bytes and
  // bytes above 127 are both carried through the JSON array and the store.
  for (int i = 0; i < 300; ++i) {
    bytes.push_back(static_cast<char>(i % 256));
    params += (i ? "," : "") + std::to_string(i % 256);
  }
  params += "]}";
  auto answer = fx_.remote("upload_attachment", params);
  ASSERT_TRUE(answer) << answer.error();
  const std::string url = answer->find("url")->as_string();
  // The path is the bucket, the provider's prefix, the project's slug, the year and month, and a
  // 36-character id. The file's own name is left out, apart from its extension.
  EXPECT_TRUE(std::regex_match(url, std::regex(fx_.store().endpoint() +
                                               R"(/attachments/team/my-project--beta/\d{4}-\d{2}/[0-9a-f-]{36}\.png\?X-Amz-.*)")))
      << url;
  EXPECT_EQ(answer->find("markdown")->as_string(), "![shot.png](" + url + ")");
  EXPECT_EQ(answer->find("file_name")->as_string(), "shot.png");
  // The fetch is given nothing but the address, so the signature in the query has to be enough to
  // read the object.
  EXPECT_EQ(fetch(url), bytes);

  const auto file = fx_.env().root() / "Notes [v2].TXT";
  std::string text;
  // The rows add up to 988890 bytes, far more than the 300 sent above, so the path route is tried
  // with a body of some size.
  for (int i = 0; i < 100000; ++i) text += "row " + std::to_string(i) + "\n";
  // The stream is a temporary: it is flushed and closed at the end of this statement, before the
  // upload opens the file.
  std::ofstream(file, std::ios::binary) << text;
  auto from_path = upload_attachment_from_path(fx_.state(), fx_.project_id(), file.string(), AttachmentContext::issue);
  ASSERT_TRUE(from_path) << from_path.error().display();
  EXPECT_EQ(from_path->file_name, "Notes [v2].TXT");
  EXPECT_TRUE(from_path->url.find(".TXT?X-Amz-") != std::string::npos) << from_path->url;
  // The brackets of the name are escaped in the link text only; file_name gives the name back as
  // it was. A text file gets a plain link, without the "!" that embeds an image.
  EXPECT_EQ(from_path->markdown, "[Notes \\[v2\\].TXT](" + from_path->url + ")");
  EXPECT_EQ(fetch(from_path->url), text);
  EXPECT_TRUE(fx_.sent().size() <= 2u);  // the set-up's events only: an upload announces nothing
}

TEST_F(AttachmentUpload, APublicBaseNamesTheObjectWithoutSigning) {
  // The base ends in two slashes, and the address expected below has a single one before the
  // prefix.
  ASSERT_TRUE(update_storage_provider(fx_.state(), provider_id_,
                                      db::UpdateStorageProvider{.public_url_base = std::optional<std::string>(
                                                                    fx_.store().endpoint() + "/attachments//")}));
  auto uploaded = upload_attachment(fx_.state(), fx_.project_id(), "a.pdf", "application/pdf", commands::SentBytes::owning("%P"),
                                    AttachmentContext::pull_request);
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_TRUE(uploaded->url.starts_with(fx_.store().endpoint() + "/attachments/team/my-project--beta/"));
  // No query means no signature and no expiry, so the link in a comment does not run out.
  EXPECT_EQ(uploaded->url.find('?'), std::string::npos);
  EXPECT_EQ(uploaded->markdown, "[a.pdf](" + uploaded->url + ")");
  EXPECT_EQ(fetch(uploaded->url), "%P");
}

// Brackets, backslashes and line breaks in a name would end the link text
// early: the link in the comment would show as plain text.
TEST_F(AttachmentUpload, TheLinkTextKeepsAnyNameInsideTheLink) {
  // A backslash is doubled as well as the brackets, or it would escape the character after it.
  // Line breaks become one space per character, so "\r\n" leaves two.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"draft]v2.png", "draft\\]v2.png"},
           {"a[b.txt", "a\\[b.txt"},
           {"back\\slash].png", "back\\\\slash\\].png"},
           {"two\nlines\r\n.png", "two lines  .png"}}) {
    auto uploaded = upload_attachment(fx_.state(), fx_.project_id(), name, attachment_content_type(name),
                                      commands::SentBytes::owning("x"), AttachmentContext::issue);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    const std::string bang = name.ends_with(".png") ? "!" : "";
    EXPECT_EQ(uploaded->markdown, bang + "[" + text + "](" + uploaded->url + ")");
    // The name is reported back unescaped, line breaks included.
    EXPECT_EQ(uploaded->file_name, name);
  }
}

// A GitHub or GitLab tracker is served by the project's forge account, as
// the tracker connection chooses it; an account stored for the tracker
// before (here "bot", with a storage of its own) takes none of its
// attachments. The other trackers, and a project without one, keep the
// tracker's account for issues.
TEST_F(AttachmentUpload, AnIssuesAttachmentGoesWithTheAccountThatServesTheIssues) {
  fx_.add_account("bot", "github.com", "Bot");
  // Both providers share a store and a bucket and differ in their prefix, so the start of the
  // address tells whose storage was used: "team" for the forge account, "bot" for the other.
  auto second = create_storage_provider(
      fx_.state(), db::CreateStorageProvider{"S3 bot", fx_.store().endpoint(), "us-east-1", "attachments", "S3RVER",
                                             "S3RVER", "bot", std::nullopt, 1});
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(set_account_storage_provider(fx_.state(), "bot", second->id));
  link_project("issue_tracker_token_id", "bot");
  quaverlin::testing::run_git(fx_.repo_path(), {"remote", "add", "origin", "https://github.com/acme/project.git"});
  const auto config = std::filesystem::path(fx_.repo_path()) / ".zorv" / "project.yaml";
  std::filesystem::create_directories(config.parent_path());

  struct Case {
    std::optional<std::string> tracker;
    std::string prefix;
  };
  // The tracker's type is matched without regard to case, as "GitLab" shows. Gitea is also a forge
  // but falls in with jira here, and keeps the account linked as the tracker's.
  for (const auto& c : {Case{"github", "/attachments/team/"}, Case{"GitLab", "/attachments/team/"},
                        Case{"jira", "/attachments/bot/"}, Case{"Gitea", "/attachments/bot/"},
                        Case{std::nullopt, "/attachments/bot/"}}) {
    SCOPED_TRACE(c.tracker.value_or("no tracker"));
    if (c.tracker) {
      // Opening for output empties the file, so the configuration holds this case's tracker alone,
      // and the temporary stream has closed it before the upload reads it.
      std::ofstream(config) << "issue_tracker:\n  type: " << *c.tracker << "\n";
    } else {
      // The cases before have written the file, so it must go for the project to have no tracker.
      // That the answer follows the file from case to case shows the type is read anew for each
      // upload.
      std::filesystem::remove(config);
    }
    auto uploaded = upload_attachment(fx_.state(), fx_.project_id(), "shot.png", "image/png",
                                      commands::SentBytes::owning("PNG"), AttachmentContext::issue);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    EXPECT_TRUE(uploaded->url.starts_with(fx_.store().endpoint() + c.prefix)) << uploaded->url;
    EXPECT_EQ(fetch(uploaded->url), "PNG");
  }

  // The GitHub tracker's own requests carry the same account's token.
  std::ofstream(config) << "issue_tracker:\n  type: github\n";
  auto tracker = tracker_connection::connect_issue_tracker(fx_.state().db(), fx_.project_id());
  ASSERT_TRUE(tracker) << tracker.error().display();
  // std::get throws if the connection holds another kind of client, so this line also checks which
  // tracker was connected.
  EXPECT_EQ(std::get<trackers::GitHubIssuesClient>(tracker->client).token, "token-forge");
}

// The content type the store answers for the object at `url`.
std::string stored_content_type(const std::string& url) {
  platform::ProcessSpec spec;
  spec.program = "curl";
  // The body is thrown away and only the type is printed. A plain GET is used because a pre-signed
  // address is good for the method it was signed for, so a HEAD request would be refused. With -f
  // an HTTP error ends in a failing exit code instead of giving the error page's type.
  spec.args = {"-s", "-f", "-o", "/dev/null", "-w", "%{content_type}", "--", url};
  spec.timeout = std::chrono::seconds(60);
  auto out = platform::run_process(spec);
  if (!out) throw std::runtime_error(out.error().display());
  // "curl failed" equals none of the expected types, so a failed request fails the comparison in
  // the calling test.
  return out->exit_code == 0 ? out->stdout_text : "curl failed";
}

// A browser gives no type, or the catch-all one, for a file whose extension
// it does not know: the bytes then go as the type the name gives, as a file
// attached from its path does. A type given is kept.
TEST_F(AttachmentUpload, BytesOfNoKnownTypeTakeTheTypeTheirNameGives) {
  struct Case {
    const char* name;
    const char* given;
    const char* stored;
  };
  // An empty type and application/octet-stream both count as no type given. The last case gives a
  // type that differs from the one for .md, and it is stored unchanged.
  for (const auto& c : {Case{"notes.md", "application/octet-stream", "text/markdown"},
                        Case{"notes.md", "", "text/markdown"},
                        Case{"build.log", "", "text/plain"},
                        Case{"table.CSV", "application/octet-stream", "text/csv"},
                        Case{"shot.png", "", "image/png"},
                        Case{"notes.md", "text/x-markdown", "text/x-markdown"}}) {
    SCOPED_TRACE(std::string(c.name) + " sent as \"" + c.given + "\"");
    auto uploaded = upload_attachment(fx_.state(), fx_.project_id(), c.name, c.given,
                                      commands::SentBytes::owning("# x"), AttachmentContext::pull_request);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // The "!" goes by the type finally settled on: shot.png sent with an empty type is still
    // embedded as an image.
    const std::string bang = std::string_view(c.stored).starts_with("image/") ? "!" : "";
    EXPECT_EQ(uploaded->markdown, bang + "[" + c.name + "](" + uploaded->url + ")");
    EXPECT_EQ(fetch(uploaded->url), "# x");
    EXPECT_EQ(stored_content_type(uploaded->url), c.stored);
  }
}

TEST_F(AttachmentUpload, RefusalsNameWhatIsMissing) {
  struct Case {
    // The upload is held as a function so that it runs inside the loop, once all the files it
    // needs exist.
    std::function<Result<UploadResult>()> upload;
    std::string message;
  };
  const auto root = fx_.env().root();
  std::ofstream(root / "notes.docx") << "x";
  std::ofstream(root / ".bashrc") << "x";
  // Opening a named pipe for reading normally blocks until something opens it for writing, so an
  // upload that simply opened this path would hang the test.
  ASSERT_EQ(::mkfifo((root / "pipe.png").c_str(), 0600), 0);
  auto bytes = [&](std::string name, std::string type, AttachmentContext context = AttachmentContext::pull_request) {
    // The name, type and context are captured by value because they are parameters of the outer
    // lambda, which has returned by the time the upload runs.
    return [=, this] { return upload_attachment(fx_.state(), fx_.project_id(), name, type, commands::SentBytes::owning("x"), context); };
  };
  auto path = [&](std::filesystem::path file) {
    return [=, this] {
      return upload_attachment_from_path(fx_.state(), fx_.project_id(), file.string(), AttachmentContext::issue);
    };
  };
  // Types are compared with their case, so "Image/png" is refused. The message names the file's
  // extension, which is the whole name for README and "bashrc" for .bashrc, where the only dot
  // comes first.
  for (const auto& c : std::vector<Case>{
           {bytes("notes.docx", "application/octet-stream"), "Invalid operation: Unsupported file type: docx"},
           {bytes("README", "Image/png"), "Invalid operation: Unsupported file type: README"},
           {path(root / "notes.docx"), "Invalid operation: Unsupported file type: docx"},
           {path(root / ".bashrc"), "Invalid operation: Unsupported file type: bashrc"},
           {path(root / "missing.png"), "IO error: No such file or directory"},
           {path(root), "IO error: Is a directory"},
           // A named pipe nothing writes to is refused, never waited on.
           {path(root / "pipe.png"), "IO error: not a regular file"},
           {[this] {
              return upload_attachment(fx_.state(), "no-project", "a.png", "image/png", commands::SentBytes::owning("x"),
                                       AttachmentContext::issue);
            },
            "Not found: Project not found: no-project"}}) {
    EXPECT_EQ(error_of(c.upload()), c.message);
  }

  // An upload for an issue still succeeds at this point, through the forge account's storage.
  // Linking the tracker account in the next step is what makes the same kind of upload fail.
  ASSERT_TRUE(upload_attachment(fx_.state(), fx_.project_id(), "a.txt", "text/x-log; charset=x", commands::SentBytes::owning("x"),
                                AttachmentContext::issue));
  link_project("issue_tracker_token_id", "tracker");
  // The last pair of brackets runs the upload that bytes() returned.
  EXPECT_EQ(error_of(bytes("a.txt", "text/plain", AttachmentContext::issue)()),
            "Invalid operation: No storage provider configured for this account. Set one in Settings > Accounts.");
  // The tracker account stays linked from here on, so these steps use the default pull request
  // context, which goes by the forge account.
  link_project("forge_token_id", std::nullopt);
  EXPECT_EQ(error_of(bytes("a.txt", "text/plain")()),
            "Invalid operation: No connected account for this project. Add one in project settings.");
  // "gone" names an account that was not added. A link to a missing account is reported
  // differently from having no link.
  link_project("forge_token_id", "gone");
  EXPECT_EQ(error_of(bytes("a.txt", "text/plain")()), "Not found: Connected account not found");

  // The working link is put back first, so that the refusals below come from the provider's
  // settings.
  link_project("forge_token_id", "forge");
  ASSERT_TRUE(update_storage_provider(fx_.state(), provider_id_, db::UpdateStorageProvider{.url_expiry_hours = 169}));
  EXPECT_EQ(error_of(bytes("a.txt", "text/plain")()),
            "Internal error: Failed to generate pre-signed URL: a lifetime of 169 hours is outside 1 to 168 hours");
  // The lifetime is still 169 hours, yet the bucket is what gets reported: the object is sent to
  // the store before its address is signed.
  ASSERT_TRUE(update_storage_provider(fx_.state(), provider_id_, db::UpdateStorageProvider{.bucket = "missing"}));
  EXPECT_EQ(error_of(bytes("a.txt", "text/plain")()), "Storage bucket not found. Verify the bucket name in Settings.");

  // One byte over the limit: 10 × 1024 × 1024 = 10485760. The provider still points at the missing
  // bucket, so getting the size message shows that the size is checked before the store is asked.
  std::vector<std::uint8_t> large(kMaxInlineAttachmentBytes + 1, 'x');
  EXPECT_EQ(error_of(upload_attachment(fx_.state(), fx_.project_id(), "big.txt", "text/plain", commands::SentBytes::owning(std::move(large)),
                                       AttachmentContext::issue)),
            "Invalid operation: File too large to send as bytes: 10485761 bytes, the limit is 10485760 bytes; "
            "attach it from its file instead");
}

TEST_F(AttachmentUpload, ArgumentsAreCheckedBeforeAnyWorkAndPathsStayOnTheDesktop) {
  const std::string start = R"({"project_id":")" + fx_.project_id() + R"(","file_name":"a.png","content_type":"image/png",)";
  // 256 is the first number that does not fit in a byte.
  auto bad_byte = fx_.remote("upload_attachment", start + R"("data":[1,256],"context":"issue"})");
  ASSERT_FALSE(bad_byte);
  EXPECT_TRUE(bad_byte.error().starts_with("param 'data': ")) << bad_byte.error();
  auto bad_context = fx_.remote("upload_attachment", start + R"("data":[1],"context":"pr"})");
  ASSERT_FALSE(bad_context);
  EXPECT_TRUE(bad_context.error().starts_with("param 'context': ")) << bad_context.error();
  // The web remote route refuses this command outright. Through it, a caller elsewhere would
  // otherwise name files on the machine the program runs on.
  EXPECT_EQ(fx_.remote("upload_attachment_from_path", R"({"project_id":"p","file_path":"/etc/hostname","context":"issue"})")
                .error(),
            "Not available in web remote mode");

  // The desktop route takes the path, under camelCase keys.
  const auto file = fx_.env().root() / "Screen.PNG";
  std::ofstream(file, std::ios::binary) << "\x89PNG";
  // The arguments have camelCase keys here, while the answer's own fields keep snake_case, as
  // file_name below shows.
  auto answer = fx_.rows().invoke(
      fx_.state(), "upload_attachment_from_path",
      commands::InvokePayload(json::parse(R"({"projectId":")" + fx_.project_id() + R"(","filePath":")" +
                                          file.string() + R"(","context":"pull_request"})")
                                  .value()));
  // Two things can go wrong: no answer at all, if the command has no row, or an answer whose ok is
  // false and whose json holds the error.
  ASSERT_TRUE(answer && answer->ok) << (answer ? answer->json : "no row");
  const auto result = json::parse(answer->json).value();
  EXPECT_EQ(result.find("file_name")->as_string(), "Screen.PNG");
  EXPECT_TRUE(result.find("markdown")->as_string().starts_with("![Screen.PNG](")) << answer->json;
  EXPECT_NE(result.find("url")->as_string().find(".PNG?X-Amz-"), std::string::npos) << answer->json;
  // Neither the project nor the file exists, but the error names the missing context, so the
  // arguments are read in full before either is looked up.
  auto unread = fx_.rows().invoke(fx_.state(), "upload_attachment_from_path",
                                  commands::InvokePayload(json::parse(R"({"projectId":"p","filePath":"x"})").value()));
  ASSERT_TRUE(unread);
  EXPECT_FALSE(unread->ok);
  EXPECT_NE(unread->json.find("context"), std::string::npos) << unread->json;
}

TEST(AttachmentContentType, FollowsTheLowerCasedExtension) {
  // Only the last extension counts, so archive.tar.gz is looked up as "gz". A name without a known
  // extension gets the catch-all type, which the list below does not allow; this is how such files
  // come to be refused. The byte 0xff checks that lower-casing copes with a character outside
  // ASCII.
  for (const auto& [name, type] : std::vector<std::pair<std::string, std::string>>{
           {"Screen.PNG", "image/png"}, {"clip.mov", "video/quicktime"}, {"a.jpeg", "image/jpeg"},
           {"notes.md", "text/markdown"}, {"archive.tar.gz", "application/octet-stream"},
           {".bashrc", "application/octet-stream"}, {"README", "application/octet-stream"},
           {"x.\xff", "application/octet-stream"}}) {
    EXPECT_EQ(attachment_content_type(name), type) << name;
  }
  // A type is matched by how it begins, so a charset parameter does no harm, any text/ type
  // passes, and application/pdfx passes along with application/pdf. Case counts, unlike in the
  // lookup by extension.
  for (const auto& [type, allowed] : std::vector<std::pair<std::string, bool>>{
           {"image/png; charset=x", true}, {"text/x-log", true}, {"application/pdfx", true},
           {"Image/png", false}, {"application/octet-stream", false}}) {
    EXPECT_EQ(is_allowed_attachment_type(type), allowed) << type;
  }
}

}  // namespace
}  // namespace quaverlin::storage_commands

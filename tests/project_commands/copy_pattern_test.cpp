// Copy-pattern files over the command table: an env file edited variable by
// variable lands, sealed, in the database and in the open session's worktree;
// a file imported from disk too; deleting takes it out of the worktree.

#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "db/project_tables.hpp"
#include "environment/copied_files.hpp"
#include "project_commands/project_remote_fixture.hpp"
#include "projects/config_branch.hpp"
#include "projects/copy_pattern_files.hpp"
#include "secrets/secrets.hpp"
#include "substrate/checkpoint/create_checkpoint.hpp"
#include "support/file_text.hpp"

namespace quaverlin::project_commands {
namespace {

using web_remote::json_string;

TEST(CopyPatternFiles, EnvEditsReachTheWorktreeAndDeletingRemovesThem) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string project = json_string(session.project_id);
  std::ofstream(session.worktree / ".env") << "# local settings\nOLD=1\n";
  auto r = fx.run(
      R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + project +
      R"(,"pattern":".env","entries":[{"key":"API_KEY","value":"s3cret value"},{"key":"PORT","value":"8080"}]}},)"
      R"({"op":"await_event","conn":"a","event":"project:env_changed"},)"
      R"({"op":"request","conn":"a","command":"read_env_file","params":{"project_id":)" + project +
      R"(,"pattern":".env"}},)"
      R"({"op":"request","conn":"a","command":"list_copy_pattern_file_meta","params":{"project_id":)" + project + "}}," +
      R"({"op":"request","conn":"a","command":"read_env_file","params":{"project_id":)" + project +
      R"(,"pattern":"../.env"}},)"
      R"({"op":"request","conn":"a","command":"import_copy_pattern_file","params":{"project_id":)" + project +
      R"(,"pattern":"x","file_path":"/etc/hostname"}})")
               .as_array();
  EXPECT_EQ(text(*r.at(1).find("result")), R"({"warnings":[]})");
  EXPECT_EQ(text(*r.at(2).find("payload")), project);
  EXPECT_EQ(text(*r.at(3).find("result")), R"([{"key":"API_KEY","value":"s3cret value"},{"key":"PORT","value":"8080"}])");
  const auto& meta = r.at(4).find("result")->as_array();
  ASSERT_EQ(meta.size(), 1U);
  EXPECT_EQ(meta[0].find("pattern")->as_string(), ".env");
  EXPECT_EQ(meta[0].find("content"), nullptr);
  EXPECT_EQ(r.at(5).find("error")->as_string(), "Invalid operation: Invalid pattern");
  EXPECT_EQ(r.at(6).find("error")->as_string(), "Not available in web remote mode");
  // The stored file replaced the worktree's own.
  EXPECT_EQ(testing::read_file(session.worktree / ".env"), "API_KEY=\"s3cret value\"\nPORT=8080\n");

  // From the desktop: a certificate imported from disk, into a new folder.
  project_config::ProjectConfig config = project_config::make_default_project_config();
  config.copy_patterns.push_back({"certs/ca.pem", false});
  ASSERT_TRUE(projects::save_config_to_branch(session.bare, config, "Patterns", {}, {}));
  std::ofstream(fx.root() / "ca.pem") << "CERT";
  auto table = project_table();
  const commands::InvokePayload import{json::parse(R"({"projectId":)" + project +
                                                   R"(,"pattern":"certs/ca.pem","filePath":)" +
                                                   json_string((fx.root() / "ca.pem").string()) + "}")
                                           .value()};
  auto imported = table->invoke(fx.state(), "import_copy_pattern_file", import);
  ASSERT_TRUE(imported && imported->ok) << (imported ? imported->json : "no row");
  EXPECT_EQ(testing::read_file(session.worktree / "certs" / "ca.pem"), "CERT");

  auto deleted = fx.run(R"({"op":"request","conn":"a","command":"delete_copy_pattern_file_cmd","params":{"project_id":)" +
                        project + R"(,"pattern":"certs/ca.pem"}})")
                     .as_array();
  EXPECT_TRUE(deleted.at(1).find("result")->is_null()) << text(deleted.at(1));
  EXPECT_FALSE(std::filesystem::exists(session.worktree / "certs" / "ca.pem"));
}

// A copy that cannot be taken out of a worktree (something else stands at
// its name now) stays on the list of the program's copies, which keeps it
// out of every checkpoint, and the deletion says so instead of succeeding.
TEST(CopyPatternFiles, ACopyThatCannotBeRemovedStaysListedAndTheDeletionFails) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string project = json_string(session.project_id);
  auto written = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + project +
                        R"(,"pattern":".env","entries":[{"key":"API_KEY","value":"s3cret"}]}})")
                     .as_array();
  ASSERT_EQ(text(*written.at(1).find("result")), R"({"warnings":[]})");
  ASSERT_TRUE(environment::is_copied_file(session.worktree, ".env"));
  std::filesystem::remove(session.worktree / ".env");
  std::filesystem::create_directories(session.worktree / ".env");
  std::ofstream(session.worktree / ".env" / "keep") << "API_KEY=s3cret\n";

  auto deleted = fx.run(R"({"op":"request","conn":"a","command":"delete_copy_pattern_file_cmd","params":{"project_id":)" +
                        project + R"(,"pattern":".env"}})")
                     .as_array();
  ASSERT_NE(deleted.at(1).find("error"), nullptr) << text(deleted.at(1));
  EXPECT_NE(deleted.at(1).find("error")->as_string().find("Could not remove .env from the worktree"), std::string::npos)
      << text(deleted.at(1));
  EXPECT_TRUE(environment::is_copied_file(session.worktree, ".env"));
}

TEST(CopyPatternFiles, AnUnknownProjectIsRefusedByName) {
  ProjectRemote fx;
  const std::string unknown = R"("no-such-project")";
  auto r = fx.run(
      R"({"op":"request","conn":"a","command":"delete_copy_pattern_file_cmd","params":{"project_id":)" + unknown +
      R"(,"pattern":".env"}},)"
      R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + unknown +
      R"(,"pattern":".env","entries":[{"key":"A","value":"1"}]}})")
               .as_array();
  for (const auto& answer : {r.at(1), r.at(2)}) {
    ASSERT_NE(answer.find("error"), nullptr) << text(answer);
    EXPECT_EQ(answer.find("error")->as_string(), "Not found: Project not found: no-such-project");
  }
}

// A pattern has one spelling: "config//.env" would be written as
// "config/.env" but listed, and left out of checkpoints, under the text
// given, which names no entry of a tree.
TEST(CopyPatternFiles, APatternIsRefusedUnlessSpelledAsItsPath) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  for (const char* pattern : {"config//.env", "config/.env/", "./.env", "config/./.env", ".", "../.env", "/etc/x"}) {
    auto written = projects::write_env_file(fx.state(), session.project_id, pattern, {{"A", "1"}});
    ASSERT_FALSE(written) << pattern;
    EXPECT_EQ(written.error().display(), "Invalid operation: Invalid pattern") << pattern;
  }
  ASSERT_TRUE(projects::write_env_file(fx.state(), session.project_id, "config/.env.local", {{"A", "1"}}));
  EXPECT_EQ(testing::read_file(session.worktree / "config" / ".env.local"), "A=1\n");
}

// A stored file is written into every open worktree: never over its link to
// the repository or into the program's own folder, in any case.
TEST(CopyPatternFiles, APatternNamingGitsLinkOrTheProgramsFolderIsRefused) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string link = testing::read_file(session.worktree / ".git");
  ASSERT_TRUE(link.starts_with("gitdir: ")) << link;
  for (const char* pattern : {".git", ".GIT", "sub/.Git/config", ".zorv/project.yaml", ".Zorv"}) {
    auto written = projects::write_env_file(fx.state(), session.project_id, pattern, {});
    ASSERT_FALSE(written) << pattern;
    EXPECT_EQ(written.error().display(), "Invalid operation: Invalid pattern") << pattern;
  }
  EXPECT_EQ(testing::read_file(session.worktree / ".git"), link);
  EXPECT_TRUE(projects::write_env_file(fx.state(), session.project_id, ".github/.env", {{"A", "1"}}));
}

TEST(CopyPatternFiles, AnEntryThatWouldWriteOtherLinesIsRefusedAndNothingIsStored) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string project = json_string(session.project_id);
  auto write = [&](const std::string& entries) {
    return R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + project +
           R"(,"pattern":".env","entries":)" + entries + "}}";
  };
  auto r = fx.run(write(R"([{"key":"A","value":"1"}])") + "," +
                  write(R"([{"key":"A","value":"x\nADMIN=1"}])") + "," +
                  write(R"([{"key":"B=C","value":"1"}])") + "," + write(R"([{"key":"#B","value":"1"}])") + "," +
                  write(R"([{"key":"","value":"1"}])") + "," +
                  R"({"op":"request","conn":"a","command":"read_env_file","params":{"project_id":)" + project +
                  R"(,"pattern":".env"}})")
               .as_array();
  EXPECT_EQ(text(*r.at(1).find("result")), R"({"warnings":[]})");
  EXPECT_EQ(r.at(2).find("error")->as_string(), "Invalid operation: The value of A holds a line break");
  for (int i = 3; i <= 5; ++i) {
    ASSERT_NE(r.at(i).find("error"), nullptr) << text(r.at(i));
    EXPECT_TRUE(r.at(i).find("error")->as_string().starts_with("Invalid operation: Invalid variable name"))
        << text(r.at(i));
  }
  EXPECT_EQ(text(*r.at(6).find("result")), R"([{"key":"A","value":"1"}])") << "the stored file is unchanged";
  EXPECT_EQ(testing::read_file(session.worktree / ".env"), "A=1\n");
}

// Saving the editor's entries unchanged stores the very file it read and
// leaves the open sessions' copies alone: a PEM key quoted over several
// lines, a "\n" escape and a single-quoted "$" keep their meaning. A
// changed value of several lines is still refused.
TEST(CopyPatternFiles, SavingTheEntriesAsReadKeepsTheFileByteForByte) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string file =
      "# keys\nPRIVATE_KEY=\"-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA=\n-----END RSA PRIVATE KEY-----\"\n"
      "GREETING=\"line1\\nline2\"\nPRICE='$5'\nAPI_URL=https://a\n";
  const auto source = fx.root() / "secrets.env";
  std::ofstream(source, std::ios::binary) << file;
  ASSERT_TRUE(projects::import_copy_pattern_file(fx.state(), session.project_id, ".env", source.string()));
  ASSERT_EQ(testing::read_file(session.worktree / ".env"), file);
  auto entries = projects::read_env_file(fx.state(), session.project_id, ".env");
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  ASSERT_TRUE(projects::write_env_file(fx.state(), session.project_id, ".env", *entries));
  EXPECT_EQ(projects::stored_copy_pattern_content(fx.state(), session.project_id, ".env"), file);
  EXPECT_EQ(testing::read_file(session.worktree / ".env"), file);

  auto changed = *entries;
  changed[0].value += "\nMORE=1";
  auto refused = projects::write_env_file(fx.state(), session.project_id, ".env", changed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid operation: The value of PRIVATE_KEY holds a line break");
  EXPECT_EQ(projects::stored_copy_pattern_content(fx.state(), session.project_id, ".env"), file);
}

TEST(CopyPatternFiles, TheStoredEnvFileIsSealed) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string project = json_string(session.project_id);
  auto r = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" + project +
                  R"(,"pattern":".env","entries":[{"key":"PASSWORD","value":"hunter2-correct-horse"}]}},)"
                  R"({"op":"request","conn":"a","command":"list_copy_pattern_file_meta","params":{"project_id":)" +
                  project + "}}")
               .as_array();
  ASSERT_EQ(text(*r.at(1).find("result")), R"({"warnings":[]})");
  const std::string plain = "PASSWORD=hunter2-correct-horse\n";
  EXPECT_EQ(r.at(2).find("result")->as_array().at(0).find("size")->as_unsigned(), plain.size())
      << "the size is the file's own";
  auto db = fx.state().db().get().value();
  auto raw = db.pool->fetch_optional("SELECT content FROM copy_pattern_files WHERE project_id = ?",
                                     {session.project_id}, [](db::Row& row) { return row.bytes("content"); });
  ASSERT_TRUE(raw && *raw);
  const std::string stored((*raw)->begin(), (*raw)->end());
  EXPECT_TRUE(secrets::is_sealed(stored));
  EXPECT_EQ(stored.find("hunter2"), std::string::npos) << "the secret is not stored in the clear";
  EXPECT_EQ(testing::read_file(session.worktree / ".env"), plain);

  // Exported where a link stands, the file takes the link's place, for the
  // user alone: what the link points at is left as it was.
  const auto elsewhere = fx.root() / "elsewhere.txt";
  std::ofstream(elsewhere) << "someone else's\n";
  const auto exported = fx.root() / "exported.env";
  std::filesystem::create_symlink(elsewhere, exported);
  ASSERT_TRUE(projects::export_copy_pattern_file(fx.state(), session.project_id, ".env", exported.string()));
  EXPECT_EQ(testing::read_file(elsewhere), "someone else's\n");
  EXPECT_FALSE(std::filesystem::is_symlink(exported));
  EXPECT_EQ(testing::read_file(exported), plain);
  EXPECT_EQ(std::filesystem::status(exported).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Files written by this process larger than `limit` bytes fail with EFBIG
// (a full disk as deterministic, root or not) while this lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) : handler_(::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &was_);
    struct rlimit lowered = was_;
    lowered.rlim_cur = limit;
    set_ = ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &was_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  [[nodiscard]] bool set() const { return set_; }

 private:
  sighandler_t handler_;
  struct rlimit was_ {};
  bool set_ = false;
};

// Saving over the user's own file writes the new one beside it first: a
// write that fails leaves the old file as it was, and no half-written one.
TEST(CopyPatternFiles, AnExportThatCannotBeWrittenKeepsTheFileThatWasThere) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const std::string content(256 * 1024, 'k');
  auto db = fx.state().db().get().value();
  ASSERT_TRUE(db::upsert_copy_pattern_file(db, session.project_id, ".env", db::Bytes(content.begin(), content.end())));
  const auto folder = fx.root() / "saved";
  std::filesystem::create_directories(folder);
  const auto target = folder / ".env";
  std::ofstream(target) << "OLD=1\n";

  {
    const FileSizeLimit limit(64 * 1024);
    ASSERT_TRUE(limit.set());
    auto exported = projects::export_copy_pattern_file(fx.state(), session.project_id, ".env", target.string());
    ASSERT_FALSE(exported);
    EXPECT_TRUE(exported.error().display().starts_with("Internal error: Failed to write file: "))
        << exported.error().display();
  }
  EXPECT_EQ(testing::read_file(target), "OLD=1\n");
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".env"}) << "nothing half-written stays beside it";

  ASSERT_TRUE(projects::export_copy_pattern_file(fx.state(), session.project_id, ".env", target.string()));
  EXPECT_EQ(testing::read_file(target), content);
}

// A stored file the sync cannot write into a worktree (the user keeps a
// link or a second name of another file there) is not the program's: it
// is not listed as a copy, and checkpoints keep the user's file. A copy
// the program placed before stays listed.
TEST(CopyPatternFiles, AWriteTheWorktreeRefusesLeavesTheUsersFileToCheckpoints) {
  const std::string pattern = "config/local.json";
  struct Case {
    const char* name;
    // Plants the user's entry in the worktree: `shared` is a file outside
    // it, `outside` a folder.
    std::function<void(const std::filesystem::path& worktree, const std::filesystem::path& shared,
                       const std::filesystem::path& outside)>
        plant;
    bool listed_before;
    bool captured;  // the checkpoint holds config/local.json
  };
  const Case cases[] = {
      {"a link to a file",
       [](const auto& worktree, const auto& shared, const auto&) {
         std::filesystem::create_directories(worktree / "config");
         std::filesystem::create_symlink(shared, worktree / "config" / "local.json");
       },
       false, true},
      {"a hard link",
       [](const auto& worktree, const auto& shared, const auto&) {
         std::filesystem::create_directories(worktree / "config");
         std::filesystem::create_hard_link(shared, worktree / "config" / "local.json");
       },
       false, true},
      {"a linked folder",
       [](const auto& worktree, const auto&, const auto& outside) {
         std::filesystem::create_directory_symlink(outside, worktree / "config");
       },
       false, false},
      {"a link where the program's copy was",
       [&](const auto& worktree, const auto& shared, const auto&) {
         std::filesystem::create_directories(worktree / "config");
         ASSERT_TRUE(environment::record_copied_file(worktree, pattern));
         std::filesystem::create_symlink(shared, worktree / "config" / "local.json");
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectRemote fx;
    const SourceSession session = make_session(fx);
    const auto shared = fx.root() / "shared.json";
    const auto outside = fx.root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(shared) << "{\"shared\":true}\n";
    c.plant(session.worktree, shared, outside);

    const auto warnings = projects::sync_db_content_to_worktrees(fx.state(), session.project_id, pattern,
                                                                 "{\"stored\":true}\n", std::nullopt, std::nullopt);
    ASSERT_EQ(warnings.size(), 1U);
    EXPECT_NE(warnings[0].find(pattern + " was not written to the worktree"), std::string::npos) << warnings[0];
    EXPECT_EQ(testing::read_file(shared), "{\"shared\":true}\n") << "nothing is written through";
    EXPECT_FALSE(std::filesystem::exists(outside / "local.json"));
    EXPECT_EQ(environment::is_copied_file(session.worktree, pattern), c.listed_before);

    std::ofstream(session.worktree / "work.txt") << "work\n";
    substrate::checkpoint::CheckpointRequest request;
    request.worktree = session.worktree;
    request.session_id = kSessionId;
    request.title = "work";
    auto row = substrate::checkpoint::substrate_create_checkpoint(request);
    ASSERT_TRUE(row) << row.error().display();
    const std::string tree = git_out(session.bare, {"ls-tree", "-r", "--name-only", row->id});
    EXPECT_NE(tree.find("work.txt"), std::string::npos) << tree;
    EXPECT_EQ(tree.find(pattern) != std::string::npos, c.captured) << tree;
  }
}

TEST(CopyPatternFiles, ANewWorktreeIsSeededWithoutReplacingItsOwnFiles) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  auto db = fx.state().db().get().value();
  auto store = [&](const std::string& pattern, const std::string& content) {
    ASSERT_TRUE(db::upsert_copy_pattern_file(db, session.project_id, pattern, db::Bytes(content.begin(), content.end())));
  };
  store(".env", "A=1\n");
  store("certs/dev/ca.pem", "CERT");
  store("README.md", "stored copy");  // the worktree has its own
  store("../escape", "no");           // written by no command; a row of an older version
  const auto outside = fx.root() / "linked";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, session.worktree / "config");
  store("config/.env", "B=2\n");
  store("dropped.txt", "a pattern the configuration no longer lists");
  project_config::ProjectConfig config;
  for (const char* pattern : {".env", "certs/dev/ca.pem", "README.md", "../escape", "config/.env"}) {
    config.copy_patterns.push_back({pattern, false});
  }
  ASSERT_TRUE(projects::save_config_to_branch(session.bare, config, "Patterns", {}, {}));
  const std::string readme = testing::read_file(session.worktree / "README.md");

  projects::seed_worktree_from_db(fx.state(), session.project_id, session.worktree);
  EXPECT_EQ(testing::read_file(session.worktree / ".env"), "A=1\n");
  EXPECT_EQ(testing::read_file(session.worktree / "certs" / "dev" / "ca.pem"), "CERT") << "missing folders are made";
  EXPECT_EQ(testing::read_file(session.worktree / "README.md"), readme) << "a file of the worktree is never replaced";
  EXPECT_FALSE(std::filesystem::exists(session.worktree.parent_path() / "escape"));
  EXPECT_FALSE(std::filesystem::exists(outside / ".env")) << "nothing is written through a link";
  EXPECT_FALSE(environment::is_copied_file(session.worktree, "config/.env")) << "what was not placed is not listed";
  EXPECT_TRUE(environment::is_copied_file(session.worktree, ".env"));
  EXPECT_FALSE(std::filesystem::exists(session.worktree / "dropped.txt")) << "only the listed patterns are seeded";
}

// A new worktree gets each stored file the configured patterns match as the
// watcher matches them: a pattern without "/" by the file's name at any
// depth (the watcher stores an apps/api/.env under ".env"), one with "/" at
// its own place only. A file of a pattern the configuration no longer lists
// (another device's edit taken in leaves it stored) is not placed.
TEST(CopyPatternFiles, ANewWorktreeGetsEachStoredFileTheConfiguredPatternsMatch) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  struct Case {
    const char* stored;
    bool seeded;
  };
  const Case cases[] = {
      {".env", true},
      {"apps/api/.env", true},
      {"config/dev.json", true},
      {"apps/config/dev.json", false},
      {"apps/api/.env.local", false},
      {"dropped.txt", false},
  };
  auto db = fx.state().db().get().value();
  for (const auto& c : cases) {
    const std::string content = std::string("stored ") + c.stored;
    ASSERT_TRUE(db::upsert_copy_pattern_file(db, session.project_id, c.stored, db::Bytes(content.begin(), content.end())));
  }
  project_config::ProjectConfig config;
  config.copy_patterns = {{".env", false}, {"config/dev.json", false}};
  ASSERT_TRUE(projects::save_config_to_branch(session.bare, config, "Patterns", {}, {}));

  projects::seed_worktree_from_db(fx.state(), session.project_id, session.worktree);
  for (const auto& c : cases) {
    if (!c.seeded) {
      EXPECT_FALSE(std::filesystem::exists(session.worktree / c.stored)) << c.stored;
      continue;
    }
    EXPECT_EQ(testing::read_file(session.worktree / c.stored), std::string("stored ") + c.stored);
    EXPECT_TRUE(environment::is_copied_file(session.worktree, c.stored)) << c.stored << " is listed as the program's";
  }
}

// "Store as" takes only a name the configured patterns match, as no new
// session would get any other: it is refused naming the setting to add it
// under, and nothing is stored or written into the open worktree.
TEST(CopyPatternFiles, StoringUnderANameNoConfiguredPatternMatchesIsRefused) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);  // the default configuration: ".env"
  const auto source = fx.root() / "from.env";
  std::ofstream(source) << "K=V\n";
  struct Case {
    const char* pattern;
    bool stored;
  };
  for (const Case& c : {Case{"config/secrets.json", false}, Case{".env.local", false}, Case{"apps/api/.env", true}}) {
    auto imported = projects::import_copy_pattern_file(fx.state(), session.project_id, c.pattern, source.string());
    EXPECT_EQ(projects::stored_copy_pattern_content(fx.state(), session.project_id, c.pattern).has_value(), c.stored)
        << c.pattern;
    EXPECT_EQ(std::filesystem::exists(session.worktree / c.pattern), c.stored) << c.pattern;
    if (c.stored) {
      EXPECT_TRUE(imported) << c.pattern << ": " << imported.error().display();
      continue;
    }
    ASSERT_FALSE(imported) << c.pattern;
    EXPECT_EQ(imported.error().display(),
              std::string("Invalid operation: No copy pattern of the project matches ") + c.pattern +
                  ": add it under \"Files copied into new sessions\" in the project's configuration, then store "
                  "the file");
  }
}

TEST(CopyPatternFiles, TheSyncNeverWritesThroughALinkInTheWorktree) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  const auto outside = fx.root() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, session.worktree / "config");
  auto r = fx.run(R"({"op":"request","conn":"a","command":"write_env_file","params":{"project_id":)" +
                  json_string(session.project_id) + R"(,"pattern":"config/.env","entries":[{"key":"A","value":"1"}]}})")
               .as_array();
  EXPECT_EQ(r.at(1).find("result")->find("warnings")->as_array().size(), 1U) << text(r.at(1));
  EXPECT_FALSE(std::filesystem::exists(outside / ".env"));
  EXPECT_FALSE(environment::is_copied_file(session.worktree, "config/.env")) << "nothing was placed there";
}

TEST(CopyPatternFiles, TheScanFindsNestedFilesOfAConfiguredName) {
  ProjectRemote fx;
  const SourceSession session = make_session(fx);
  for (const char* folder : {"apps/api", "node_modules/pkg", "deep/1/2/3/4/5/6/7/8/9/10"}) {
    std::filesystem::create_directories(session.worktree / folder);
    std::ofstream(session.worktree / folder / ".env") << "X=1\n";
  }
  std::ofstream(session.worktree / ".env") << "ROOT=1\n";
  std::ofstream(session.worktree / "apps/api/.env.local") << "X=1\n";
  std::ofstream(session.worktree / ".gitignore") << "/node_modules/\n*.log\n";
  auto r = fx.run(R"({"op":"request","conn":"a","command":"scan_copy_pattern_files","params":{"project_id":)" +
                  json_string(session.project_id) + "}}")
               .as_array();
  EXPECT_EQ(text(*r.at(1).find("result")), R"(["apps/api/.env"])") << "the root's own file, ignored folders and "
                                                                       "folders past ten levels are left out";
}

}  // namespace
}  // namespace quaverlin::project_commands

// Connected accounts and storage providers with their sealed secrets, the
// settings table and the device id.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <latch>
#include <set>
#include <thread>

#include "db/app_settings.hpp"
#include "db/forge_tokens.hpp"
#include "db/projects.hpp"
#include "db/storage_providers.hpp"
#include "db_test_support.hpp"
#include "secrets/secrets.hpp"

namespace quaverlin::db::testing {
namespace {

// Returns an empty string for a file that cannot be opened, because the iterators then meet at
// once; a write-ahead log that does not exist thus adds nothing.
std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Accounts : public MigratedDb {
 protected:
  // The token and the refresh token are derived from the id, so t1 gives ghp_token_t1 and
  // refresh_t1, and a test can tell which row a secret came from. The id is used three times and
  // therefore copied, not moved. The password stays empty.
  NewForgeToken account(std::string id, std::string host, std::optional<std::string> label = {}) {
    return NewForgeToken{id, std::move(host), "github", "ghp_token_" + id, std::move(label), "user",
                         "refresh_" + id, std::nullopt};
  }
  // Everything of the database on disk, with its write-ahead log.
  std::string on_disk() {
    // The checkpoint moves the log's content into the main file and cuts the log to zero length;
    // both are read anyway, so clear text cannot hide in either of them.
    auto conn = pool().acquire();
    EXPECT_TRUE((*conn)->execute("PRAGMA wal_checkpoint(TRUNCATE)").has_value());
    return file_bytes(pool().file()) + file_bytes(pool().file().string() + "-wal");
  }
};

TEST_F(Accounts, SecretsAreSealedOnDiskAndClearInRecords) {
  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com")).has_value());
  const std::string disk = on_disk();
  EXPECT_EQ(disk.find("ghp_token_t1"), std::string::npos);
  EXPECT_EQ(disk.find("refresh_t1"), std::string::npos);
  const auto stored = query_text(db_, "SELECT token AS v FROM forge_tokens");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(secrets::is_sealed(*stored));
  EXPECT_EQ(query_text(db_, "SELECT password AS v FROM forge_tokens"), std::nullopt);  // absent: NULL, not sealed

  auto read = get_forge_token(pool(), "t1");
  // The outer result tells whether the read worked, the inner one whether the row exists; the
  // unknown id below is a successful read of nothing.
  ASSERT_TRUE(read.has_value() && read->has_value()) << read.error().display();
  EXPECT_EQ((*read)->token, "ghp_token_t1");
  EXPECT_EQ((*read)->refresh_token, "refresh_t1");
  EXPECT_EQ((*read)->password, std::nullopt);
  EXPECT_EQ((*read)->username, "user");
  EXPECT_EQ((*read)->created_at, (*read)->updated_at);
  EXPECT_FALSE(get_forge_token(pool(), "none")->has_value());
}

TEST_F(Accounts, ClearValuesOfEarlierVersionsReadAndAreSealedWhenWritten) {
  // The row is put in by plain SQL, so its token has no seal; the read must hand such a value back
  // as it stands.
  exec(db_, "INSERT INTO forge_tokens (id, hostname, forge_type, token, created_at, updated_at) "
            "VALUES ('old', 'gitlab.com', 'gitlab', 'glpat-plain', 't', 't')");
  EXPECT_EQ(get_forge_token(pool(), "old")->value().token, "glpat-plain");
  // Only the columns of the fields given are written, so changing the label neither seals nor
  // alters the clear token.
  ASSERT_TRUE(update_forge_token_fields(db_, "old", {.label = "Work"}).has_value());
  EXPECT_EQ(query_text(db_, "SELECT token AS v FROM forge_tokens"), "glpat-plain");  // not written yet
  ASSERT_TRUE(update_forge_token_fields(db_, "old", {.token = "glpat-new", .password = "pw"}).has_value());
  EXPECT_TRUE(secrets::is_sealed(query_text(db_, "SELECT token AS v FROM forge_tokens").value()));
  auto read = get_forge_token(pool(), "old")->value();
  EXPECT_EQ(read.token, "glpat-new");
  EXPECT_EQ(read.password, "pw");
  EXPECT_EQ(read.label, "Work");
  EXPECT_NE(read.updated_at, "t");
}

TEST_F(Accounts, ATamperedOrForeignSealedValueFailsTheRead) {
  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com")).has_value());
  // A value sealed under another key (a database copied from another machine).
  quaverlin::testing::TempEnv elsewhere;
  // The key belongs to the data directory, so a value sealed under a second temporary directory
  // has the right form but cannot be opened with this database's key.
  auto foreign = secrets::seal("x", elsewhere.data_dir());
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(pool().execute("UPDATE forge_tokens SET token = ?", {*foreign}).has_value());
  auto read = get_forge_token(pool(), "t1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().text(), "Decryption failed (wrong machine or tampered data)");
}

TEST_F(Accounts, ARowWhoseSecretDoesNotOpenFailsOnlyThatRowOfAList) {
  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com", "A")).has_value());
  ASSERT_TRUE(insert_forge_token(db_, account("t2", "github.com", "B")).has_value());
  quaverlin::testing::TempEnv elsewhere;
  auto foreign = secrets::seal("x", elsewhere.data_dir());
  ASSERT_TRUE(foreign.has_value());
  // Only the refresh token of t1 is made unreadable. The list is still expected to give an empty
  // token, so one secret that fails leaves the row's other secret blank too, with the reason in
  // secret_error.
  ASSERT_TRUE(pool().execute("UPDATE forge_tokens SET refresh_token = ? WHERE id = 't1'", {*foreign}).has_value());
  // Both list functions have to keep the broken row, in its place and with its other fields, and
  // still open the secrets of t2.
  for (auto list : {fetch_forge_tokens(pool()), fetch_forge_tokens_by_hostname(pool(), "github.com")}) {
    ASSERT_TRUE(list.has_value()) << list.error().text();
    ASSERT_EQ(list->size(), 2u);
    const ForgeToken& broken = (*list)[0];
    EXPECT_EQ(broken.id, "t1");
    EXPECT_EQ(broken.label, "A");
    ASSERT_TRUE(broken.secret_error.has_value());
    EXPECT_EQ(broken.secret_error->text(), "Decryption failed (wrong machine or tampered data)");
    EXPECT_EQ(broken.token, "");
    EXPECT_EQ(broken.refresh_token, std::nullopt);
    EXPECT_EQ((*list)[1].token, "ghp_token_t2");
    EXPECT_FALSE((*list)[1].secret_error.has_value());
  }
  // A read of the single account has no other rows to save and fails outright. Deleting needs no
  // secret, so the broken row can still be removed.
  EXPECT_FALSE(get_forge_token(pool(), "t1").has_value());
  ASSERT_TRUE(delete_forge_token_row(db_, "t1").has_value());
  EXPECT_EQ(fetch_forge_tokens(pool())->size(), 1u);
}

TEST_F(Accounts, AccountsOfAHostWithoutLabelFirst) {
  // The account t1 goes in first and has a label, so t2 at the front of the list comes from the
  // sort and not from the order of insertion.
  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com", "Work")).has_value());
  ASSERT_TRUE(insert_forge_token(db_, account("t2", "github.com")).has_value());
  ASSERT_TRUE(insert_forge_token(db_, account("t3", "gitlab.com")).has_value());
  auto github = fetch_forge_tokens_by_hostname(pool(), "github.com");
  ASSERT_TRUE(github.has_value());
  ASSERT_EQ(github->size(), 2u);
  EXPECT_EQ(github->front().id, "t2");
  EXPECT_EQ(github->front().token, "ghp_token_t2");
  EXPECT_EQ(fetch_forge_tokens(pool())->size(), 3u);
  EXPECT_TRUE(delete_forge_token_row(db_, "t3").value().deleted);
  EXPECT_FALSE(delete_forge_token_row(db_, "t3").value().deleted) << "no row, nothing deleted";
  EXPECT_EQ(fetch_forge_tokens(pool())->size(), 2u);
}

TEST_F(Accounts, ProjectLinks) {
  auto p = insert_project_row(db_, {.name = "P", .path = "/p"});
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com")).has_value());
  EXPECT_TRUE(fetch_projects_by_forge_token(pool(), "t1")->empty());
  ASSERT_TRUE(set_project_forge_token(db_, p->id, "t1").has_value());
  ASSERT_TRUE(set_project_issue_tracker_token(db_, p->id, "t1").has_value());
  EXPECT_EQ(fetch_projects_by_forge_token(pool(), "t1")->size(), 1u);
  EXPECT_EQ(fetch_projects_by_issue_tracker_token(pool(), "t1")->size(), 1u);
  // A delete that is refused is still a success: deleted is false and used_by names the projects
  // in the way. Callers must look at the flag, not only at the result.
  auto kept = delete_forge_token_row(db_, "t1");
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(kept->deleted);
  EXPECT_EQ(kept->used_by, std::vector<std::string>{"P"}) << "named once for both links";
  EXPECT_TRUE(get_forge_token(pool(), "t1")->has_value());
  const std::string before = fetch_project(pool(), p->id)->updated_at;
  // The stamps have to differ for the last check, and two writes in quick succession might
  // otherwise get the same one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(set_project_issue_tracker_token(db_, p->id, std::nullopt).has_value());
  auto after = fetch_project(pool(), p->id);
  EXPECT_EQ(after->issue_tracker_token_id, std::nullopt);
  EXPECT_EQ(after->forge_token_id, "t1");
  EXPECT_NE(after->updated_at, before);
}

// Builds on Accounts for account() and on_disk(), as the tests also link providers to accounts and
// search the files for keys.
class StorageProviders : public Accounts {};

TEST_F(StorageProviders, KeysSealedDefaultsAndLinks) {
  auto created = insert_storage_provider_row(db_, {.label = "S3", .endpoint = "https://s3", .region = "eu",
                                                   .bucket = "b", .access_key = "AKIAEXAMPLE",
                                                   .secret_key = "wJalrSECRET"});
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // Neither the expiry nor the type was given, so both come from defaults; 168 hours are seven
  // days.
  EXPECT_EQ(created->url_expiry_hours, 168);
  EXPECT_EQ(created->provider_type, "s3");
  const std::string disk = on_disk();
  EXPECT_EQ(disk.find("AKIAEXAMPLE"), std::string::npos);
  EXPECT_EQ(disk.find("wJalrSECRET"), std::string::npos);
  auto read = fetch_storage_provider(pool(), created->id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->access_key, "AKIAEXAMPLE");
  EXPECT_EQ((*read)->secret_key, "wJalrSECRET");
  EXPECT_EQ((*read)->path_prefix, std::nullopt);
  EXPECT_FALSE(fetch_storage_provider(pool(), "none")->has_value());

  ASSERT_TRUE(insert_forge_token(db_, account("t1", "github.com")).has_value());
  EXPECT_EQ(set_forge_token_storage_provider(db_, "t1", created->id).value(), StorageLink::linked);
  EXPECT_EQ(fetch_forge_tokens_by_storage_provider(pool(), created->id)->size(), 1u);
  auto refused = delete_storage_provider_row(db_, created->id);
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->deleted);
  EXPECT_EQ(refused->used_by, std::vector<std::string>{"github.com"});
  // Removing a link also answers linked: the value says that the request was carried out, not that
  // a link now exists.
  EXPECT_EQ(set_forge_token_storage_provider(db_, "t1", std::nullopt).value(), StorageLink::linked);
  EXPECT_EQ(get_forge_token(pool(), "t1")->value().storage_provider_id, std::nullopt);
  EXPECT_EQ(set_forge_token_storage_provider(db_, "none", created->id).value(), StorageLink::no_account);
  // Here the account exists but the provider does not; the check after this one makes sure that
  // the unknown id was not stored.
  EXPECT_EQ(set_forge_token_storage_provider(db_, "t1", std::string_view("no-provider")).value(),
            StorageLink::no_provider);
  EXPECT_EQ(get_forge_token(pool(), "t1")->value().storage_provider_id, std::nullopt);
  auto deleted = delete_storage_provider_row(db_, created->id);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_TRUE(deleted->deleted);
  EXPECT_FALSE(delete_storage_provider_row(db_, created->id)->deleted);
}

TEST_F(StorageProviders, AProviderWhoseKeysDoNotOpenIsListedAndCanBeGivenNewKeys) {
  for (const char* label : {"A", "B"}) {
    ASSERT_TRUE(insert_storage_provider_row(db_, {.label = label, .endpoint = "https://s3", .region = "eu",
                                                  .bucket = "b", .access_key = "AK", .secret_key = "SK"})
                    .has_value());
  }
  quaverlin::testing::TempEnv elsewhere;
  auto foreign = secrets::seal("x", elsewhere.data_dir());
  ASSERT_TRUE(foreign.has_value());
  // Only the secret key of A is damaged, yet the list blanks the access key too, so a caller is
  // not given half a pair.
  ASSERT_TRUE(pool().execute("UPDATE storage_providers SET secret_key = ? WHERE label = 'A'", {*foreign}).has_value());
  auto list = fetch_storage_providers(pool());
  ASSERT_TRUE(list.has_value()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const StorageProvider broken = (*list)[0];
  ASSERT_TRUE(broken.secret_error.has_value());
  EXPECT_EQ(broken.access_key, "");
  EXPECT_EQ(broken.secret_key, "");
  EXPECT_EQ((*list)[1].secret_key, "SK");
  EXPECT_FALSE(fetch_storage_provider(pool(), broken.id).has_value());
  // Renaming alone fails while the stored keys cannot be opened. An update that brings both keys
  // replaces them without needing the old ones, which is the way to repair the row; the label is
  // still A afterwards, so the refused rename left nothing behind.
  EXPECT_FALSE(update_storage_provider_row(db_, broken.id, {.label = "A2"}).has_value());
  ASSERT_TRUE(update_storage_provider_row(db_, broken.id, {.access_key = "AK2", .secret_key = "SK2"}).has_value());
  auto mended = fetch_storage_provider(pool(), broken.id);
  ASSERT_TRUE(mended.has_value() && mended->has_value());
  EXPECT_EQ((*mended)->secret_key, "SK2");
  EXPECT_EQ((*mended)->label, "A");
}

TEST_F(StorageProviders, ClearKeysAreSealedByTheNextUpdate) {
  exec(db_, "INSERT INTO storage_providers (id, label, endpoint, region, bucket, access_key, secret_key, "
            "created_at, updated_at) VALUES ('sp', 'Old', 'https://s3', 'eu', 'b', 'AKIAPLAIN', 'plainsecret', "
            "'t', 't')");
  auto plain = fetch_storage_provider(pool(), "sp");
  ASSERT_TRUE(plain.has_value() && plain->has_value());
  EXPECT_EQ((*plain)->access_key, "AKIAPLAIN");
  EXPECT_EQ((*plain)->url_expiry_hours, 168);
  // In path_prefix the outer optional says whether to change the field and the inner one what to
  // store: absent keeps it, up/ sets it, and a present but empty inner value, as used further
  // down, stores NULL.
  auto renamed = update_storage_provider_row(db_, "sp", {.label = "Renamed",
                                                        .path_prefix = std::optional<std::string>("up/")});
  ASSERT_TRUE(renamed.has_value() && renamed->has_value());
  EXPECT_EQ((*renamed)->label, "Renamed");
  EXPECT_EQ((*renamed)->secret_key, "plainsecret");
  EXPECT_NE((*renamed)->updated_at, "t");
  // Unlike an account, where only the fields written are sealed, a provider has both of its clear
  // keys sealed by a mere rename.
  EXPECT_TRUE(secrets::is_sealed(query_text(db_, "SELECT access_key AS v FROM storage_providers").value()));
  EXPECT_TRUE(secrets::is_sealed(query_text(db_, "SELECT secret_key AS v FROM storage_providers").value()));
  auto after = fetch_storage_provider(pool(), "sp")->value();
  EXPECT_EQ(after.access_key, "AKIAPLAIN");
  EXPECT_EQ(after.secret_key, "plainsecret");
  EXPECT_EQ(after.label, "Renamed");
  EXPECT_EQ(after.path_prefix, "up/");
  ASSERT_TRUE(update_storage_provider_row(db_, "sp", {.path_prefix = std::optional<std::string>()}).has_value());
  EXPECT_EQ(fetch_storage_provider(pool(), "sp")->value().path_prefix, std::nullopt);
  EXPECT_EQ(update_storage_provider_row(db_, "none", {.label = "x"}).value(), std::nullopt);
  ASSERT_TRUE(delete_storage_provider_row(db_, "sp").has_value());
  EXPECT_TRUE(fetch_storage_providers(pool())->empty());
}

class AppSettings : public MigratedDb {};

TEST_F(AppSettings, UpsertKeepsOneRowPerKey) {
  EXPECT_EQ(read_app_setting(pool(), "k").value(), std::nullopt);
  ASSERT_TRUE(upsert_app_setting(db_, "k", "1").has_value());
  ASSERT_TRUE(upsert_app_setting(db_, "k", "2").has_value());
  EXPECT_EQ(read_app_setting(pool(), "k").value(), "2");
  EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM app_settings WHERE key = 'k'"), 1);
}

TEST_F(AppSettings, OnlyTheExactTextOneSetsAFlag) {
  // Flags are compared as exact text: neither true nor a 1 with a trailing space counts as set,
  // and a missing key reads as false without an error.
  const std::pair<std::string_view, bool> cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {"", false}};
  for (const auto& [value, set] : cases) {
    ASSERT_TRUE(upsert_app_setting(db_, kStartupMigrationDoneKey, value).has_value());
    EXPECT_EQ(read_app_flag(pool(), kStartupMigrationDoneKey).value(), set) << value;
  }
  EXPECT_FALSE(read_app_flag(pool(), "missing").value());
}

TEST_F(AppSettings, TheDeviceIdIsMadeOnceAndKept) {
  const auto id = ensure_device_id(db_);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(ensure_device_id(db_).value(), *id);
  // An empty stored id counts as none, so a new one is made. Its 36 characters are the 32 digits
  // and 4 hyphens of a UUID.
  ASSERT_TRUE(upsert_app_setting(db_, kDeviceIdKey, "").has_value());
  const auto replaced = ensure_device_id(db_);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(*replaced, *id);
  EXPECT_EQ(replaced->size(), 36u);
}

TEST_F(AppSettings, ConcurrentFirstRequestsGetTheOneStoredId) {
  // Clears any id stored during set-up, so that all eight threads start from nothing and compete
  // to store the first one.
  ASSERT_TRUE(pool().execute("DELETE FROM app_settings WHERE key = 'device_id'").has_value());
  // Sized before the threads start, so each writes only to its own element and needs no mutex.
  std::vector<std::string> ids(8);
  std::latch start(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      ids[i] = ensure_device_id(db_).value_or("failed");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  // Needed besides the set check: if all calls failed, the eight equal texts "failed" would also
  // make a set of one.
  EXPECT_EQ(read_app_setting(pool(), kDeviceIdKey).value(), ids.front());
}

// A value stored only where none is yet: the second of two writers that
// both found nothing gets the first one's value back, and it stays.
TEST_F(AppSettings, AValueStoredOnlyWhereNoneIsKeepsTheFirstWritersValue) {
  // The member before is what is stored ahead of the first call: nullopt for no row, which differs
  // from an empty text.
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  // An absent row and an empty value both count as unset, so mine is stored; theirs is kept and
  // returned in its place.
  const std::vector<Case> cases = {
      {"no row", std::nullopt, "mine"},
      {"an empty value", "", "mine"},
      {"another writer's value", "theirs", "theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(pool().execute("DELETE FROM app_settings WHERE key = 'once'").has_value());
    if (c.before) {
      ASSERT_TRUE(upsert_app_setting(db_, "once", *c.before).has_value());
    }
    EXPECT_EQ(store_app_setting_if_unset(db_, "once", "mine").value(), c.after);
    EXPECT_EQ(read_app_setting(pool(), "once").value(), c.after);
    EXPECT_EQ(store_app_setting_if_unset(db_, "once", "later").value(), c.after) << "the second writer replaced it";
    EXPECT_EQ(read_app_setting(pool(), "once").value(), c.after);
    EXPECT_EQ(query_int(db_, "SELECT COUNT(*) AS v FROM app_settings WHERE key = 'once'"), 1);
  }
}

TEST(SubstrateDeviceId, AbsentBeforeTheDatabaseIsPublished) {
  DbSlot slot;
  // An unpublished slot gives an empty value and no error, so this can be called before the
  // database is ready.
  EXPECT_EQ(get_substrate_device_id(slot), std::nullopt);
  quaverlin::testing::TempEnv env;
  auto db = initialize_database(env.data_dir());
  ASSERT_TRUE(db.has_value());
  slot.publish(*db);
  EXPECT_EQ(get_substrate_device_id(slot), read_app_setting(*db->pool, kDeviceIdKey).value());
}

}  // namespace
}  // namespace quaverlin::db::testing

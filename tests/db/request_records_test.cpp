// The request records that create and change projects, agent configurations
// and storage providers, read from the JSON values the front end and the web
// remote send: object form by key, array form by position, the presence of
// each field, and the messages that name the record.

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "db/agent_configs.hpp"
#include "db/projects.hpp"
#include "db/storage_providers.hpp"
#include "db_test_support.hpp"
#include "support/record_checks.hpp"

namespace quaverlin::db::testing {
namespace {

using quaverlin::testing::read_error;
using quaverlin::testing::read_ok;

// The reader's message when a case must fail.
struct Fails {
  std::string message;
};

// One JSON text with its expected outcome. The variant lets a table mix records and failures,
// since either converts to it without being wrapped.
template <class T>
struct ReadCase {
  std::string json;
  std::variant<T, Fails> expected;
};

// Runs a table of cases, choosing the success or failure reader by which alternative the case
// holds. Callers name T explicitly because it cannot be deduced from a braced list.
template <class T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    // Adds the JSON text to any failure inside the loop, which otherwise would not tell which case
    // broke.
    SCOPED_TRACE(c.json);
    if (const T* record = std::get_if<T>(&c.expected)) {
      EXPECT_EQ(read_ok<T>(c.json), *record);
    } else {
      EXPECT_EQ(read_error<T>(c.json), std::get<Fails>(c.expected).message);
    }
  }
}

// A three-state entry asking to clear the stored value.
template <class T>
constexpr std::optional<std::optional<T>> kClear = std::optional<T>();

// Keys match exactly, so "Name" is ignored like any unknown key and does not override "name". For
// an optional member null equals absence, while a null in a required one is a type error. When
// several required keys are missing, the message names the first in member order: {} reports name,
// not path.
TEST(CreateProjectReading, KeysPositionsAndPresence) {
  // The array form needs all seven positions, with null standing for an optional that is not
  // given. Six and eight entries fail with different messages: too few names the record and its
  // length, too many just asks for fewer elements.
  expect_reads<CreateProject>({
      {R"({"name":"n","path":"p"})", CreateProject{"n", "p"}},
      {R"({"name":"n","Name":"x","path":"p","extra":{"a":[1]}})", CreateProject{"n", "p"}},
      {R"({"name":"n","path":"p","default_agent_config_id":"a","web_app":true,"source":"s","clone_url":"u",)"
       R"("org_id":"o"})",
       CreateProject{"n", "p", "a", true, "s", "u", "o"}},
      {R"({"name":"n","path":"p","web_app":null,"org_id":null})", CreateProject{"n", "p"}},
      {R"(["n","p",null,false,null,"u",null])", CreateProject{"n", "p", std::nullopt, false, std::nullopt, "u"}},
      {R"({})", Fails{"missing field `name`"}},
      {R"({"path":"p"})", Fails{"missing field `name`"}},
      {R"({"name":null,"path":"p"})", Fails{"invalid type: null, expected a string"}},
      {R"({"name":"n","path":"p","web_app":"yes"})", Fails{R"(invalid type: string "yes", expected a boolean)"}},
      {R"(["n","p",null,null,null,null])", Fails{"invalid length 6, expected struct CreateProject with 7 elements"}},
      {R"(["n","p",null,null,null,null,null,null])", Fails{"invalid length 8, expected fewer elements in array"}},
      {R"("x")", Fails{R"(invalid type: string "x", expected struct CreateProject)"}},
      {"null", Fails{"invalid type: null, expected struct CreateProject"}},
  });
}

// In the object form, null clears merge_pr_issue_status, delete_branch_on_merge and org_id, and
// for the other members it means the same as leaving the key out. Leaving out a clearable key
// keeps the stored value, so {} and {"org_id":null} must read as different records.
TEST(UpdateProjectReading, KeysPositionsAndTheThreeClearableFields) {
  // The array form has no way to leave a position out. Eleven nulls therefore ask to clear all
  // three clearable members, unlike {}, which asks for nothing. A sender that wants to keep those
  // values has to use the object form.
  expect_reads<UpdateProject>({
      {"{}", UpdateProject{}},
      {R"({"name":null,"default_agent_config_id":null,"web_app":null})", UpdateProject{}},
      {R"({"org_id":null})", UpdateProject{.org_id = kClear<std::string>}},
      {R"({"org_id":"o1"})", UpdateProject{.org_id = std::optional<std::string>("o1")}},
      {R"({"delete_branch_on_merge":null,"merge_pr_issue_status":"Done"})",
       UpdateProject{.merge_pr_issue_status = std::optional<std::string>("Done"),
                     .delete_branch_on_merge = kClear<bool>}},
      {R"({"squash_on_merge_push":false,"logs_view_mode":"combined"})",
       UpdateProject{.logs_view_mode = "combined", .squash_on_merge_push = false}},
      {R"([null,null,null,null,null,null,null,null,null,null,null])",
       UpdateProject{.merge_pr_issue_status = kClear<std::string>,
                     .delete_branch_on_merge = kClear<bool>,
                     .org_id = kClear<std::string>}},
      {R"(["n","p","a",true,"combined",true,false,true,"Done",false,"o"])",
       UpdateProject{"n", "p", "a", true, "combined", true, false, true, std::optional<std::string>("Done"),
                     std::optional<bool>(false), std::optional<std::string>("o")}},
      {R"([null,null,null,null,null,null,null,null,null,null])",
       Fails{"invalid length 10, expected struct UpdateProject with 11 elements"}},
      {R"({"web_app":"true"})", Fails{R"(invalid type: string "true", expected a boolean)"}},
      {R"({"org_id":7})", Fails{"invalid type: integer `7`, expected a string"}},
      {"3", Fails{"invalid type: integer `3`, expected struct UpdateProject"}},
  });
}

// The argument list tells "not given" from "given but empty": null or a missing key leaves the
// optional empty, while [] fills it with an empty list. Elements are checked too, so a number
// inside the list fails, as does a plain string in place of the list.
TEST(CreateAgentConfigReading, KeysPositionsAndArguments) {
  const CreateAgentConfig three{"Claude", "claude", "claude"};
  // Differs from the record above just in holding an empty list, so the two compare as unequal.
  CreateAgentConfig no_args = three;
  no_args.args = std::vector<std::string>{};
  expect_reads<CreateAgentConfig>({
      {R"({"name":"Claude","agent_type":"claude","executable_path":"claude"})", three},
      {R"({"name":"Claude","agent_type":"claude","executable_path":"claude","args":null})", three},
      {R"({"name":"Claude","agent_type":"claude","executable_path":"claude","args":[]})", no_args},
      {R"(["Claude","claude","claude",null,null,null,null,null])", three},
      {R"(["a","b","c",["--x"],"{}","caps","#fff","A"])",
       CreateAgentConfig{"a", "b", "c", std::vector<std::string>{"--x"}, "{}", "caps", "#fff", "A"}},
      {R"({"name":"a","agent_type":"b","executable_path":"c","args":[1]})",
       Fails{"invalid type: integer `1`, expected a string"}},
      {R"({"name":"a","agent_type":"b","executable_path":"c","args":"--x"})",
       Fails{R"(invalid type: string "--x", expected a sequence)"}},
      {R"({"name":"a","agentType":"b","executable_path":"c"})", Fails{"missing field `agent_type`"}},
      {R"({"executable_path":"c"})", Fails{"missing field `name`"}},
      {R"({"name":null,"agent_type":"b","executable_path":"c"})", Fails{"invalid type: null, expected a string"}},
      {R"(["a","b","c",null,null,null,null])", Fails{"invalid length 7, expected struct CreateAgentConfig with 8 elements"}},
      {R"(["a","b","c",null,null,null,null,null,null])", Fails{"invalid length 9, expected fewer elements in array"}},
      {"true", Fails{"invalid type: boolean `true`, expected struct CreateAgentConfig"}},
  });
}

// An update does not read "args" by key: the key is skipped like an unknown one, even beside a key
// that is read. No member has a clear state here, so null means keep in both forms, and an array
// with three filled positions gives a record with just those three members set.
TEST(UpdateAgentConfigReading, KeysPositionsAndPresence) {
  expect_reads<UpdateAgentConfig>({
      {"{}", UpdateAgentConfig{}},
      {R"({"args":["--x"]})", UpdateAgentConfig{}},
      {R"({"args":["--x"],"auto_approve_tools":true})", UpdateAgentConfig{.auto_approve_tools = true}},
      {R"({"name":null,"color":null})", UpdateAgentConfig{}},
      {R"([null,null,"/usr/bin/codex",null,null,"#000",null,false])",
       UpdateAgentConfig{.executable_path = "/usr/bin/codex", .color = "#000", .auto_approve_tools = false}},
      {R"({"auto_approve_tools":"true"})", Fails{R"(invalid type: string "true", expected a boolean)"}},
      {R"([null,null,null,null,null,null,null])", Fails{"invalid length 7, expected struct UpdateAgentConfig with 8 elements"}},
      {R"("x")", Fails{R"(invalid type: string "x", expected struct UpdateAgentConfig)"}},
  });
}

// Holds the members without the surrounding braces, so that a case can append further keys before
// the object is closed.
constexpr const char* kSixKeys =
    R"("label":"S3","endpoint":"https://s3","region":"eu","bucket":"b","access_key":"AK","secret_key":"SK")";

// The added text must be empty or start with a comma, because it directly follows the last member.
std::string with_six_keys(std::string_view more) { return "{" + std::string(kSixKeys) + std::string(more) + "}"; }

// The record that kSixKeys describes, filled by position. The two empty members before the hours
// are path_prefix and public_url_base.
CreateStorageProvider six_keys(std::optional<std::int64_t> hours = std::nullopt) {
  return {"S3", "https://s3", "eu", "b", "AK", "SK", std::nullopt, std::nullopt, hours};
}

// Reading checks the type of the hours but not their range, so 0 and -5 are accepted. The value
// must be written as an integer: 24.0 is refused although it is whole. 9223372036854775808 is one
// above the largest 64-bit signed integer, so it fails as an invalid value, not as an invalid
// type.
TEST(CreateStorageProviderReading, KeysPositionsAndExpiryHours) {
  // Members are checked in order, so an object lacking region, bucket and secret_key reports
  // region. The key provider_type is skipped as unknown.
  expect_reads<CreateStorageProvider>({
      {with_six_keys(""), six_keys()},
      {with_six_keys(R"(,"provider_type":"s3","url_expiry_hours":null)"), six_keys()},
      {with_six_keys(R"(,"url_expiry_hours":24)"), six_keys(24)},
      {with_six_keys(R"(,"url_expiry_hours":0)"), six_keys(0)},
      {with_six_keys(R"(,"url_expiry_hours":-5)"), six_keys(-5)},
      {R"(["S3","https://s3","eu","b","AK","SK",null,null,null])", six_keys()},
      {R"(["","","","","","","up/","https://cdn",1])", CreateStorageProvider{"", "", "", "", "", "", "up/",
                                                                            "https://cdn", 1}},
      {with_six_keys(R"(,"url_expiry_hours":"24")"), Fails{R"(invalid type: string "24", expected i64)"}},
      {with_six_keys(R"(,"url_expiry_hours":24.5)"), Fails{"invalid type: floating point `24.5`, expected i64"}},
      {with_six_keys(R"(,"url_expiry_hours":24.0)"), Fails{"invalid type: floating point `24.0`, expected i64"}},
      {with_six_keys(R"(,"url_expiry_hours":9223372036854775808)"),
       Fails{"invalid value: integer `9223372036854775808`, expected i64"}},
      {R"({"label":"S3","endpoint":"e","region":"r","bucket":"b","accessKey":"AK","secret_key":"SK"})",
       Fails{"missing field `access_key`"}},
      {R"({"label":"S3","endpoint":"e","access_key":"AK"})", Fails{"missing field `region`"}},
      {R"(["S3","e","r","b","AK","SK",null,null])", Fails{"invalid length 8, expected struct CreateStorageProvider with 9 elements"}},
      {R"(["S3","e","r","b","AK","SK",null,null,null,null])", Fails{"invalid length 10, expected fewer elements in array"}},
      {"null", Fails{"invalid type: null, expected struct CreateStorageProvider"}},
  });
}

// path_prefix and public_url_base can be cleared with null; an empty string is a value to store,
// not a request to clear. For the other members null means keep. An empty array is not the
// counterpart of {}: it has length 0 where nine positions are needed, so it fails.
TEST(UpdateStorageProviderReading, TheTwoClearableTextsHaveThreeStates) {
  // The parsed object holds a key given twice once, with its last value.
  expect_reads<UpdateStorageProvider>({
      {"{}", UpdateStorageProvider{}},
      {R"({"label":null,"url_expiry_hours":null,"provider_type":"s3"})", UpdateStorageProvider{}},
      {R"({"path_prefix":null})", UpdateStorageProvider{.path_prefix = kClear<std::string>}},
      {R"({"path_prefix":""})", UpdateStorageProvider{.path_prefix = std::optional<std::string>("")}},
      {R"({"public_url_base":"https://cdn","public_url_base":null})",
       UpdateStorageProvider{.public_url_base = kClear<std::string>}},
      {R"({"secret_key":"new","url_expiry_hours":12})", UpdateStorageProvider{.secret_key = "new",
                                                                                 .url_expiry_hours = 12}},
      {R"([null,null,null,null,null,null,null,null,null])",
       UpdateStorageProvider{.path_prefix = kClear<std::string>, .public_url_base = kClear<std::string>}},
      {R"({"public_url_base":5})", Fails{"invalid type: integer `5`, expected a string"}},
      {R"([null,null,null,null,null,null,null,null])",
       Fails{"invalid length 8, expected struct UpdateStorageProvider with 9 elements"}},
      {"[]", Fails{"invalid length 0, expected struct UpdateStorageProvider with 9 elements"}},
      {"false", Fails{"invalid type: boolean `false`, expected struct UpdateStorageProvider"}},
  });
}

TEST(StorageProviderRequests, KeysAreNeverWritten) {
  CreateStorageProvider created = six_keys(24);
  // The exact text shows that both keys are left out altogether, not written as null or masked.
  EXPECT_EQ(records::to_json(created),
            R"({"label":"S3","endpoint":"https://s3","region":"eu","bucket":"b","path_prefix":null,)"
            R"("public_url_base":null,"url_expiry_hours":24})");
  // The values are upper case and the member names lower case, so the searches below can match a
  // written value but not a name such as "access_key".
  UpdateStorageProvider change{.access_key = "AK", .secret_key = "SK"};
  const std::string written = records::to_json(change);
  EXPECT_EQ(written.find("AK"), std::string::npos) << written;
  EXPECT_EQ(written.find("SK"), std::string::npos) << written;
}

// Sends records read from JSON on to the functions that store them, so the meaning of null is
// tested from request to row.
class RequestsApplied : public MigratedDb {};

TEST_F(RequestsApplied, ANullClearsWhatItMayAndKeepsTheRest) {
  auto project = insert_project_row(db_, read_ok<CreateProject>(R"({"name":"P","path":"/p","org_id":"o"})"));
  ASSERT_TRUE(project.has_value()) << project.error().display();
  // The request did not mention web_app, and the stored row turns that into false.
  EXPECT_FALSE(project->web_app);
  // Both members are null, yet only org_id is clearable: it loses its value, while name keeps "P".
  auto updated = update_project_row(db_, project->id, read_ok<UpdateProject>(R"({"org_id":null,"name":null})"));
  ASSERT_TRUE(updated.has_value()) << updated.error().display();
  EXPECT_EQ(updated->org_id, std::nullopt);
  EXPECT_EQ(updated->name, "P");
}

TEST_F(RequestsApplied, StorageKeysNeverReachTheLog) {
  // Must exist before the first write, so that messages from the insert and the update are both
  // captured.
  LogCapture log;
  auto created = insert_storage_provider_row(
      db_, read_ok<CreateStorageProvider>(
               R"({"label":"S3","endpoint":"e","region":"r","bucket":"b","access_key":"AKIAEXAMPLE",)"
               R"("secret_key":"wJalrSECRET","path_prefix":"up/"})"));
  ASSERT_TRUE(created.has_value()) << created.error().display();
  // The request gave no hours, so the insert filled in the default.
  EXPECT_EQ(created->url_expiry_hours, kDefaultUrlExpiryHours);
  // The array form fills positions five and six with the new keys. The null in position seven is a
  // request to clear path_prefix, which is why the "up/" stored above is gone afterwards, while
  // the null for label keeps "S3".
  ASSERT_TRUE(update_storage_provider_row(
                  db_, created->id,
                  read_ok<UpdateStorageProvider>(R"([null,null,null,null,"AKIANEW","wJalrNEW",null,null,null])"))
                  .has_value());
  auto after = fetch_storage_provider(pool(), created->id);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->label, "S3");
  // Confirms that the new key really was stored, so the search of the messages covers a completed
  // update.
  EXPECT_EQ((*after)->secret_key, "wJalrNEW");
  EXPECT_EQ((*after)->path_prefix, std::nullopt);
  for (const auto& m : log.messages()) {
    // Each search uses the beginning shared by the old and the new value, so one check covers the
    // insert and the update.
    EXPECT_EQ(m.text.find("AKIA"), std::string::npos) << m.text;
    EXPECT_EQ(m.text.find("wJalr"), std::string::npos) << m.text;
  }
}

}  // namespace
}  // namespace quaverlin::db::testing

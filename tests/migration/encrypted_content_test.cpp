// Content that earlier versions encrypted under a session's content key:
// the key unwrapped for this device, blobs opened, and a migration that
// fetches the wrapped key from a local sync-backend stub.
#include <gtest/gtest.h>

#include <sstream>

#include <fstream>
#include <functional>
#include <map>
#include <mutex>

#include "convex_device/backend_stub.hpp"
#include "db/forge_tokens.hpp"
#include "http_fetch/http_fetch.hpp"
#include "ids/short_sid.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "https_backend.hpp"
#include "key_sealing.hpp"
#include "legacy_fixture.hpp"
#include "startup_migration/migration_state_file.hpp"
#include "startup_migration/migration_tool.hpp"
#include "migration/hydration.hpp"
#include "migration/legacy_crypto.hpp"
#include "support/recording_http_server.hpp"
#include "secrets/secrets.hpp"
#include "signed_in_desktop.hpp"
#include "support/repo_builder.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration::testing {
namespace {

// Works upward from the key and blob formats in memory to whole tool runs against local servers.
// EncryptedSession holds what those runs share: the legacy database and folders, a device key
// pair, a desktop sign-in, the sync backend and the blob store. A test sets `wrapped_reply`,
// `route` or `blobs` while holding `answers`, lets go of it, runs the tool, and then judges the
// run by its output, the git refs, the state file and the messages the backend received. This key
// seals the test content; the tool gets it in wrapped form.
const std::string kContentKey(32, '\x5a');

TEST(LegacyCrypto, UnwrapsKeysForThisDeviceAndRefusesTheFaultyOnes) {
  const auto device = new_device_keys();
  const auto other = new_device_keys();
  const auto compressed = wrap_for_device(device.public_point, kContentKey, PointForm::compressed);
  const auto uncompressed = wrap_for_device(device.public_point, kContentKey, PointForm::uncompressed);
  const auto compact = wrap_for_device(device.public_point, kContentKey, PointForm::compact);
  // The ephemeral point comes first: 33 bytes when compressed, 65 when uncompressed. Either way 60
  // bytes follow it, so 33 + 60 = 93 and 65 + 60 = 125.
  ASSERT_EQ(compressed.size(), 93u);
  ASSERT_EQ(uncompressed.size(), 125u);
  ASSERT_EQ(compact.size(), 93u);
  // The compressed and compact forms have the same total length, so the length alone cannot tell
  // the reader which form it has.
  for (const auto& wrapped : {compressed, uncompressed, compact}) {
    auto key = unwrap_session_key(wrapped, device.private_scalar);
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(std::string(key->begin(), key->end()), kContentKey);
  }
  struct Case {
    std::string wrapped;
    std::string device_key;
    std::string error;
  };
  // The length checks depend on the lead byte. 33 bytes are a whole compressed point with nothing
  // behind it, and 0x04 with 39 more bytes makes 40, short of the 65 that an uncompressed point
  // takes. Cut to 60 bytes, the point is complete but just 27 bytes follow. The row with 0x07 is
  // 100 bytes long, so it passes on length and fails on its lead byte.
  const std::vector<Case> cases = {
      {compressed.substr(0, 33), device.private_scalar, "Wrapped key too short for ephemeral public key"},
      {"\x04" + std::string(39, '\1'), device.private_scalar, "Wrapped key too short for ephemeral public key"},
      {compressed.substr(0, 60), device.private_scalar, "Wrapped ciphertext too short"},
      {"\x07" + std::string(99, '\1'), device.private_scalar, "Invalid ephemeral public key: crypto error"},
      {compressed, other.private_scalar, "Decryption failed"},
      {wrap_for_device(device.public_point, std::string(16, 'k')), device.private_scalar,
       "Unwrapped key has wrong length: 16 (expected 32)"},
      {compressed, device.private_scalar + "x", "Invalid device private key: crypto error"},
      {compressed, std::string(32, '\0'), "Invalid device private key: crypto error"},
  };
  // The 16-byte key is wrapped correctly and decrypts, so it is refused for its length alone; a
  // wrong device key shows up earlier, as a failed decryption.
  for (const auto& c : cases) {
    auto key = unwrap_session_key(c.wrapped, c.device_key);
    ASSERT_FALSE(key) << c.error;
    EXPECT_EQ(key.error().text(), c.error);
  }
  std::string flipped = compressed;
  // Byte 40 lies behind the 33-byte point, so the point still parses and the damage is caught by
  // the decryption itself, with the same message as a wrong device key.
  flipped[40] ^= 1;
  EXPECT_EQ(unwrap_session_key(flipped, device.private_scalar).error().text(), "Decryption failed");

  const SessionContentKey key = [] {
    SessionContentKey k{};
    std::copy(kContentKey.begin(), kContentKey.end(), k.begin());
    return k;
  }();
  const auto cipher = new_session_content_cipher(key);
  // The fallback is "x" and not an empty string, because a failed decryption would otherwise pass
  // for the empty plaintext expected here.
  EXPECT_EQ(decrypt_legacy_blob(*cipher, seal_blob(kContentKey, "")).value_or("x"), "");
  EXPECT_EQ(decrypt_legacy_blob(*cipher, seal_blob(kContentKey, "hello")).value_or(""), "hello");
  EXPECT_EQ(decrypt_legacy_blob(*cipher, std::string(27, '\0')).error().text(), "Encrypted blob too short");
  auto blob = seal_blob(kContentKey, "hello");
  // One flipped bit at the start, further in or in the last byte must fail the whole blob; altered
  // plaintext is never returned.
  for (std::size_t at : {std::size_t{0}, std::size_t{13}, blob.size() - 1}) {
    auto damaged = blob;
    damaged[at] ^= 0x10;
    EXPECT_EQ(decrypt_legacy_blob(*cipher, damaged).error().text(), "Decryption failed") << at;
  }
}

// A session whose one checkpoint keeps its delta encrypted, the device's
// key pair and sign-in stored, the session known to the backend's mirror.
// The sync backend is the local one speaking its sync protocol; the blobs
// it hands out URLs for lie on a second HTTPS server, the artifact store.
struct EncryptedSession {
  using Answer = convex_device::testing::BackendStub::QueryAnswer;
  // The order of the members matters. The servers and the sign-in take their folders from `f`, so
  // it is built first. Members are destroyed in reverse, so both servers go before the mutex and
  // the answer functions that their threads use.
  LegacyFixture f;
  DeviceKeys device = new_device_keys();
  // Holds JSON text, parsed anew for each answer, so it must be valid JSON: an object with the
  // key, or `null` for a device that has none.
  std::string wrapped_reply;  // the value of "sessionKeys:getWrappedKey"
  // Answers by the query's function name; the wrapped key by default.
  std::function<Answer(const std::string& name, const json::Value& args)> route;
  // The blob store's answers by request.
  std::function<quaverlin::testing::CannedReply(const quaverlin::testing::RecordedRequest&)> blobs;
  // Both servers answer on threads of their own: the test changes the
  // answers only while it holds this.
  std::mutex answers;
  convex_device::testing::BackendStub backend{f.home.parent_path() / "backend"};
  // The handler keeps `this`, so the object must stay where it was built. Without a `blobs`
  // function a request gets a 404.
  HttpsBackend store{f.home.parent_path() / "store", [this](const quaverlin::testing::RecordedRequest& request) {
                       std::lock_guard lock(answers);
                       if (blobs) return blobs(request);
                       return quaverlin::testing::CannedReply{404, "no such blob"};
                     }};
  // Signed in on the desktop; both servers' certificates are signed by CAs the test made.
  SignedInDesktop desktop{f.home.parent_path() / "signed-in", {backend.ca_file(), store.ca_file()}};
  static constexpr const char* kId = "99999999-9999-4999-8999-999999999999";

  EncryptedSession() {
    backend.answer_queries([this](const std::string& name, const json::Value& args) {
      std::lock_guard lock(answers);
      // A set `route` takes over all queries, the one for the wrapped key included, so a test that
      // sets it and needs the key must answer that query itself.
      if (route) return route(name, args);
      if (name == "sessionKeys:getWrappedKey") return Answer{json::parse(wrapped_reply).value(), {}, {}};
      return Answer{{}, "Could not find public function for '" + name + "'", {}};
    });
    // The backend can already call the handler above, so the first reply is written under the lock
    // as well.
    std::lock_guard lock(answers);
    wrapped_reply = R"({"wrappedKey":")" + text::encode_base64(wrap_for_device(device.public_point, kContentKey)) +
                    "\"}";
    // The private key as the desktop program keeps it: sealed with the data
    // folder's key.
    auto sealed = secrets::seal(device.private_scalar, f.data);
    // A constructor cannot use the ASSERT macros, which return from a void function; a failed seal
    // is recorded here and the setup goes on with an empty private key.
    EXPECT_TRUE(sealed);
    const std::string pair = R"({"publicKey":")" + text::encode_base64(device.public_point) + R"(","privateKey":")" +
                             sealed.value_or("") + "\"}";
    exec("INSERT INTO app_settings (key, value) VALUES ('_device_keypair', ?)", {pair});
    // The project's org1 and cp1 together with the branch feature/enc are what the mirror row
    // below and the local session have in common. Nothing else set up here ties the session to
    // cs1.
    exec("UPDATE projects SET org_id = 'org1', convex_project_id = 'cp1' WHERE id = 'p1'", {});
    exec("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, "
         "branch_name) VALUES ('cs1', 'org1', 'cp1', 'claude-code', 'feature/enc')",
         {});
    f.add_session({.id = kId, .title = "Encrypted", .branch_name = "feature/enc"});
    // Has to come before the overwrite below: it makes the checkpoint's folder and delta file, and
    // an ofstream creates no missing folders. Its operations are empty, so secret.txt can come
    // from the sealed delta alone.
    f.add_checkpoint(kId, {.id = "e1", .operations = "[]"});
    // The same delta as the fixture wrote, now sealed under the content key.
    const auto delta = f.data / "checkpoints" / kId / "e1" / "workspace.delta.json";
    const std::string plain =
        R"({"operations":[{"op":"Add","path":"secret.txt","content":")" + base64("decrypted\n") + "\"}]}";
    // Binary mode, because sealed bytes may contain values that a text stream would translate on
    // some platforms.
    std::ofstream(delta, std::ios::binary | std::ios::trunc) << seal_blob(kContentKey, plain);
  }

  // A void helper, so that the constructor can still run its statements through ASSERT_TRUE.
  void exec(std::string_view sql, std::initializer_list<db::Param> params) {
    ASSERT_TRUE(f.db.pool->execute(sql, params));
  }
  ToolRun migrate() { return f.run({"--app-startup-json", "--convex-url=" + backend.url()}); }

  // The functions the tool asked for, in order, with their arguments.
  std::vector<std::pair<std::string, std::string>> queries() const {
    std::vector<std::pair<std::string, std::string>> asked;
    for (const auto& message : backend.received()) {
      // Connect and Authenticate messages carry no queries. Inside a query set change just the
      // "Add" entries name a function, so the others are skipped before `udfPath` is read.
      if (message.find("type")->as_string() != "ModifyQuerySet") continue;
      for (const auto& change : message.find("modifications")->as_array()) {
        if (change.find("type")->as_string() != "Add") continue;
        asked.emplace_back(change.find("udfPath")->as_string(), json::to_string(*change.find("args")));
      }
    }
    return asked;
  }
};

TEST(EncryptedContent, TheDeltaIsDecryptedWithTheKeyTheBackendWrappedForThisDevice) {
  EncryptedSession s;
  const auto run = s.migrate();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"migrated\""), std::string::npos) << run.out;
  // Read after the run, since the setup chooses no device id; the log line and the query's
  // arguments must both carry the stored one.
  auto device_id = load_app_setting(*s.f.db.pool, "device_id");
  ASSERT_TRUE(device_id && *device_id);
  // The whole error output is compared, so an additional warning or a second connection would fail
  // here.
  EXPECT_EQ(run.err, "    [convex] connecting to " + s.backend.url() + "\n    [hydration] " +
                         EncryptedSession::kId + " -> convex_session=cs1 device=" + **device_id + "\n");
  // Connected, signed in as the desktop's user, then the one key query.
  std::vector<std::string> types;
  for (const auto& message : s.backend.received()) types.push_back(message.find("type")->as_string());
  // At least three, because further messages may follow; the order of the first three is what
  // counts, as a query sent before the sign-in would be unauthenticated.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], "Connect");
  EXPECT_EQ(types[1], "Authenticate");
  EXPECT_EQ(types[2], "ModifyQuerySet");
  const auto sign_in = s.backend.received()[1];
  EXPECT_EQ(sign_in.find("tokenType")->as_string(), "User");
  // A token the account service gave for the desktop's kept sign-in.
  EXPECT_EQ(token_subject(sign_in.find("value")->as_string()), s.desktop.service().user_id());
  // Comparing the whole list also proves that the key was asked for once and that no other
  // function was called.
  EXPECT_EQ(s.queries(), (std::vector<std::pair<std::string, std::string>>{
                             {"sessionKeys:getWrappedKey", R"([{"sessionId":"cs1","deviceId":")" + **device_id + "\"}]"}}));
  const auto refs = s.f.refs();
  const auto line = std::find_if(refs.begin(), refs.end(), [](const auto& r) { return r.first.find("/lines/") != std::string::npos; });
  ASSERT_NE(line, refs.end());
  EXPECT_EQ(s.f.git({"show", line->second + ":secret.txt"}), "decrypted\n");
}

// The account service's tokens live for a minute: a run that has gone on
// past the token's life asks the service for a fresh one before its query,
// on the same connection.
TEST(EncryptedContent, AQueryAfterTheTokensLifeFirstSignsInWithAFreshOne) {
  EncryptedSession s;
  // Moved after the setup, so that the sign-in was stored under the earlier time and five minutes
  // have passed when the tool runs.
  time::set_now_for_testing(time::now() + std::chrono::minutes(5));
  const auto run = s.migrate();
  // Put back before the first ASSERT: a failed ASSERT leaves the test at once, and the shifted
  // clock would then reach the tests after it.
  time::set_now_for_testing(std::nullopt);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"migrated\""), std::string::npos) << run.out;
  std::vector<std::string> types, tokens;
  for (const auto& message : s.backend.received()) {
    types.push_back(message.find("type")->as_string());
    if (types.back() == "Authenticate") tokens.push_back(message.find("value")->as_string());
  }
  ASSERT_GE(types.size(), 4u);
  // One Connect followed by two Authenticate messages shows that the fresh token went over the
  // open connection, and its place before ModifyQuerySet that the query waited for it.
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"Connect", "Authenticate", "Authenticate", "ModifyQuerySet"}));
  ASSERT_EQ(tokens.size(), 2u);
  for (const auto& token : tokens) EXPECT_EQ(token_subject(token), s.desktop.service().user_id());
}

TEST(EncryptedContent, TwoSessionsThatNeedTheBackendShareOneSignedInConnection) {
  EncryptedSession s;
  constexpr const char* kSecond = "88888888-9999-4999-8999-999999999999";
  s.exec("INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, "
         "branch_name) VALUES ('cs3', 'org1', 'cp1', 'claude-code', 'feature/enc2')",
         {});
  s.f.add_session({.id = kSecond, .title = "Encrypted too", .branch_name = "feature/enc2"});
  s.f.add_checkpoint(kSecond, {.id = "e2", .operations = "[]"});
  const std::string plain =
      R"({"operations":[{"op":"Add","path":"second.txt","content":")" + base64("two\n") + "\"}]}";
  // Sealed with the same content key, because the default handler gives the same wrapped key
  // whichever session is asked about.
  std::ofstream(s.f.data / "checkpoints" / kSecond / "e2" / "workspace.delta.json", std::ios::binary | std::ios::trunc)
      << seal_blob(kContentKey, plain);
  const auto run = s.migrate();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"results\":{\"migrated\":2}"), std::string::npos) << run.out;
  const std::string connecting = "    [convex] connecting to " + s.backend.url() + "\n";
  EXPECT_TRUE(run.err.starts_with(connecting)) << run.err;
  // The search starts at 1 to step over the match at position 0, so any hit would be a second
  // connection.
  EXPECT_EQ(run.err.find(connecting, 1), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("-> convex_session=cs1 "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("-> convex_session=cs3 "), std::string::npos) << run.err;
  std::map<std::string, int> types;
  for (const auto& message : s.backend.received()) ++types[message.find("type")->as_string()];
  EXPECT_EQ(types["Connect"], 1);
  EXPECT_EQ(types["Authenticate"], 1);
  std::vector<std::string> sessions;
  // The first 19 characters are `[{"sessionId":"cs1"`, which leaves out the device id that
  // follows.
  for (const auto& [name, args] : s.queries()) sessions.push_back(name + " " + args.substr(0, 19));
  std::sort(sessions.begin(), sessions.end());  // the sessions go in the order of their ids
  EXPECT_EQ(sessions, (std::vector<std::string>{"sessionKeys:getWrappedKey [{\"sessionId\":\"cs1\"",
                                                "sessionKeys:getWrappedKey [{\"sessionId\":\"cs3\""}));
}

TEST(EncryptedContent, ASessionWhoseBackendCannotBeReachedWaitsAndIsTakenUpOnceItCanBe) {
  EncryptedSession s;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails
  // without needing a network.
  const auto run = s.f.run({"--app-startup-json", "--convex-url=https://127.0.0.1:1"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The note is checked in two pieces, here and below, because the connection error between them
  // is worded by lower layers.
  EXPECT_NE(run.out.find("\"status\":\"waiting\",\"note\":\"the sync backend could not be reached (hydration "
                         "init (needed for ciphertext path): Convex connect: "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("; the session waits for a run with the network\""), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("    [convex] connecting to https://127.0.0.1:1\n"), std::string::npos);
  // The application's gate takes no waiting session for a failure.
  startup_migration::FailureTally tally;
  // Goes through the output as the application would: lines that are no events yield nothing, and
  // the rest are offered to the tally, which must stay empty.
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto event = startup_migration::read_migration_event_line(line)) {
      startup_migration::tally_migration_failure(tally, *event);
    }
  }
  EXPECT_TRUE(tally.empty());
  // Once the backend answers, the next run migrates it.
  const auto again = s.migrate();
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\"status\":\"migrated\""), std::string::npos) << again.out;
}

TEST(EncryptedContent, WithoutAKeyForThisDeviceTheSessionIsDeferred) {
  EncryptedSession s;
  {
    // The block ends the lock before the run starts. The backend's thread takes the same mutex to
    // answer, so a lock still held during migrate() would block the query.
    std::lock_guard lock(s.answers);
    s.wrapped_reply = "null";
  }
  const auto run = s.migrate();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\"status\":\"deferred\",\"note\":\"no session key on this device; another participant "
                         "will migrate\""),
            std::string::npos)
      << run.out;
  // A deferred session must leave no refs behind, since another participant is to write them.
  for (const auto& [name, id] : s.f.refs()) EXPECT_FALSE(name.starts_with("refs/quaverlin/")) << name;
}

// Wraps JSON text as a successful answer: the value is filled and the error text stays empty. The
// text must parse, as value() is taken unchecked.
EncryptedSession::Answer success(const std::string& value) { return {json::parse(value).value(), {}, {}}; }

// The session cs2 known only to the backend's mirror: two nodes, each with
// its delta in the blob store.
void serve_mirror_only_session(EncryptedSession& s) {
  ASSERT_TRUE(s.f.db.pool->execute(
      "INSERT INTO convex_session_mirror (convex_session_id, org_id, canonical_project_id, agent_type, branch_name, "
      "pr_number, title) VALUES ('cs2', 'org1', 'cp1', 'codex', 'remote/only', 12, 'Remote work')",
      {}));
  const std::string first = R"({"operations":[{"op":"Add","path":"remote.txt","content":")" + base64("one\n") + "\"}]}";
  // Modifies a file that just the first node adds, and gives its full content instead of a patch,
  // so the result is right if the nodes are applied parent first.
  const std::string second =
      R"({"operations":[{"op":"Modify","path":"remote.txt","content":")" + base64("two\n") + "\"}]}";
  // Held until the function returns, so the servers cannot see one of the two answer functions
  // without the other.
  std::unique_lock answering(s.answers);
  // The two deltas are captured by value, because they are locals of this function and the handler
  // is called long after it returns.
  s.blobs = [first, second](const quaverlin::testing::RecordedRequest& request) -> quaverlin::testing::CannedReply {
    if (request.target == "/blob/a_m1") return {200, seal_blob(kContentKey, first)};
    if (request.target == "/blob/a_m2") return {200, seal_blob(kContentKey, second)};
    return {404, "no such blob"};
  };
  // The queries form a chain. Node n1 names manifest m1, the manifest names artifact a_m1, and its
  // URL ends in /blob/a_m1, where the store returns the first delta; n2 leads to the second in the
  // same way. `s` can be captured by reference because it owns this function.
  s.route = [&s](const std::string& path, const json::Value& arguments) -> EncryptedSession::Answer {
    const auto* args = &arguments;
    if (path == "sessionKeys:getWrappedKey") return success(s.wrapped_reply);
    if (path == "nodes:listBySession") {
      // Holds irregular data on purpose: fractional creation times, a parent "x" that is not in
      // the list, a second node without kind, summary or author, and an entry that is no object.
      // The two real nodes must still come through.
      return success(R"([{"_id":"n1","kind":"manual","summary":"Root","baseCommitOid":")" + s.f.base_oid +
                     R"(","_creationTime":1700000000123.9,"artifactManifest":"m1","createdByDisplayName":"Remote Ann"},)"
                     R"({"_id":"n2","parentNodeIds":["n1", "x"],"_creationTime":1700000001000.0,"artifactManifest":"m2"},)"
                     R"("not a node"])");
    }
    if (path == "artifacts:getManifest") {
      // The first entry differs from the wanted type in case alone, and no blob exists for
      // "wrong". A match that ignored case would pick it and get a 404.
      return success(R"({"entries":[{"artifactType":"Workspace_Delta","artifactId":"wrong"},)"
                     R"({"artifactType":"workspace_delta","artifactId":"a_)" +
                     args->find("id")->as_string() + "\"}]}");
    }
    if (path == "artifacts:getBlobWithUrl") {
      return success(R"({"url":")" + s.store.origin() + "/blob/" + args->find("artifactId")->as_string() + "\"}");
    }
    return {{}, "unknown function", {}};
  };
}

// The refs of cs2's migrated session: their common prefix, from its meta.
std::string mirror_session_prefix(const LegacyFixture& f) {
  for (const auto& [name, id] : f.refs()) {
    // The short id in the ref names is not known beforehand, so the session is found by the
    // content of its meta.json. Cutting the 4 characters of "meta" leaves a prefix that ends in a
    // slash; an empty result means there is no such session.
    if (name.ends_with("/meta") && f.git({"show", name + ":meta.json"}).find("\"cs2\"") != std::string::npos) {
      return name.substr(0, name.size() - 4);
    }
  }
  return {};
}

TEST(MirrorOnly, ASessionKnownOnlyToTheBackendIsRebuiltFromItsNodes) {
  EncryptedSession s;
  serve_mirror_only_session(s);
  const auto run = s.migrate();
  ASSERT_EQ(run.status, 0) << run.err;
  // The count of 2 shows that the entry which is no object was skipped, and the single line that
  // n2 was placed on top of n1 despite its unknown second parent.
  EXPECT_NE(run.out.find(R"("sessionId":"cs2","mirrorOnly":true,"title":"Remote work","branchName":"remote/only",)"
                         R"x("projectId":"p1","status":"migrated","note":"2 nodes pulled from Convex, 1 line(s)")x"),
            std::string::npos)
      << run.out;
  const auto prefix = mirror_session_prefix(s.f);
  ASSERT_FALSE(prefix.empty());
  // The line is named after its last node, n2, and so has the same name on any device that
  // rebuilds it.
  const auto tip = s.f.refs().at(prefix + "lines/" + ids::derive_short_sid("n2"));
  EXPECT_EQ(s.f.git({"show", tip + ":remote.txt"}), "two\n");
  // Times are cut to whole seconds: 1700000000123.9 ms becomes 1700000000. n2 gives no summary,
  // kind or author, so it gets "node n2", manual_restore_point and the local user, while n1 keeps
  // its own values. The history ends in the base commit that n1 names.
  EXPECT_EQ(s.f.git({"log", "--format=%B%an %at", tip}),
            "node n2\n\nQuaverlin-Migrated-From-Node: n2\nQuaverlin-Kind: manual_restore_point\nMigrating Tester "
            "1700000001\nRoot\n\nQuaverlin-Migrated-From-Node: n1\nQuaverlin-Kind: manual\nRemote Ann "
            "1700000000\n" +
                std::string("base\nTest Author ") + s.f.git({"log", "-1", "--format=%at", s.f.base_oid}));
  const auto meta = s.f.git({"show", prefix + "meta:meta.json"});
  EXPECT_NE(meta.find("\"source\": \"pr:12\""), std::string::npos) << meta;
  // The 13 characters from position 24 of the prefix are the short id, so the commit message must
  // name the same id as the ref it lies under.
  EXPECT_EQ(s.f.git({"log", "-1", "--format=%B", prefix + "meta"}),
            "session meta (migrated from Convex cs2)\n\nshort_sid: " + prefix.substr(24, 13) +
                "\nconvex_session_id: cs2\n\n");
  std::ifstream state(s.f.home / ".migration-state.json");
  // Read as raw text, so the nesting and indentation of the file are checked along with its
  // values.
  const std::string text((std::istreambuf_iterator<char>(state)), {});
  EXPECT_NE(text.find("\"cs2\": {\n      \"project_id\": \"p1\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"shape\": \"mirror-only\""), std::string::npos);
  // A second run finds it migrated and asks the backend nothing more.
  const auto asked = s.backend.received().size();
  const auto again = s.f.run({"migrate", "--resume", "--session=cs2", "--convex-url=" + s.backend.url()});
  EXPECT_EQ(again.status, 0) << again.err;
  // An unchanged message count means that the tool did not even connect, since a Connect would
  // have been counted too.
  EXPECT_EQ(s.backend.received().size(), asked);
}

// Every device rebuilds a mirror-only session under the same refs: a device
// migrating it after another pushed it takes origin's copy, checkpoints
// made there since included, and leaves origin as it is.
TEST(MirrorOnly, ASecondDeviceAdoptsTheCopyOnOriginAndDropsNothingOfIt) {
  EncryptedSession s;
  serve_mirror_only_session(s);
  // The host name includes the port, because the fixture's server listens on a port of its own and
  // the account has to match origin's address.
  ASSERT_TRUE(db::insert_forge_token(s.f.db, {.id = "t1",
                                              .hostname = "127.0.0.1:" + std::to_string(s.f.server->port()),
                                              .forge_type = "github", .token = "forge-secret"}));
  const std::vector<std::string> migrate = {"migrate", "--push", "--convex-url=" + s.backend.url()};
  const auto first = s.f.run(migrate);
  ASSERT_EQ(first.status, 0) << first.err;
  const auto prefix = mirror_session_prefix(s.f);
  ASSERT_FALSE(prefix.empty()) << first.out;
  const auto line = prefix + "lines/" + ids::derive_short_sid("n2");
  // A checkpoint the other device pushed since.
  const auto upstream_git = [&](const std::vector<std::string>& args) {
    auto out = quaverlin::testing::run_git(s.f.upstream, args);
    // Drops the trailing newlines so that the output can serve as an argument. For output without
    // other characters, find_last_not_of gives npos, and npos + 1 is 0, which yields an empty
    // string.
    return out.substr(0, out.find_last_not_of('\n') + 1);
  };
  // Reuses the tree of the line's tip, so just the history grows. A rebuild from the nodes could
  // not produce this commit, which is what tells an adopted copy from a rebuilt one.
  const auto checkpoint = upstream_git({"-c", "user.name=U", "-c", "user.email=u@example.com", "commit-tree",
                                        line + "^{tree}", "-p", line, "-m", "checkpoint on the first device"});
  upstream_git({"update-ref", line, checkpoint});

  // This device as one that never migrated it: none of its refs here, nor
  // its entry in the state file.
  for (const auto& [name, id] : s.f.refs()) {
    if (name.starts_with(prefix)) s.f.git({"update-ref", "-d", name});
  }
  auto state = startup_migration::load_startup_migration_state(s.f.home);
  ASSERT_TRUE(state && *state);
  // The returned 1 confirms that the first run had recorded the session; with the entry left in
  // place, the second run could stop at the state file and never look at origin.
  ASSERT_EQ((*state)->sessions.erase("cs2"), 1u);
  ASSERT_TRUE(startup_migration::save_startup_migration_state(s.f.home, **state));
  auto verbose = migrate;
  verbose.emplace_back("--verbose");
  const auto second = s.f.run(verbose);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("  skipped mirror-only:cs2 already migrated on origin; fetched/adopted"), std::string::npos)
      << second.out;
  // Origin must still be at the added checkpoint, and the local ref below must equal it: nothing
  // was overwritten there and nothing was lost here.
  EXPECT_EQ(upstream_git({"rev-parse", line}), checkpoint);
  EXPECT_EQ(s.f.refs().at(line), checkpoint);
}

// The "session_finished" payload of cs2 in a run's start-up events.
std::optional<json::Value> mirror_session_finished(const ToolRun& run) {
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    auto event = startup_migration::read_migration_event_line(line);
    if (!event || event->event != "session_finished") continue;
    const auto* id = event->payload.find("sessionId");
    // Checked for presence and type first, because an event may lack the id. The first match is
    // returned, and nullopt means that the run reported no end for cs2.
    if (id != nullptr && id->is_string() && id->as_string() == "cs2") return event->payload;
  }
  return std::nullopt;
}

// With origin out of reach (no network, a proxy in the way) a session known
// only to the backend may have been migrated on the device it comes from: it
// waits, with no failure that would hold the application's start-up and
// nothing rebuilt here, and a later run that reaches origin migrates it.
TEST(MirrorOnly, WithOriginOutOfReachTheSessionWaitsAndALaterRunMigratesIt) {
  EncryptedSession s;
  serve_mirror_only_session(s);
  ASSERT_TRUE(db::insert_forge_token(s.f.db, {.id = "t1",
                                              .hostname = "127.0.0.1:" + std::to_string(s.f.server->port()),
                                              .forge_type = "github", .token = "forge-secret"}));
  // Done after the account is stored, since the port is read from the server. The sync backend
  // stays up, so origin is the one thing out of reach.
  s.f.server.reset();  // origin's server is gone: connections are refused
  const auto run = s.f.run({"--app-startup-json", "--push", "--convex-url=" + s.backend.url()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto finished = mirror_session_finished(run);
  ASSERT_TRUE(finished) << run.out;
  EXPECT_EQ(finished->find("status")->as_string(), "waiting") << run.out;
  EXPECT_TRUE(finished->find("note")->as_string().starts_with("origin could not be reached (")) << run.out;
  startup_migration::FailureTally tally;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (auto event = startup_migration::read_migration_event_line(line)) {
      startup_migration::tally_migration_failure(tally, *event);
    }
  }
  EXPECT_TRUE(tally.empty()) << run.out;
  EXPECT_TRUE(mirror_session_prefix(s.f).empty()) << "rebuilt although origin was out of reach";
  auto state = startup_migration::load_startup_migration_state(s.f.home);
  ASSERT_TRUE(state && *state);
  ASSERT_TRUE((*state)->sessions.contains("cs2"));
  // The entry exists but is pending, which is what lets the later run take the session up again.
  EXPECT_TRUE(startup_migration::is_pending_entry((*state)->sessions.at("cs2"))) << state_text(s.f);

  // The new server has its own port over the same upstream folder, so both the remote's URL and
  // the stored account have to be renewed to match it.
  s.f.server = std::make_unique<quaverlin::testing::GitHttpServer>(
      quaverlin::testing::GitHttpServerOptions{.project_root = s.f.upstream.parent_path()});
  s.f.git({"remote", "set-url", "origin", s.f.server->url("upstream.git")});
  ASSERT_TRUE(db::insert_forge_token(s.f.db, {.id = "t2",
                                              .hostname = "127.0.0.1:" + std::to_string(s.f.server->port()),
                                              .forge_type = "github", .token = "forge-secret"}));
  const auto again = s.f.run({"--app-startup-json", "--push", "--convex-url=" + s.backend.url()});
  ASSERT_EQ(again.status, 0) << again.err;
  const auto migrated = mirror_session_finished(again);
  ASSERT_TRUE(migrated) << again.out;
  EXPECT_EQ(migrated->find("status")->as_string(), "migrated") << again.out;
  const auto prefix = mirror_session_prefix(s.f);
  ASSERT_FALSE(prefix.empty()) << again.out;
  // Asks the upstream repository itself, so the refs found were really pushed and not just written
  // locally.
  const auto on_origin = quaverlin::testing::run_git(s.f.upstream, {"for-each-ref", "--format=%(refname)"});
  EXPECT_NE(on_origin.find(prefix + "meta\n"), std::string::npos) << on_origin;
  auto after = startup_migration::load_startup_migration_state(s.f.home);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE(startup_migration::is_pending_entry((*after)->sessions.at("cs2"))) << state_text(s.f);
}

// Origin answers without a stored account of its host (an SSH agent, a
// credential helper, a public repository) and holds no copy: the session is
// rebuilt here and waits for its push as one waits for origin out of reach,
// holding no start-up; a run once an account is stored pushes it.
TEST(MirrorOnly, WithoutAStoredAccountTheSessionIsRebuiltHereAndWaitsForItsPush) {
  EncryptedSession s;
  serve_mirror_only_session(s);
  const std::vector<std::string> startup = {"--app-startup-json", "--push", "--convex-url=" + s.backend.url()};
  const auto on_origin = [&] {
    return quaverlin::testing::run_git(s.f.upstream, {"for-each-ref", "--format=%(refname)", "refs/quaverlin/"});
  };
  // Gathers the failures of a whole run, so that both the waiting run and the later successful one
  // can be held to an empty tally.
  const auto failures = [](const ToolRun& run) {
    startup_migration::FailureTally tally;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (auto event = startup_migration::read_migration_event_line(line)) {
        startup_migration::tally_migration_failure(tally, *event);
      }
    }
    return tally;
  };
  const auto run = s.f.run(startup);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto finished = mirror_session_finished(run);
  ASSERT_TRUE(finished) << run.out;
  EXPECT_EQ(finished->find("status")->as_string(), "waiting") << run.out;
  // The note joins two results: the session was rebuilt from its nodes, and just the push is still
  // open.
  EXPECT_EQ(finished->find("note")->as_string(),
            "2 nodes pulled from Convex, 1 line(s); no stored Git provider account matches the bare repo's origin "
            "host: the push waits for a run with one")
      << run.out;
  EXPECT_TRUE(failures(run).empty()) << run.out;
  const auto prefix = mirror_session_prefix(s.f);
  ASSERT_FALSE(prefix.empty()) << run.out;
  // The refs exist here but not on origin, so the session is half done and its state entry below
  // must be pending.
  EXPECT_EQ(on_origin().find(prefix), std::string::npos) << on_origin();
  auto state = startup_migration::load_startup_migration_state(s.f.home);
  ASSERT_TRUE(state && *state);
  ASSERT_TRUE((*state)->sessions.contains("cs2"));
  EXPECT_TRUE(startup_migration::is_pending_entry((*state)->sessions.at("cs2"))) << state_text(s.f);
  // Asked again without an account, it still waits.
  const auto still = mirror_session_finished(s.f.run(startup));
  ASSERT_TRUE(still);
  EXPECT_EQ(still->find("status")->as_string(), "waiting");

  // The stored account is the one thing that changes between the waiting runs and the next, so the
  // push can be put down to it.
  ASSERT_TRUE(db::insert_forge_token(s.f.db, {.id = "t1",
                                              .hostname = "127.0.0.1:" + std::to_string(s.f.server->port()),
                                              .forge_type = "github", .token = "forge-secret"}));
  const auto again = s.f.run(startup);
  ASSERT_EQ(again.status, 0) << again.err;
  const auto migrated = mirror_session_finished(again);
  ASSERT_TRUE(migrated) << again.out;
  EXPECT_EQ(migrated->find("status")->as_string(), "migrated") << again.out;
  EXPECT_TRUE(failures(again).empty()) << again.out;
  EXPECT_NE(on_origin().find(prefix + "meta\n"), std::string::npos) << on_origin();
  auto after = startup_migration::load_startup_migration_state(s.f.home);
  ASSERT_TRUE(after && *after);
  EXPECT_FALSE(startup_migration::is_pending_entry((*after)->sessions.at("cs2"))) << state_text(s.f);
}

TEST(ProbeKeys, ListsWhetherTheBackendStillHoldsKeysForTheSyncedSessions) {
  EncryptedSession s;
  // The key pair as earlier versions kept it: the private key in plain base64.
  ASSERT_TRUE(s.f.db.pool->execute(
      "UPDATE app_settings SET value = ? WHERE key = '_device_keypair'",
      {R"({"publicKey":")" + text::encode_base64(s.device.public_point) + R"(","privateKey":")" +
       text::encode_base64(s.device.private_scalar) + "\"}"}));
  // The statements run in this order because the update needs both new columns. It has no WHERE
  // clause, which is enough while the database holds a single session.
  for (const char* sql : {"ALTER TABLE sessions ADD COLUMN convex_session_id TEXT",
                          "ALTER TABLE sessions ADD COLUMN convex_keys_published INTEGER",
                          "UPDATE sessions SET convex_session_id = 'cs1', convex_keys_published = 1"}) {
    ASSERT_TRUE(s.f.db.pool->execute(sql, {}));
  }
  std::string last_epoch;
  std::unique_lock answering(s.answers);
  s.route = [&](const std::string& path, const json::Value& args) -> EncryptedSession::Answer {
    if (path == "sessionKeys:hasAnyWrappedKey") {
      // The refused arguments are what the tool reports as STALE-SESSION; the second query is
      // still made and its devices listed.
      return {{}, "ArgumentValidationError: Value does not match validator", {}};
    }
    last_epoch = json::to_string(*args.find("keyEpoch"));
    // The entry without a deviceId must be left out of the list, and the quote inside the last id
    // must come out escaped.
    return success(R"([{"deviceId":"dev-a"},{"other":1},{"deviceId":"dev\"b"}])");
  };
  // Released before the run, because the backend's thread needs the lock to call the route.
  answering.unlock();
  const auto run = s.f.run({"probe-keys", "--convex-url=" + s.backend.url()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("inspecting 1 session(s)\n" + std::string(EncryptedSession::kId) +
                         " pub_flag=1 deleted=false convex=cs1 title=Encrypted\n  hasAnyWrap=STALE-SESSION\n"
                         "  devicesWithWrap=[\"dev-a\", \"dev\\\"b\"]\n\n"),
            std::string::npos)
      << run.out;
  {
    std::lock_guard lock(s.answers);
    // The epoch is sent as a floating-point number: an integer would have been written as "0".
    EXPECT_EQ(last_epoch, "0.0");
  }
  // Probing just reports, so it must not leave a state file that a later migration would read.
  EXPECT_FALSE(std::filesystem::exists(s.f.home / ".migration-state.json"));
}

}  // namespace
}  // namespace quaverlin::migration::testing

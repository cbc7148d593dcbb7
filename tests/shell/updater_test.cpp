/*
 * Runs the updater against a local HTTP server and compares the program folder before and after.
 * The fixture lays down an old set of programs, and publish serves a JSON description, its
 * signature and a package. The description is signed with the key whose public half is in the
 * config, while the caller picks the package's signer, so either signature can fail alone.
 * check_for_update finds an update and download_and_install puts it in place; install_update
 * covers both in one call. The version tests at the end need neither server nor files.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "app/app_state.hpp"
#include "events/event_emitter.hpp"
#include "json/parse.hpp"
#include "local_http_server.hpp"
#include "runtime/runtime.hpp"
#include "shell/minisign.hpp"
#include "shell/update_package.hpp"
#include "shell/updater.hpp"
#include "shell/updater_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace quaverlin::shell {
namespace {

// A minisign key pair made for the test: the public key file and signatures
// in the form the updater reads (base64 of the whole file).
class TestKey {
 public:
  // The pair is random on each run, so no signature can be written into a test as a constant. Keys
  // made with different bytes, such as 'k' and 's', differ in key id as well as in key.
  explicit TestKey(char id_byte) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                      EVP_PKEY_CTX_free);
    // Must start as null: EVP_PKEY_keygen allocates a key only when the pointer holds none. key_
    // takes ownership of it right after.
    EVP_PKEY* raw = nullptr;
    EVP_PKEY_keygen_init(ctx.get());
    EVP_PKEY_keygen(ctx.get(), &raw);
    key_.reset(raw);
    key_id_ = std::string(8, id_byte);
  }

  // The key line decodes to 2 + 8 + 32 = 42 bytes: algorithm, key id and raw key. It is encoded
  // once as a line and again as part of the whole file.
  [[nodiscard]] std::string public_key() const {
    unsigned char pk[32];
    std::size_t length = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &length);
    const std::string line = text::encode_base64("Ed" + key_id_ + std::string(reinterpret_cast<char*>(pk), 32));
    return text::encode_base64("untrusted comment: minisign public key: TEST\n" + line + "\n");
  }

  // Signs the BLAKE2b-512 digest and not the data itself, which "ED" in the signature line says;
  // the public key keeps "Ed" in either case. The line decodes to 2 + 8 + 64 = 74 bytes.
  [[nodiscard]] std::string sign(std::string_view data) const {
    unsigned char digest[64];
    unsigned int digest_length = 0;
    EVP_Digest(data.data(), data.size(), digest, &digest_length, EVP_blake2b512(), nullptr);
    const std::string signature = raw_sign(std::string(reinterpret_cast<char*>(digest), digest_length));
    const std::string comment = "timestamp:1\tfile:quaverlin";
    // The second signature covers the raw bytes of the first followed by the comment text, without
    // the "trusted comment: " label, so neither can be exchanged alone.
    const std::string global = raw_sign(signature + comment);
    return text::encode_base64("untrusted comment: signature from test key\n" +
                               text::encode_base64("ED" + key_id_ + signature) + "\ntrusted comment: " + comment +
                               "\n" + text::encode_base64(global) + "\n");
  }

 private:
  [[nodiscard]] std::string raw_sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so the digest type must be null, and OpenSSL offers it only
    // through the one-shot EVP_DigestSign, not through update and final calls.
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    // The length is passed on because signature bytes may hold zeros, which would end a C string
    // early.
    return std::string(reinterpret_cast<char*>(signature), length);
  }

  // A function pointer as deleter has no usable default, so it is given here while the key itself
  // comes later, in the constructor.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, EVP_PKEY_free};
  std::string key_id_;
};

using Files = std::map<std::string, std::string>;

// A zip archive holding `files` at its top level, as the release build packs it.
std::string zip_archive(const Files& files, const std::filesystem::path& scratch) {
  int error = 0;
  zip_t* zip = zip_open(scratch.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  EXPECT_NE(zip, nullptr);
  for (const auto& [name, bytes] : files) {
    // The last argument, 0, leaves the buffer with the caller: libzip reads it later, so the
    // strings in `files` must live until zip_close.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    EXPECT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // libzip writes the archive to disk only on closing, so the file cannot be read back before
  // this.
  EXPECT_EQ(zip_close(zip), 0);
  std::ifstream in(scratch, std::ios::binary);
  std::string archive(std::istreambuf_iterator<char>(in), {});
  std::filesystem::remove(scratch);
  return archive;
}

// The installed set of a release: the program and its helpers.
Files program_set(const std::string& content) {
  // The contents tell the release and the program apart: a helper put under another helper's name,
  // or one left from the old release, makes the sets compare unequal.
  Files files{{std::string(kMainProgramEntry), content + " program"}};
  for (std::string_view helper : kHelperProgramEntries) files[std::string(helper)] = content + " " + std::string(helper);
  return files;
}

class Updater : public ::testing::Test {
 protected:
  // Every test starts from a complete old set at 2.3.11, with the helpers beside the main program,
  // and a config that knows only the public half of key_.
  void SetUp() override {
    for (const auto& [name, bytes] : program_set("old")) std::ofstream(dir_ / name) << bytes;
    // The updater fills in the placeholders itself: publish answers at /update-linux-x86_64.json,
    // so a wrong expansion would find nothing there.
    config_.endpoint = server_.url("/update-{{target}}-{{arch}}.json");
    config_.public_key = key_.public_key();
    config_.current_version = "2.3.11";
    config_.install_path = dir_ / "quaverlin";
  }

  // `entry`: the description's platform entry the package stands under —
  // "linux-x86_64" for the main program alone (what builds before the whole
  // set read), "linux-x86_64-programs" for the set.
  void publish(const std::string& version, const std::string& package, const TestKey& package_signer,
               const std::string& entry = "linux-x86_64") {
    feed_->set("/quaverlin-new", {200, package});
    const std::string description = R"({"version":")" + version + R"(","notes":"Fixes","pub_date":"2026-12-01",)" +
                                    R"("platforms":{")" + entry + R"(":{"url":")" + feed_->url("/quaverlin-new") +
                                    R"(","signature":")" + package_signer.sign(package) + R"("}}})";
    // The same string is served and signed, since the signature holds for the exact bytes. Tests
    // that need a broken feed replace one of these answers after publishing.
    feed_->set("/update-linux-x86_64.json", {200, description});
    feed_->set("/update-linux-x86_64.json.sig", {200, key_.sign(description)});
  }

  // Publishes on `feed` from here on, and looks for updates there.
  void serve_from(test::LocalHttpServer& feed) {
    // Call this before publish, which writes its answers to feed_ and builds the package's address
    // from it. The pointer does not own the server, so the caller keeps it alive.
    feed_ = &feed;
    config_.endpoint = feed.url("/update-{{target}}-{{arch}}.json");
  }

  // The argument's type picks the overload: a Files map is zipped and offered as the set, while a
  // string is served as it is, under the main program's entry unless another is named.
  void publish(const std::string& version, const Files& files, const TestKey& package_signer) {
    publish(version, zip_archive(files, scratch_ / "package.zip"), package_signer, "linux-x86_64-programs");
  }

  // A file that is missing or cannot be opened reads as an empty string, so a comparison fails
  // instead of throwing.
  [[nodiscard]] std::string installed(const std::string& name = "quaverlin") const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Every file in the program folder, temporaries included.
  [[nodiscard]] Files installed_set() const {
    Files files;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // A folder has no bytes to read; the marker lets a test expect one at a program's name.
      files[name] = entry.is_regular_file() ? installed(name) : "(not a file)";
    }
    return files;
  }

  testing::TempDir dir_;
  // Archives are built here and not in dir_, where installed_set would count them among the
  // programs.
  testing::TempDir scratch_;
  test::LocalHttpServer server_;
  // Where publish puts its answers; it starts at the fixture's own server, which is declared above
  // it.
  test::LocalHttpServer* feed_ = &server_;
  TestKey key_{'k'};
  UpdaterConfig config_;
};

TEST_F(Updater, InstallsASignedNewerVersion) {
  publish("2.4.0", program_set("new"), key_);
  auto update = check_for_update(config_);
  // The result has two layers: an error when the check itself fails, and an empty optional when it
  // works but finds nothing newer. `**update` below goes through both.
  ASSERT_TRUE(update) << update.error().text();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "2.4.0");
  EXPECT_EQ((*update)->notes, "Fixes");
  auto installed_now = download_and_install(config_, **update);
  ASSERT_TRUE(installed_now) << installed_now.error().text();
  EXPECT_EQ(installed(), "new program");
  // The helpers the program runs from its folder come with it.
  EXPECT_EQ(installed_set(), program_set("new"));
  for (const auto& [name, bytes] : program_set("new")) {
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / name).c_str(), &info), 0);
    // The old files were written by ofstream, which sets no execute bit, so this mode has to come
    // from the install and not from the file it replaced.
    EXPECT_EQ(info.st_mode & 0777, 0755u) << name;
  }
  // Stays false when the package is never requested, so a missing download fails the test as well
  // as a missing header.
  bool asked_for_octets = false;
  for (const auto& request : server_.requests()) {
    if (request.starts_with("GET /quaverlin-new")) {
      asked_for_octets = request.find("Accept: application/octet-stream") != std::string::npos;
    }
  }
  EXPECT_TRUE(asked_for_octets);
}

// The update server's certificate is checked against the authorities every
// outside request trusts (the bundle SSL_CERT_FILE names, as on a network
// with an authority of its own), not the ones curl was built with.
TEST_F(Updater, TrustsTheAuthoritiesOfEveryOutsideRequest) {
  test::LocalHttpServer https(test::LocalHttpServer::Transport::https);
  testing::ScopedEnv env("SSL_CERT_FILE", https.ca_file().string());
  // Without this, a certificate folder named in the machine's environment could add authorities
  // beside the one file under test.
  env.set("SSL_CERT_DIR", std::nullopt);
  serve_from(https);
  publish("2.4.0", program_set("new"), key_);
  // Guards the test itself: over plain HTTP no certificate would be checked, and the rest would
  // pass without saying anything about authorities.
  ASSERT_TRUE(config_.endpoint.starts_with("https://127.0.0.1:")) << config_.endpoint;
  auto update = check_for_update(config_);
  ASSERT_TRUE(update) << update.error().text();
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "2.4.0");
  auto installed_now = download_and_install(config_, **update);
  ASSERT_TRUE(installed_now) << installed_now.error().text();
  EXPECT_EQ(installed_set(), program_set("new"));
  // The requests keep the updater's own headers.
  const auto requests = https.requests();
  // An empty list would let the loop below pass without checking a single header.
  ASSERT_FALSE(requests.empty());
  for (const auto& request : requests) {
    EXPECT_NE(request.find("User-Agent: quaverlin-updater/"), std::string::npos) << request;
  }

  // Under another authority only, the same server is refused.
  test::LocalHttpServer stranger(test::LocalHttpServer::Transport::https);
  // Only the bundle changes, not the server or its feed. That the same call now fails also shows
  // that the variable is read again for each check, not once per process.
  env.set("SSL_CERT_FILE", stranger.ca_file().string());
  auto refused = check_for_update(config_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("Update request failed"), std::string::npos) << refused.error().text();
}

TEST_F(Updater, FindsNothingWhenCurrent) {
  // Offers exactly the configured version under valid signatures, which leaves the version
  // comparison as the one reason to find nothing.
  publish("2.3.11", "same", key_);
  auto update = check_for_update(config_);
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->has_value());
  // Nothing installed is no success: the window would restart for nothing.
  auto nothing = install_update(config_);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text(), "No newer version is offered any more: nothing was installed");
  EXPECT_EQ(installed(), "old program");
}

TEST_F(Updater, RefusesUnsignedOrBadlySignedDescriptionsAndPackages) {
  TestKey stranger('s');
  // The description is still signed by key_, so the check succeeds and the refusal must come from
  // the package's own signature at download.
  publish("2.4.0", "evil program", stranger);
  auto update = check_for_update(config_);
  ASSERT_TRUE(update && update->has_value());
  auto refused = download_and_install(config_, **update);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("signature"), std::string::npos);
  EXPECT_EQ(installed(), "old program");

  publish("2.4.0", "new program", key_);
  server_.set("/update-linux-x86_64.json.sig", {404, ""});
  EXPECT_NE(check_for_update(config_).error().text().find("not signed"), std::string::npos);

  // A signature is present this time but made by another key over another text, so the message
  // changes from "not signed" to "does not verify".
  server_.set("/update-linux-x86_64.json.sig", {200, stranger.sign("anything")});
  EXPECT_NE(check_for_update(config_).error().text().find("does not verify"), std::string::npos);

  // Publishing again puts key_'s signature back, so the altered text is the only mismatch in the
  // next step.
  publish("2.4.0", "new program", key_);
  server_.set("/update-linux-x86_64.json", {200, R"({"version":"9.9.9","platforms":{}})"});  // altered after signing
  EXPECT_NE(check_for_update(config_).error().text().find("does not verify"), std::string::npos);
  EXPECT_EQ(installed(), "old program");
}

TEST_F(Updater, ReportsAFailedDownloadAndKeepsTheProgram) {
  publish("2.4.0", "new program", key_);
  // The description stays valid, so the update is found and the failure comes from the package
  // request alone.
  server_.set("/quaverlin-new", {404, "gone"});
  auto failed = install_update(config_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "Download request failed with status: 404");
  EXPECT_EQ(installed(), "old program");

  // Plain HTTP to an outside host is refused for its address: the text looked for is "insecure",
  // not that of a failed request.
  config_.endpoint = "http://updates.example.com/update.json";
  EXPECT_NE(check_for_update(config_).error().text().find("insecure"), std::string::npos);
  config_.public_key.clear();
  EXPECT_FALSE(check_for_update(config_));
}

TEST_F(Updater, RefusesAPackageWithoutEveryProgramAndKeepsTheOldSet) {
  // Drops each program in turn, the main one included. The package is correctly signed every time,
  // so the refusal rests on its contents, and its message must name the program left out.
  for (const auto& [name, bytes] : program_set("new")) {
    Files partial = program_set("new");
    partial.erase(name);
    publish("2.4.0", partial, key_);
    auto update = check_for_update(config_);
    ASSERT_TRUE(update && update->has_value());
    auto refused = download_and_install(config_, **update);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().text(), "The update package holds no " + name);
    // Even the programs the package does hold must not have been put in place.
    EXPECT_EQ(installed_set(), program_set("old")) << name;
  }
  // A bare program file, signed, is no package of the set.
  publish("2.4.0", "new program", key_, "linux-x86_64-programs");
  auto bare = install_update(config_);
  ASSERT_FALSE(bare);
  EXPECT_NE(bare.error().text().find("not a valid archive"), std::string::npos) << bare.error().text();
  EXPECT_EQ(installed_set(), program_set("old"));
}

// A description with only the main program's entry (what the builds before
// the whole set read, so a release keeps it for them) updates the program
// alone; where the set is offered too, the set is taken.
TEST_F(Updater, TakesTheMainProgramAloneWhereNoSetIsOffered) {
  publish("2.4.0", "new program", key_);
  auto alone = install_update(config_);
  ASSERT_TRUE(alone) << alone.error().text();
  // Only the main program changes here; the helpers keep their old contents.
  Files expected = program_set("old");
  expected["quaverlin"] = "new program";
  EXPECT_EQ(installed_set(), expected);

  const std::string set = zip_archive(program_set("newer"), scratch_ / "set.zip");
  server_.set("/quaverlin-set", {200, set});
  // This differs from the set's "newer program", so the file on disk shows which of the two
  // packages was taken.
  server_.set("/quaverlin-alone", {200, "newer program alone"});
  // Written by hand because publish offers a single platform entry. Each entry carries a signature
  // over its own package, and one signature covers the description as a whole.
  const std::string description =
      R"({"version":"2.5.0","platforms":{"linux-x86_64":{"url":")" + server_.url("/quaverlin-alone") +
      R"(","signature":")" + key_.sign("newer program alone") + R"("},"linux-x86_64-programs":{"url":")" +
      server_.url("/quaverlin-set") + R"(","signature":")" + key_.sign(set) + R"("}}})";
  server_.set("/update-linux-x86_64.json", {200, description});
  server_.set("/update-linux-x86_64.json.sig", {200, key_.sign(description)});
  // Plays the program as it starts after the first update, so 2.5.0 is the newer version.
  config_.current_version = "2.4.0";
  auto whole = install_update(config_);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(installed_set(), program_set("newer"));
}

TEST_F(Updater, PutsBackTheHelpersAlreadyInPlaceWhenOneCannotBeInstalled) {
  // The last helper cannot be replaced: a folder stands at its name.
  const std::string blocked(kHelperProgramEntries.back());
  // The old file has to go first, as create_directory cannot take over the name of a regular file.
  std::filesystem::remove(dir_ / blocked);
  std::filesystem::create_directory(dir_ / blocked);
  publish("2.4.0", program_set("new"), key_);
  auto failed = install_update(config_);
  ASSERT_FALSE(failed);
  // All the other programs must read as before, the main one included, and a temporary left behind
  // would show up as an extra entry.
  Files expected = program_set("old");
  expected[blocked] = "(not a file)";
  EXPECT_EQ(installed_set(), expected);
}

// The background check tells the user when the update channel is broken.
TEST_F(Updater, BackgroundCheckReportsFailuresAsUpdaterErrors) {
  runtime::Runtime runtime{runtime::RuntimeOptions{}};
  app::AppState state{runtime};
  UpdateAnnouncer announcer;
  TestKey stranger('s');
  publish("2.4.0", program_set("new"), key_);
  server_.set("/update-linux-x86_64.json.sig", {200, stranger.sign("anything")});
  // A copy, so that config_ keeps the good key and the first case gets as far as the bad
  // signature.
  UpdaterConfig broken_key = config_;
  broken_key.public_key = "not a key";
  struct Case {
    const UpdaterConfig* config;
    std::string message_start;
  };
  for (const Case& c : {Case{&config_, "Check failed: The update description's signature does not verify"},
                        Case{&broken_key, "Failed to initialize: "}}) {
    // Subscribed anew before each run, so a receiver holds the events of its own case only.
    // try_recv is enough because the report is already on the bus when run_update_check returns.
    auto receiver = state.events().bus().subscribe();
    run_update_check(state, *c.config, announcer);
    auto shown = receiver.try_recv();
    ASSERT_TRUE(shown.is_event()) << c.message_start;
    EXPECT_EQ(shown.event().event, "app:error");
    auto payload = json::parse(shown.event().payload);
    ASSERT_TRUE(payload && payload->is_object());
    EXPECT_EQ(payload->find("error_type")->as_string(), "updater");
    EXPECT_TRUE(payload->find("error_message")->as_string().starts_with(c.message_start))
        << payload->find("error_message")->as_string();
    // One failure gives one message.
    EXPECT_FALSE(receiver.try_recv().is_event());
  }
}

TEST(UpdateVersions, OrderAsSemanticVersions) {
  EXPECT_TRUE(is_newer_version("2.3.12", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.4.0", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.3.11", "2.3.10"));
  EXPECT_FALSE(is_newer_version("2.3.11", "2.3.11"));
  // Numbers compare as numbers: 9 is below 11, though as text "9" would sort after "11".
  EXPECT_FALSE(is_newer_version("2.3.9", "2.3.11"));
  EXPECT_TRUE(is_newer_version("2.4.0", "2.4.0-beta.1"));
  EXPECT_FALSE(is_newer_version("2.4.0-beta.1", "2.4.0"));
  // A version that cannot be parsed is never offered as newer.
  EXPECT_FALSE(is_newer_version("garbage", "2.3.11"));
  // Pre-release tags compare identifier by identifier: numbers as numbers,
  // a number below a word, and a shorter list of equal identifiers first.
  struct Case {
    const char* version;
    const char* current;
    bool newer;
  };
  // Some rows are less plain. Build metadata does not count, so rc.2 is not newer than
  // rc.2+build.7. "7z" is a word and so ranks above the number 10. 18446744073709551616 is 2^64,
  // one more than a 64-bit unsigned integer holds, and must still rank above 9.
  for (const Case& c : {Case{"2.4.0-rc.10", "2.4.0-rc.9", true},
                        Case{"2.4.0-rc.9", "2.4.0-rc.10", false},
                        Case{"2.4.0-beta.9", "2.4.0-beta.10", false},
                        Case{"2.4.0-beta.10", "2.4.0-beta.9", true},
                        Case{"2.4.0", "2.4.0-rc.1", true},
                        Case{"2.4.0-rc.1", "2.4.0", false},
                        Case{"2.4.0-alpha", "2.4.0-alpha.1", false},
                        Case{"2.4.0-alpha.1", "2.4.0-alpha", true},
                        Case{"2.4.0-alpha.beta", "2.4.0-alpha.1", true},
                        Case{"2.4.0-alpha.1", "2.4.0-alpha.beta", false},
                        Case{"2.4.0-beta", "2.4.0-alpha.beta", true},
                        Case{"2.4.0-rc.1", "2.4.0-beta.11", true},
                        Case{"2.4.0-rc.2", "2.4.0-rc.2+build.7", false},
                        Case{"2.4.0-11", "2.4.0-9", true},
                        Case{"2.4.0-x.7z", "2.4.0-x.10", true},
                        Case{"2.4.0-rc.18446744073709551616", "2.4.0-rc.9", true}}) {
    EXPECT_EQ(is_newer_version(c.version, c.current), c.newer) << c.version << " over " << c.current;
  }
  UpdateAnnouncer announcer;
  EXPECT_TRUE(announcer.should_announce("2.4.0"));
  EXPECT_FALSE(announcer.should_announce("2.4.0"));
  // 2.3.99 is lower than 2.4.0 and is announced all the same: the announcer holds back a repeat,
  // not a lower version.
  EXPECT_TRUE(announcer.should_announce("2.3.99"));
}

}  // namespace
}  // namespace quaverlin::shell

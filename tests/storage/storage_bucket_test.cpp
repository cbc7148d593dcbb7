/*
 * Tests how a stored provider becomes a bucket, and which requests and addresses come out of it.
 * Buckets are opened through open_storage_bucket, and the tests then read either the endpoint it
 * settled on or the text of its refusal. The listing and upload tests aim a bucket at a recording
 * server and compare the requests it received. Two process-wide settings are changed on the way,
 * the character set and the resolver for endpoint names, and both are put back by the test that
 * changes them.
 */
#include "storage/storage_bucket.hpp"

#include <clocale>
#include <regex>

#include <gtest/gtest.h>

#include "http_fetch/http_fetch.hpp"
#include "storage/endpoint_screening.hpp"
#include "storage/object_key.hpp"
#include "support/recording_http_server.hpp"
#include "storage/provider_fixture.hpp"

namespace quaverlin::storage {
namespace {

TEST(OpenStorageBucket, AddressesTheBucketByPathBelowTheEndpoint) {
  struct Case {
    std::string endpoint;
    std::string origin;
    std::string host;
    std::string path;
  };
  // A missing scheme becomes https, a port that is the scheme's default is dropped, and a path in
  // the endpoint stays out of the origin. IPv6 hosts take their shortest form: in 1:0:0:2:0:0:0:3
  // the longer run of zeros is the one replaced, giving 1:0:0:2::3, while the single zero in
  // 1:0:2:3:4:5:6:7 stays written out.
  for (const auto& c : std::vector<Case>{
           {"https://s3.example.com", "https://s3.example.com", "s3.example.com", "/files/a/b%20c.png"},
           {"s3.example.com/", "https://s3.example.com", "s3.example.com", "/files/a/b%20c.png"},
           {"http://127.0.0.1:9000/store/", "http://127.0.0.1:9000", "127.0.0.1:9000", "/store/files/a/b%20c.png"},
           {"https://s3.example.com:443", "https://s3.example.com", "s3.example.com", "/files/a/b%20c.png"},
           // The host as a browser sends it, the form a pre-signed address is signed over.
           {"https://S3.Example.COM:9000", "https://s3.example.com:9000", "s3.example.com:9000", "/files/a/b%20c.png"},
           {"http://[0:0::ABCD]:9000", "http://[::abcd]:9000", "[::abcd]:9000", "/files/a/b%20c.png"},
           {"http://[::FFFF:127.0.0.1]", "http://[::ffff:7f00:1]", "[::ffff:7f00:1]", "/files/a/b%20c.png"},
           {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]", "[1:0:0:2::3]", "/files/a/b%20c.png"},
           {"http://[1:0:2:3:4:5:6:7]", "http://[1:0:2:3:4:5:6:7]", "[1:0:2:3:4:5:6:7]", "/files/a/b%20c.png"},
           {"http://[0:0:0:0:0:0:0:0]", "http://[::]", "[::]", "/files/a/b%20c.png"}}) {
    auto bucket = open_storage_bucket(test_provider(c.endpoint));
    ASSERT_TRUE(bucket) << c.endpoint << ": " << bucket.error().display();
    EXPECT_EQ(bucket->client.endpoint().origin, c.origin) << c.endpoint;
    EXPECT_EQ(bucket->client.endpoint().host, c.host) << c.endpoint;
    // The path is the endpoint's own path, then the bucket, then the key. The space in the key is
    // escaped and its slash is not, so "/store/" gives "/store/files/a/b%20c.png" with one slash
    // at the join.
    EXPECT_EQ(bucket->client.object_path("a/b c.png"), c.path) << c.endpoint;
  }
}

// One field is spoiled per case in a provider that would otherwise open, so the message can be
// traced to that field. The refusal comes from opening the bucket, before a request is tried. An
// empty region gets the same words as one holding a colon.
TEST(OpenStorageBucket, RefusesWhatNoRequestCouldBeMadeWith) {
  struct Case {
    std::function<void(db::StorageProvider&)> change;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {[](auto& p) { p.secret_key.clear(); },
            "Internal error: Invalid storage credentials: the access key and the secret key must not be empty"},
           {[](auto& p) { p.access_key = "AK\nX"; }, "Internal error: Invalid storage credentials: a key holds a control character"},
           {[](auto& p) { p.endpoint = "ftp://host"; },
            "Internal error: Failed to initialize storage bucket: the endpoint must be an http or https URL"},
           {[](auto& p) { p.endpoint = "https://user:pw@host"; },
            "Internal error: Failed to initialize storage bucket: the endpoint may hold no user, query or fragment"},
           {[](auto& p) { p.bucket = "a/b"; },
            "Internal error: Failed to initialize storage bucket: the bucket must be a name without \"/\""},
           {[](auto& p) { p.region = ""; },
            "Internal error: Failed to initialize storage bucket: the region must be a name without \":\""}}) {
    auto p = test_provider("https://s3.example.com");
    c.change(p);
    auto bucket = open_storage_bucket(p);
    ASSERT_FALSE(bucket) << c.message;
    EXPECT_EQ(bucket.error().display(), c.message);
  }
}

// The character set curl converts international names by, for the test's life.
class CharacterSet {
 public:
  // Asking with nullptr only reads the current setting. The answer is copied into a string because
  // a later setlocale call may overwrite the storage it points to, and the copy is made before the
  // body switches the locale.
  explicit CharacterSet(const char* locale) : saved_(std::setlocale(LC_CTYPE, nullptr)) {
    std::setlocale(LC_CTYPE, locale);
  }
  ~CharacterSet() { std::setlocale(LC_CTYPE, saved_.c_str()); }
  // A copy would restore the locale a second time, at the end of its own life, so copying is ruled
  // out.
  CharacterSet(const CharacterSet&) = delete;
  CharacterSet& operator=(const CharacterSet&) = delete;

 private:
  std::string saved_;
};

TEST(OpenStorageBucket, AnInternationalNameIsCheckedAndSentInItsAsciiForm) {
  // The literal is split after \xbc because a hex escape takes in as many hex digits as follow:
  // the "c" of "cher" would otherwise become part of it.
  const std::string endpoint = "https://B\xc3\xbc" "cher.Example.test:9000";
  {
    // The inner block ends this object's life, and so restores the locale, before the "C" one
    // below is made.
    const CharacterSet utf8("C.UTF-8");
    auto bucket = open_storage_bucket(test_provider(endpoint));
    ASSERT_TRUE(bucket) << bucket.error().display();
    EXPECT_EQ(bucket->client.endpoint().origin, "https://xn--bcher-kva.example.test:9000");
    EXPECT_EQ(bucket->client.endpoint().host, "xn--bcher-kva.example.test:9000");
    // The name the name service is asked for is the ASCII one.
    resolve_endpoint_names_for_testing([](const std::string& name) -> std::vector<std::string> {
      // Only the ASCII spelling gets an address here. The refusal below therefore shows that the
      // lookup used the converted name: the name as typed would have resolved to nothing.
      return name == "xn--bcher-kva.example.test" ? std::vector<std::string>{"169.254.169.254"}
                                                  : std::vector<std::string>{};
    });
    auto refused = open_storage_bucket(test_provider(endpoint));
    // Cleared ahead of the assertions, since a failing ASSERT leaves the test at once and the
    // resolver would stay in force for the tests after it.
    resolve_endpoint_names_for_testing({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "Internal error: Failed to initialize storage bucket: the endpoint's host is a cloud metadata address; "
              "name the host in the app setting \"storage_allowed_endpoint_hosts\" to allow it");
  }
  // The same whatever the process's character set (headless sets none).
  const CharacterSet ascii("C");
  // The same UTF-8 bytes are opened again under "C", which stays in force to the end of the test
  // and so covers the refused name as well.
  auto converted = open_storage_bucket(test_provider(endpoint));
  ASSERT_TRUE(converted) << converted.error().display();
  EXPECT_EQ(converted->client.endpoint().host, "xn--bcher-kva.example.test:9000");
  // A name the rules refuse (a label that begins with a combining mark) is
  // refused in words.
  auto unconverted = open_storage_bucket(test_provider("https://\xcc\x81x.example.test"));
  ASSERT_FALSE(unconverted);
  EXPECT_EQ(unconverted.error().display(),
            "Internal error: Failed to initialize storage bucket: the endpoint's host could not be turned into its "
            "ASCII (\"xn--\") form; write it in that form");
}

TEST(StorageKeyPrefix, EndsInOneSlashOrIsEmpty) {
  EXPECT_EQ(storage_key_prefix(std::string("attachments")), "attachments/");
  EXPECT_EQ(storage_key_prefix(std::string("attachments/")), "attachments/");
  // Spaces are kept and the check looks at the very last character: " /lead " ends in a space, so
  // a slash is added after it.
  EXPECT_EQ(storage_key_prefix(std::string(" /lead ")), " /lead /");
  // An empty prefix and a missing one both stay empty, because a lone slash would become the first
  // character of the object keys.
  EXPECT_EQ(storage_key_prefix(std::string("")), "");
  EXPECT_EQ(storage_key_prefix(std::nullopt), "");
}

TEST(ListObjects, FollowsContinuationTokensToTheLastPage) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest& request) {
    // The page is chosen by the query alone: a request without a token gets the first page, and
    // one with a token gets the last.
    const bool first = request.target.find("continuation-token") == std::string::npos;
    testing::CannedReply reply;
    reply.content_type = "application/xml";
    reply.body = first ? "<ListBucketResult><IsTruncated>true</IsTruncated><CommonPrefixes><Prefix>a/</Prefix>"
                         "</CommonPrefixes><NextContinuationToken>t+1/&amp;=</NextContinuationToken></ListBucketResult>"
                       : "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>b</Key></Contents>"
                         "<Contents><Key>c</Key></Contents></ListBucketResult>";
    return reply;
  });
  auto bucket = open_storage_bucket(test_provider(server.origin()));
  ASSERT_TRUE(bucket);
  auto listed = bucket->client.list_objects("", "/");
  ASSERT_TRUE(listed) << listed.error().text;
  // Common prefixes count along with keys, and the count runs over both pages: one prefix from the
  // first and two keys from the second.
  EXPECT_EQ(*listed, 3u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/files?delimiter=%2F&list-type=2&prefix=");
  // The token has to be read out of the XML before it is escaped for the query: t+1/&amp;= is
  // t+1/&=, which becomes t%2B1%2F%26%3D. Escaping the XML text as it stands would send the store
  // a token it did not give.
  EXPECT_EQ(requests[1].target, "/files?continuation-token=t%2B1%2F%26%3D&delimiter=%2F&list-type=2&prefix=");
  // A listing has no body but still states a payload hash, which is part of what the signature
  // covers.
  EXPECT_EQ(requests[0].headers.at("x-amz-content-sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(requests[0].headers.at("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIAEXAMPLE/"));
  EXPECT_EQ(requests[0].raw.find("secret"), std::string::npos);
}

TEST(ListObjects, StopsAtAStoreThatRepeatsItsToken) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) {
    testing::CannedReply reply;
    reply.content_type = "application/xml";
    reply.body = "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>same"
                 "</NextContinuationToken></ListBucketResult>";
    return reply;
  });
  auto bucket = open_storage_bucket(test_provider(server.origin()));
  ASSERT_TRUE(bucket);
  auto listed = bucket->client.list_objects("", "/");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "the listing repeats a continuation token");
  // The first request carries no token and the second carries "same". When "same" comes back again
  // the listing stops with an error; following it would ask for the same page without end.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(PutObject, SendsTheKeyAsItIsWithTheTypeAndTheSignedPayloadHash) {
  testing::RecordingHttpServer server([](const testing::RecordedRequest&) { return testing::CannedReply{200, ""}; });
  auto bucket = open_storage_bucket(test_provider(server.origin()));
  ASSERT_TRUE(bucket);
  // Set directly on the open bucket, so the prefix is joined to the key just as written.
  bucket->key_prefix = "../other/";
  ASSERT_TRUE(upload_object(*bucket, "a/./b c.txt", std::string_view("hello"), "text/plain; charset=utf-8"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  // The dot segments must reach the store untouched, as they are part of the object's name.
  // Folding them would turn the path into /other/a/b%20c.txt, which names another object and
  // differs from the path that was signed.
  EXPECT_EQ(requests[0].target, "/files/../other/a/./b%20c.txt");
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_EQ(requests[0].headers.at("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(requests[0].headers.at("x-amz-content-sha256"),
            "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The signed names are in lower case, sorted and joined by semicolons. With content-type among
  // them, the stored type cannot be altered without breaking the signature.
  EXPECT_NE(requests[0].headers.at("authorization").find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date"),
            std::string::npos)
      << requests[0].headers.at("authorization");
}

TEST(ObjectUrl, BuildsPublicAddressesWithoutARequestAndRefusesLongLifetimes) {
  auto bucket = open_storage_bucket(test_provider("http://127.0.0.1:9"));
  ASSERT_TRUE(bucket);
  bucket->key_prefix = "team/";
  // Both trailing slashes are dropped before the prefix and key are joined on.
  bucket->public_url_base = "https://cdn.example.com/files//";
  EXPECT_EQ(object_url(*bucket, "p/2026-01/id.png").value(), "https://cdn.example.com/files/team/p/2026-01/id.png");
  // A public address names the object the upload stored: the key encoded as in the request path.
  bucket->key_prefix = "our team/";
  EXPECT_EQ(object_url(*bucket, "café/a#b?c%d.png").value(),
            "https://cdn.example.com/files/our%20team/caf%C3%A9/a%23b%3Fc%25d.png");
  bucket->key_prefix = "team/";
  // Without a public base the address is pre-signed instead, with the endpoint and bucket in its
  // path.
  bucket->public_url_base.reset();
  bucket->url_expiry_hours = 168;
  auto signed_url = object_url(*bucket, "p/x.png");
  ASSERT_TRUE(signed_url) << signed_url.error().text;
  EXPECT_TRUE(signed_url->starts_with("http://127.0.0.1:9/files/team/p/x.png?X-Amz-Algorithm=AWS4-HMAC-SHA256&"));
  // The lifetime is given in hours and signed in seconds: 168 × 3600 = 604800, the seven days that
  // Signature Version 4 allows at most.
  EXPECT_NE(signed_url->find("&X-Amz-Expires=604800&"), std::string::npos);
  // The value just above the range, then zero and a negative one just below it.
  for (const std::int64_t hours : {169L, 0L, -1L}) {
    bucket->url_expiry_hours = hours;
    auto refused = object_url(*bucket, "p/x.png");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "a lifetime of " + std::to_string(hours) + " hours is outside 1 to 168 hours");
  }
}

TEST(ObjectKey, SlugsTheProjectAndKeepsShortExtensions) {
  // Characters other than letters and digits turn into dashes one for one, and dashes at the ends
  // are cut. In "My Project (beta)!" the space and the bracket give two dashes, and the closing
  // ")!" disappears. A name with nothing left becomes "uploads".
  for (const auto& [name, slug] : std::vector<std::pair<std::string, std::string>>{
           {"My Project (beta)!", "my-project--beta"}, {"Café", "café"}, {"___", "uploads"}, {"", "uploads"},
           {"-Ünïcode-2-", "ünïcode-2"}}) {
    EXPECT_EQ(project_key_slug(name), slug) << name;
  }
  // The extension is what follows the last dot, or the whole name if there is no dot. Up to ten
  // characters are kept with their case; eleven, or a slash among them, give "bin", while a
  // trailing dot gives an empty extension.
  for (const auto& [file, extension] : std::vector<std::pair<std::string, std::string>>{
           {"archive.tar.gz", "gz"}, {"screenshot", "screenshot"}, {"photo.", ""}, {"a.b/c", "bin"},
           {"x.abcdefghijk", "bin"}, {"x.abcdefghij", "abcdefghij"}, {"Shot.PNG", "PNG"}}) {
    EXPECT_EQ(key_extension(file), extension) << file;
  }
  const std::string key = build_object_key("My Project", "Shot.PNG");
  EXPECT_TRUE(std::regex_match(key, std::regex("my-project/[0-9]{4}-[0-9]{2}/[0-9a-f-]{36}\\.PNG"))) << key;
}

}  // namespace
}  // namespace quaverlin::storage

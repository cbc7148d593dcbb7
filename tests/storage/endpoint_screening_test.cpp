// A store behind the environment's proxy: the proxy resolves the name and
// connects, so a name this machine cannot resolve is no reason to refuse the
// endpoint, while a name or address that leads to a metadata service still is.
// Without such a proxy, curl would look the name up again itself and connect
// to an answer nobody checked, so the name is refused.

#include "storage/endpoint_screening.hpp"

#include <gtest/gtest.h>

#include "storage/storage_bucket.hpp"
#include "support/recording_http_server.hpp"
#include "support/scoped_env.hpp"
#include "storage/provider_fixture.hpp"

namespace quaverlin::storage {
namespace {

testing::CannedReply listing(const testing::RecordedRequest&) {
  testing::CannedReply reply;
  reply.content_type = "application/xml";
  reply.body = "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>";
  return reply;
}

class BehindAProxy : public ::testing::Test {
 protected:
  BehindAProxy() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                             "NO_PROXY"}) {
      env_.set(name, std::nullopt);
    }
    env_.set("http_proxy", proxy_.origin());
    env_.set("https_proxy", proxy_.origin());
    // Names known only at the proxy, known here too, or leading to a metadata service.
    resolve_endpoint_names_for_testing([](const std::string& name) -> std::vector<std::string> {
      if (name == "local.example.test") return {"127.0.0.1"};
      if (name == "metadata.example.test") return {"169.254.169.254"};
      return {};
    });
  }
  ~BehindAProxy() override { resolve_endpoint_names_for_testing({}); }

  // Only the variables given, "{proxy}" standing for the proxy's address.
  void use_only(const std::vector<std::pair<std::string, std::string>>& variables) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      env_.set(name, std::nullopt);
    }
    for (auto [name, value] : variables) {
      if (const auto at = value.find("{proxy}"); at != std::string::npos) value.replace(at, 7, proxy_.origin());
      env_.set(name, value);
    }
  }

  testing::RecordingHttpServer proxy_{listing};
  testing::RecordingHttpServer store_{listing};
  testing::ScopedEnv env_;
};

TEST_F(BehindAProxy, TheListingGoesThroughTheProxyUnlessNoProxyNamesTheHost) {
  const std::string port = store_.origin().substr(store_.origin().rfind(':'));
  struct Case {
    std::string host;
    std::optional<std::string> no_proxy;
    bool through_proxy;
  };
  for (const auto& c : std::vector<Case>{{"s3.example.test", std::nullopt, true},
                                         {"local.example.test", std::nullopt, true},
                                         {"local.example.test", ".example.test", false},
                                         {"local.example.test", "other.test", true}}) {
    env_.set("no_proxy", c.no_proxy);
    const std::string context = c.host + " no_proxy=" + c.no_proxy.value_or("(unset)");
    const auto proxied_before = proxy_.requests().size();
    const auto direct_before = store_.requests().size();
    auto bucket = open_storage_bucket(test_provider("http://" + c.host + port));
    ASSERT_TRUE(bucket) << context << ": " << bucket.error().display();
    auto listed = bucket->client.list_objects("", "/");
    ASSERT_TRUE(listed) << context << ": " << listed.error().text;
    const auto proxied = proxy_.requests();
    const auto direct = store_.requests();
    ASSERT_EQ(proxied.size() - proxied_before, c.through_proxy ? 1U : 0U) << context;
    ASSERT_EQ(direct.size() - direct_before, c.through_proxy ? 0U : 1U) << context;
    const auto& request = c.through_proxy ? proxied.back() : direct.back();
    EXPECT_EQ(request.target, std::string(c.through_proxy ? "http://" + c.host + port : "") +
                                  "/files?delimiter=%2F&list-type=2&prefix=")
        << context;
    EXPECT_EQ(request.headers.at("host"), c.host + port) << context;
  }
}

// The name resolves to nothing for the check, while curl connects any
// "*.localhost" name to this machine: a request that reaches the store went
// to an address the check never saw.
TEST_F(BehindAProxy, ANameThatDidNotResolveIsSentOnlyThroughAProxyThatResolvesIt) {
  const std::string endpoint = "http://rebind.localhost" + store_.origin().substr(store_.origin().rfind(':'));
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    bool through_proxy;
  };
  const std::vector<Case> cases{
      {{}, false},
      {{{"https_proxy", "{proxy}"}, {"HTTPS_PROXY", "{proxy}"}}, false},  // not for http
      {{{"HTTP_PROXY", "{proxy}"}}, false},                                // curl reads only http_proxy
      {{{"http_proxy", ""}, {"all_proxy", "{proxy}"}}, false},             // set empty: no proxy
      {{{"all_proxy", "socks5://127.0.0.1:1"}}, false},                    // resolves here
      {{{"http_proxy", "{proxy}"}, {"no_proxy", "other.test, .localhost"}}, false},
      {{{"http_proxy", "{proxy}"}, {"NO_PROXY", "REBIND.localhost."}}, false},
      {{{"http_proxy", "{proxy}"}, {"no_proxy", "*"}}, false},
      // A localhost name is this machine's: never sent to a proxy either.
      {{{"http_proxy", "{proxy}"}, {"no_proxy", "other.test"}}, false},
      {{{"ALL_PROXY", "{proxy}"}}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    use_only(cases[i].variables);
    const auto proxied_before = proxy_.requests().size();
    auto bucket = open_storage_bucket(test_provider(endpoint));
    ASSERT_TRUE(bucket) << i << ": " << bucket.error().display();
    auto listed = bucket->client.list_objects("", "/");
    EXPECT_TRUE(store_.requests().empty()) << i;
    if (cases[i].through_proxy) {
      ASSERT_TRUE(listed) << i << ": " << listed.error().text;
      EXPECT_EQ(proxy_.requests().size() - proxied_before, 1U) << i;
      continue;
    }
    ASSERT_FALSE(listed) << i;
    EXPECT_EQ(listed.error().text,
              "Could not resolve host: rebind.localhost (the name service gave no address for it, and no proxy is "
              "used for it)")
        << i;
    EXPECT_EQ(proxy_.requests().size(), proxied_before) << i;
  }
}

TEST_F(BehindAProxy, MetadataAddressesAreRefusedWhetherNamedOrResolved) {
  for (const std::string endpoint :
       {"http://169.254.169.254", "http://metadata.example.test:9000", "https://[fd00:ec2::254]"}) {
    auto bucket = open_storage_bucket(test_provider(endpoint));
    ASSERT_FALSE(bucket) << endpoint;
    EXPECT_EQ(bucket.error().display(),
              "Internal error: Failed to initialize storage bucket: the endpoint's host is a cloud metadata address; "
              "name the host in the app setting \"storage_allowed_endpoint_hosts\" to allow it")
        << endpoint;
  }
  EXPECT_TRUE(proxy_.requests().empty());
}

// A host named in the setting is let through however it was written there,
// as long as it is the endpoint's host: the entry is read in the form the
// endpoint's host is sent in (lower case, "xn--", an IPv6 address compressed
// and without brackets).
class AllowedHosts : public ::testing::Test {
 protected:
  AllowedHosts() {
    // Every name leads to a link-local address, which only the setting lets through.
    resolve_endpoint_names_for_testing([](const std::string&) { return std::vector<std::string>{"169.254.1.1"}; });
  }
  ~AllowedHosts() override { resolve_endpoint_names_for_testing({}); }
};

TEST_F(AllowedHosts, AnEntryMatchesTheEndpointsHostInAnyOfItsForms) {
  struct Case {
    std::string entry;
    std::string endpoint;
  };
  const std::vector<Case> cases{
      {"[FE80:0:0:0:0:0:0:10]", "http://[fe80::10]:9000"},
      {"fe80::10", "http://[fe80::0:0:0:10]:9000"},
      {"FE80::10", "http://[FE80:0::10]"},
      {"[fe80::10]", "http://[fe80::10]"},
      {"::ffff:169.254.1.1", "http://[::ffff:a9fe:101]"},
      {"NAS.Example.Test", "https://nas.example.test"},
      {"n\xc3\xa1s.example.test", "https://xn--ns-mia.example.test"},
      {"xn--ns-mia.example.test", "https://n\xc3\xa1s.example.test"},
      {"N\xc3\x81S.Example.Test", "https://n\xc3\xa1s.example.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " / " + c.endpoint);
    const auto refused = open_storage_bucket(test_provider(c.endpoint), {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("a link-local address"), std::string::npos) << refused.error().text();
    const auto allowed =
        open_storage_bucket(test_provider(c.endpoint), allowed_endpoint_hosts("other.test, " + c.entry));
    EXPECT_TRUE(allowed) << allowed.error().display();
  }
  // Another address of the same network is not the one named.
  EXPECT_FALSE(open_storage_bucket(test_provider("http://[fe80::10]"), allowed_endpoint_hosts("fe80::11")));
  EXPECT_FALSE(open_storage_bucket(test_provider("https://nas.example.test"), allowed_endpoint_hosts("nas.example")));
}

}  // namespace
}  // namespace quaverlin::storage

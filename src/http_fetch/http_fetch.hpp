#pragma once
// The one transport of every request to an outside HTTP service (forges,
// trackers, wikis, storage, registries, catalogues): a size cap, a total and
// a connect time limit, redirects only to HTTPS or none at all, and the
// connections to a host kept and reused across requests, so a service can
// neither fill memory, nor hold a caller for ever, nor send it to plain HTTP.

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "error/app_error.hpp"

namespace quaverlin::http_fetch {

struct FetchOptions {
  std::vector<std::pair<std::string, std::string>> headers;
  std::size_t max_bytes = 8 * 1024 * 1024;
  // A longer body keeps its last `max_bytes` bytes (the response says it was
  // `cut`) instead of failing the read: for a text whose end is what is
  // wanted, such as a job's log. No more than `max_bytes` is ever held.
  bool keep_tail = false;
  std::chrono::milliseconds timeout{60'000};
  // Off where the address was screened before the request (a redirect
  // would take it past the screening).
  bool follow_redirects = true;
  // Set from another thread to end the transfer ("request cancelled").
  const std::atomic<bool>* cancelled = nullptr;
  // The longest wait for the connection; none leaves curl's own.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ask for and decode gzip/deflate bodies; `max_bytes` caps the decoded size.
  bool accept_compressed = false;
  // Signs the request with AWS Signature Version 4, curl's own signing:
  // `provider` is "aws:amz:<region>:<service>". The payload's hash travels in
  // the caller's "x-amz-content-sha256" header, which curl signs as given.
  struct AwsSignature {
    std::string provider;
    std::string access_key;
    std::string secret_key;
  };
  std::optional<AwsSignature> aws_sigv4;
  // Where names are connected to, as curl's resolve entries
  // "HOST:PORT:ADDRESS[,ADDRESS]": a caller that screened a name's
  // addresses pins the request to them. The pins hold for this request
  // alone: it opens connections of its own, and later requests resolve the
  // name afresh.
  std::vector<std::string> resolve;
  // Sends the path exactly as given, "." and ".." segments included, where
  // they are names (object keys) rather than steps through folders.
  bool path_as_is = false;
  // Only the caller's headers go out, none of curl's own ("Accept: */*",
  // "Expect: 100-continue"): a service that checks each request against its
  // description sees what the caller wrote.
  bool only_given_headers = false;
  // For a request that carries credentials: refused before anything is sent
  // unless the address passes is_credential_safe_url ("URL scheme is not
  // allowed: <url>").
  bool credentials = false;
};

struct FetchResponse {
  long status = 0;
  std::string body;
  // The last response's header lines, as received (name, value).
  std::vector<std::pair<std::string, std::string>> headers;
  // Where a redirect that was not followed points (absolute), else empty.
  std::string redirect_url;
  // Whether `body` is only the end of a longer one (`keep_tail`); its first
  // bytes may then start in the middle of a line or a character.
  bool cut = false;
  [[nodiscard]] bool ok() const { return status >= 200 && status <= 299; }
  // "404 Not Found"; "599 <unknown status code>".
  [[nodiscard]] std::string status_text() const;
  // The value of the first header named `name` (any letter case), or nothing.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// The response whatever its status; an error (with curl's text) only when no
// response came, or the body passed `max_bytes` ("response larger than N
// bytes") without `keep_tail`.
Result<FetchResponse> http_get(const std::string& url, const FetchOptions& options = {});

// Any method, with an optional body; the same limits as `http_get`. A method
// or a header that cannot be sent as it stands (a line break, a space in the
// method, a colon in a header name) is refused before anything is sent
// ("invalid HTTP method: <m>", "invalid header value for <name>"), as a
// request while the thread's cancellation (below) is set ("request cancelled").
struct FetchRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  // A body handed out piece by piece instead of `body`, so that a large file
  // is never held in memory: `size` bytes in all; `read` fills at most the
  // room it is given and returns the count, or nothing to end the transfer
  // ("request body could not be read").
  struct StreamedBody {
    std::uint64_t size = 0;
    std::function<std::optional<std::size_t>(char* buffer, std::size_t room)> read;
  };
  std::optional<StreamedBody> streamed_body;
  // A multipart form of one file part instead of a body (POST), its content
  // handed out piece by piece like `streamed_body`.
  struct FormFile {
    std::string field;
    std::string file_name;
    std::string content_type;
    StreamedBody content;
  };
  std::optional<FormFile> form_file;
};
Result<FetchResponse> http_request(const FetchRequest& request, const FetchOptions& options = {});

// The same with another method ("POST", "PUT", ...) and an optional body,
// sent as it is (the caller names its content type in the headers).
Result<FetchResponse> http_send(std::string_view method, const std::string& url,
                                const std::optional<std::string>& body, const FetchOptions& options = {});

// What every outside request trusts and goes through, set on a curl handle
// of the caller's own: the certificate authorities (the bundle SSL_CERT_FILE
// names and the folder SSL_CERT_DIR names, the ones the git library trusts
// too, or a test's own) and the proxy chosen for `url` (none for this
// machine). `http_request` sets them so; a transfer it cannot carry (the
// updater's package download, which may run for longer than any total time
// limit and is held to a stall limit instead) sets them with this.
void use_outside_trust_and_proxy(CURL* handle, std::string_view url);

// Whether `url` may be fetched by the registry clients: "https://" — or, for
// tests that start their registry on loopback, "http://127.0.0.1" once
// allow_loopback_http_for_testing(true) was called.
[[nodiscard]] bool is_https_url(std::string_view url);
// The origin an environment variable names for an outside service (its
// trailing "/" removed) when it is an https:// address, else `fallback`.
[[nodiscard]] std::string configured_https_origin(const char* variable, std::string_view fallback);
void allow_loopback_http_for_testing(bool allowed);

// While one lives, the requests this thread sends end early ("request
// cancelled") once `cancelled` is set: background work that must not
// outlive a shutdown marks its threads so.
class CancelRequestsScope {
 public:
  explicit CancelRequestsScope(const std::atomic<bool>* cancelled);
  ~CancelRequestsScope();
  CancelRequestsScope(const CancelRequestsScope&) = delete;
  CancelRequestsScope& operator=(const CancelRequestsScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// Tests serve HTTPS on loopback under a CA of their own: with a PEM file
// set, it is the only trust anchor of every request. Empty restores the
// system's anchors.
void trust_ca_file_for_testing(std::string pem_file);
// The same, and each `resolve` entry "host:port:127.0.0.1" sends that name
// to loopback (only 127.0.0.1 is accepted), for stand-ins that answer under
// the names of real hosts. Empty values restore the system's trust store and
// name resolution. False for a refused entry.
bool trust_test_hosts(std::string ca_file, std::vector<std::string> resolve);

// GitHub's raw-content origin: QUAVERLIN_GITHUB_RAW_URL when set (without a
// trailing "/"), else "https://raw.githubusercontent.com".
[[nodiscard]] std::string github_raw_origin();

}  // namespace quaverlin::http_fetch

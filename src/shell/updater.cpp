/*
 * Finds a newer version through a signed JSON description and installs the package it names.
 * check_for_update fills in the endpoint, fetches the description and its ".sig", verifies the raw
 * bytes and only then parses them. The UpdateInfo it returns is what download_and_install needs:
 * that fetches the package, verifies it with the same key and passes the programs to
 * install_update_programs. Both use fetch for its address rules and size limits. Nothing is kept
 * between calls, so the caller carries the UpdateInfo from one to the other.
 */
#include "shell/updater.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <compare>
#include <memory>
#include <vector>

#include "app/version.hpp"
#include "http_fetch/http_fetch.hpp"
#include "json/parse.hpp"
#include "platform/program_path.hpp"
#include "shell/minisign.hpp"
#include "shell/update_package.hpp"
#include "shell/updater_build_config.hpp"

namespace quaverlin::shell {
namespace {

// Collects one response. curl reports a transfer stopped by on_body as a mere write error, so
// too_large keeps the real reason for fetch.
struct Download {
  std::string body;
  std::size_t limit = 0;
  bool too_large = false;
};

// curl calls this for each piece of the body, and a return value other than the piece's size ends
// the transfer. The limit is tested before appending, so the body never grows past it: with a
// limit of 65536 and 60000 bytes held, a piece of 5536 is taken and one of 5537 stops the
// download.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& download = *static_cast<Download*>(user);
  const std::size_t bytes = size * count;
  if (download.body.size() + bytes > download.limit) {
    download.too_large = true;
    return 0;
  }
  download.body.append(data, bytes);
  return bytes;
}

// Each prefix includes the character after the host, so a longer name that merely begins with
// "localhost" does not match. An address with neither port nor path does not match either.
bool is_loopback_http(std::string_view url) {
  for (std::string_view prefix : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                                  "http://[::1]:", "http://[::1]/"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

// Only HTTPS leaves the machine; plain HTTP is for a server on this machine.
// The connection trusts the authorities and takes the proxy every outside
// request does; it is a handle of the updater's own for its limits: no total
// time limit, since a package may take long to come, but an end to a
// transfer that stalls.
Result<std::string> fetch(const std::string& url, std::size_t limit, const char* accept) {
  if (!url.starts_with("https://") && !is_loopback_http(url)) {
    return std::unexpected(AppError::invalid_operation("Refusing to fetch an update over an insecure address: " + url));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(AppError::internal("Failed to start an HTTP request"));
  Download download;
  download.limit = limit;
  // curl keeps only the pointer to this list, so it has to live until the transfer is over; it is
  // freed right after curl_easy_perform, before any of the returns below.
  curl_slist* headers = curl_slist_append(nullptr, accept);
  const std::string agent = "quaverlin-updater/" + std::string(app::kAppVersion);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  http_fetch::use_outside_trust_and_proxy(curl.get(), url);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &download);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, url.starts_with("https://") ? "https" : "http,https");
  // The test at the top sees only the first address. This covers the redirects: even a loopback
  // HTTP server can redirect only to HTTPS.
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  // Together with the next option this gives up once the speed stays below 1 byte per second for
  // 60 seconds.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  // Keeps curl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(curl.get());
  curl_slist_free_all(headers);
  // Tested before the curl code, because exceeding the limit also makes curl_easy_perform fail,
  // with a less telling message.
  if (download.too_large) return std::unexpected(AppError::invalid_operation("The update download is larger than allowed"));
  if (code != CURLE_OK) return std::unexpected(AppError::io(std::string("Update request failed: ") + curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // curl counts an HTTP error page as a successful transfer, so without this test its text would
  // be returned as the download.
  if (status < 200 || status >= 300) {
    return std::unexpected(AppError::io("Download request failed with status: " + std::to_string(status)));
  }
  return std::move(download.body);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would match at every position and the loop would
// not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The numbers are major, minor and patch, and compare in that order; an empty `pre` marks a
// release.
struct Version {
  std::array<std::uint64_t, 3> numbers{};
  std::string pre;
};

// Takes exactly three numbers, with an optional leading "v": "v2.4.0-rc.1+b7" gives 2, 4, 0 and
// "rc.1", while "2.4" gives nothing.
std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata goes first, since it may contain a dash: "2.4.0+build-7" would otherwise be
  // read as a pre-release tagged "7".
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  Version version;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), version.numbers[i]);
    // from_chars stops quietly at the first character that is no digit, so the end must be checked
    // too: "4x" is refused here. A number too large for 64 bits comes back as an error.
    if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    if (i < 2 && dot == std::string_view::npos) return std::nullopt;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

bool is_numeric(std::string_view identifier) {
  return !identifier.empty() && identifier.find_first_not_of("0123456789") == std::string_view::npos;
}

// Two numeric identifiers of any length: the longer number (leading zeros
// aside) is the larger, and of equal lengths the text orders them.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
  // For a text of zeros alone the search returns npos, which min turns into the whole length;
  // "000" and "0" both become empty and compare equal. Working on the digits avoids overflow:
  // "010" becomes "10", longer than "9" and so larger.
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

// Pre-release tags compare by their dot-separated identifiers in turn:
// numeric ones as numbers, below the others, which compare as ASCII text;
// of two lists that agree as far as the shorter goes, the shorter is lower.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const auto a_dot = a.find('.');
    const auto b_dot = b.find('.');
    const std::string_view x = a.substr(0, a_dot);
    const std::string_view y = b.substr(0, b_dot);
    std::strong_ordering order = std::strong_ordering::equal;
    if (is_numeric(x) && is_numeric(y)) {
      order = compare_numbers(x, y);
    } else if (is_numeric(x) != is_numeric(y)) {
      order = is_numeric(x) ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x.compare(y) <=> 0;
    }
    if (order != std::strong_ordering::equal) return order;
    // The last identifier needs its own case: npos + 1 wraps round to 0, so substr would return
    // the same text again and the loop would not end.
    a = a_dot == std::string_view::npos ? std::string_view() : a.substr(a_dot + 1);
    b = b_dot == std::string_view::npos ? std::string_view() : b.substr(b_dot + 1);
  }
  // At least one side is used up here. "rc" against "rc.1" leaves 0 against 1 characters, so "rc"
  // is lower.
  return a.size() <=> b.size();
}

// A missing member and one that is not a string give the same result, so a JSON null counts as
// absent.
std::optional<std::string> optional_string(const json::Value& object, std::string_view key) {
  const json::Value* value = object.find(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

// When the program's path is unknown, install_path stays empty: checking still works, and
// download_and_install refuses.
UpdaterConfig program_updater_config() {
  UpdaterConfig config;
  config.endpoint = std::string(kUpdaterEndpoint);
  config.public_key = std::string(kUpdaterPublicKey);
  config.current_version = std::string(app::kAppVersion);
  config.install_path = platform::program_path().value_or(std::filesystem::path());
  return config;
}

// If either version cannot be parsed the answer is false, as it is for equal versions.
bool is_newer_version(std::string_view version, std::string_view current) {
  auto a = parse_version(version);
  auto b = parse_version(current);
  if (!a || !b) return false;
  if (a->numbers != b->numbers) return a->numbers > b->numbers;
  // Exactly one of the two is a pre-release here, and the release is the newer: "2.4.0" is above
  // "2.4.0-rc.1".
  if (a->pre.empty() != b->pre.empty()) return a->pre.empty();
  return compare_pre_release(a->pre, b->pre) == std::strong_ordering::greater;
}

// Three outcomes: an error, an empty optional when nothing newer is offered, or the update. The
// key is parsed before any request, so a bad key fails without using the network.
Result<std::optional<UpdateInfo>> check_for_update(const UpdaterConfig& config) {
  if (config.public_key.empty()) {
    return std::unexpected(AppError::config("The updater has no public key: this build cannot verify updates"));
  }
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  std::string url = replace_all(config.endpoint, "{{target}}", config.target);
  url = replace_all(url, "{{arch}}", config.arch);
  url = replace_all(url, "{{current_version}}", config.current_version);

  auto description = fetch(url, kMaxDescriptionBytes, "Accept: application/json");
  if (!description) return std::unexpected(description.error());
  auto signature = fetch(url + ".sig", 64 * 1024, "Accept: text/plain");
  if (!signature) return std::unexpected(AppError::invalid_operation("The update description is not signed: " + signature.error().text()));
  while (!signature->empty() && (signature->back() == '\n' || signature->back() == '\r')) signature->pop_back();
  if (auto verified = verify_minisign(*key, *description, *signature); !verified) {
    return std::unexpected(AppError::invalid_operation("The update description's signature does not verify: " + verified.error().text()));
  }

  auto parsed = json::parse(*description);
  if (!parsed || !parsed->is_object()) return std::unexpected(AppError::serialization("The update description is not a JSON object"));
  auto version = optional_string(*parsed, "version");
  // is_newer_version would answer false for an unreadable version, which would pass for being up
  // to date; this makes it an error.
  if (!version || !parse_version(*version)) return std::unexpected(AppError::serialization("The update description has no valid version"));
  if (!is_newer_version(*version, config.current_version)) return std::optional<UpdateInfo>();
  // The whole set of programs where the description offers it, under a
  // name of its own: a build from before the set reads the plain entry and
  // would install a zip as its program.
  const std::string platform_name = config.target + "-" + config.arch;
  const json::Value* platforms = parsed->find("platforms");
  const json::Value* platform = platforms != nullptr ? platforms->find(platform_name + "-programs") : nullptr;
  // Must be recorded before the fallback below, after which `platform` may point to the plain
  // entry instead.
  const bool whole_set = platform != nullptr;
  if (platform == nullptr && platforms != nullptr) platform = platforms->find(platform_name);
  if (platform == nullptr) {
    return std::unexpected(AppError::not_found("The update has no package for " + platform_name));
  }
  UpdateInfo update;
  update.whole_set = whole_set;
  update.version = *version;
  update.notes = optional_string(*parsed, "notes");
  update.pub_date = optional_string(*parsed, "pub_date");
  // A missing address or signature becomes an empty string here and is refused just below.
  update.url = optional_string(*platform, "url").value_or("");
  update.signature = optional_string(*platform, "signature").value_or("");
  if (update.url.empty()) return std::unexpected(AppError::serialization("The update's package has no address"));
  if (update.signature.empty()) return std::unexpected(AppError::invalid_operation("The update's package is not signed"));
  return std::optional<UpdateInfo>(std::move(update));
}

Result<void> download_and_install(const UpdaterConfig& config, const UpdateInfo& update) {
  auto key = parse_minisign_public_key(config.public_key);
  if (!key) return std::unexpected(key.error());
  // Tested before the download, so that a package of up to 512 MiB is not fetched with nowhere to
  // put it.
  if (config.install_path.empty()) return std::unexpected(AppError::internal("The program's own file is unknown"));
  auto package = fetch(update.url, kMaxPackageBytes, "Accept: application/octet-stream");
  if (!package) return std::unexpected(package.error());
  if (auto verified = verify_minisign(*key, *package, update.signature); !verified) {
    return std::unexpected(AppError::invalid_operation("The update's signature does not verify: " + verified.error().text()));
  }
  // The plain entry's bytes are the program itself, not a zip, so they are wrapped as a list of
  // one under the main program's name.
  if (!update.whole_set) {
    return install_update_programs(config.install_path, {PackagedProgram{std::string(kMainProgramEntry), std::move(*package)}});
  }
  auto programs = read_update_programs(*package, kMaxPackageBytes);
  if (!programs) return std::unexpected(programs.error());
  return install_update_programs(config.install_path, *programs);
}

}  // namespace quaverlin::shell

/*
 * Turns the library error of a failed clone into the message the user reads. The error is first
 * sorted into a `CloneFailure` by its code, its class and phrases in its text; the message is then
 * chosen from that kind, the clone URL and what the caller knows of the connected accounts. No
 * state is kept between calls. The URL and the library's text pass through the redaction helpers
 * before they enter a message, so user information in a URL is not shown.
 */
#include "projects/clone_errors.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <git2.h>

#include "environment/credentials.hpp"
#include "projects/clone_url.hpp"
#include "projects/url_redaction.hpp"

namespace quaverlin::projects {

namespace {

// Goes through unsigned char because `std::tolower` is undefined for negative values, which bytes
// of non-ASCII text can be where char is signed.
std::string lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Matching is case-sensitive, so needles are written in lower case and the text comes from
// `lowered`. N must equal the number of phrases listed: a larger N leaves empty views at the end,
// and an empty needle is found in every text.
template <std::size_t N>
bool holds_any(const std::string& text, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

// An absent forge type equals none of the names and gets the general hint at the end.
// `bitbucket_oauth` matters for "bitbucket" alone.
std::string access_hint(const std::optional<std::string>& forge_type, bool bitbucket_oauth) {
  if (forge_type == "bitbucket") {
    return bitbucket_oauth ? "Reconnect Bitbucket and ensure the OAuth app has repository access."
                           : "Ensure your Bitbucket API token has the \"Repositories: Read\" permission and that your "
                             "username is correct.";
  }
  if (forge_type == "github") {
    return "For fine-grained GitHub tokens, enable the \"Contents: Read/Write\" and \"Workflows: Read/Write\" "
           "permissions. For classic tokens, enable the \"repo\" and \"workflow\" scopes.";
  }
  if (forge_type == "gitlab") return "Ensure your GitLab token has the \"read_repository\" scope.";
  return "Check that your token has permission to read repository contents.";
}

// The host the URL names, or the URL itself when it names none.
std::string host_of(std::string_view clone_url) {
  if (auto parts = parse_clone_url(clone_url); parts && !parts->host.empty()) return parts->host;
  return url_without_userinfo(std::string(clone_url));
}

}  // namespace

// The first matching test wins, so their order is part of the result. The phrase tests for a
// missing repository and a bad URL come before the test of the error class: an error of class
// GIT_ERROR_NET whose text holds "status code: 404" is a missing repository, not an unreachable
// host.
CloneFailure classify_clone_failure(const AppError& library_error) {
  const std::string text = lowered(library_error.text());
  const int klass = library_error.git2_class();
  const int code = library_error.git2_code();
  if (code == GIT_EAUTH || code == GIT_ECERTIFICATE ||
      holds_any(text, std::array<std::string_view, 6>{"status code: 401", "status code: 403", "authentication",
                                                      "credentials", "permission denied", "access denied"})) {
    // A certificate error is settled here, before the phrase tests below could claim it: with "not
    // found" in its text it still counts as unreachable.
    return code == GIT_ECERTIFICATE ? CloneFailure::unreachable : CloneFailure::access_denied;
  }
  if (holds_any(text, std::array<std::string_view, 6>{"status code: 404", "repository not found", "not found",
                                                      "does not appear to be a git repository",
                                                      "could not find repository", "failed to resolve path"})) {
    return CloneFailure::missing_repository;
  }
  if (holds_any(text, std::array<std::string_view, 3>{"unsupported url protocol", "malformed url", "invalid url"})) {
    return CloneFailure::unsupported_url;
  }
  // "failed to resolve address" belongs here, while "failed to resolve path" was already taken
  // above as a missing repository.
  if (klass == GIT_ERROR_NET || klass == GIT_ERROR_SSL || klass == GIT_ERROR_SSH ||
      holds_any(text, std::array<std::string_view, 5>{"failed to resolve address", "failed to connect",
                                                      "connection refused", "timed out", "could not resolve"})) {
    return CloneFailure::unreachable;
  }
  return CloneFailure::other;
}

AppError clone_failure_error(const AppError& library_error, std::string_view clone_url,
                             const CloneAccountKind& account) {
  const std::string url = url_without_userinfo(std::string(clone_url));
  CloneFailure failure = classify_clone_failure(library_error);
  // The library takes a folder that does not exist for an address of an
  // unknown kind: on this machine that is a missing repository.
  const auto parts = parse_clone_url(clone_url);
  // A URL that does not parse stays unsupported; one that parses with an empty host is a folder
  // here.
  if (failure == CloneFailure::unsupported_url && parts && parts->host.empty()) failure = CloneFailure::missing_repository;
  switch (failure) {
    case CloneFailure::access_denied:
      if (account.connected) {
        return AppError::user_message("Clone failed: access denied. " +
                                      access_hint(account.forge_type, account.bitbucket_oauth));
      }
      // `clone_repository` passes a count of 0 when the request has an account id, even if that
      // account's row was not found, so such a clone gets the message below.
      if (account.accounts_for_host > 1) {
        return AppError::user_message("Clone failed: " + host_of(clone_url) +
                                      " asks to sign in for this repository, and " +
                                      std::to_string(account.accounts_for_host) +
                                      " accounts are connected for it. Pick the account that can read the "
                                      "repository, then clone again.");
      }
      return AppError::user_message("Clone failed: " + host_of(clone_url) +
                                    " asks to sign in for this repository, and no account is connected for it. "
                                    "Connect an account whose token can read the repository, then clone again.");
    case CloneFailure::missing_repository:
      return AppError::user_message("Clone failed: there is no repository at " + url +
                                    ". Check the owner and the repository name; a private repository also looks "
                                    "missing to an account that may not read it.");
    case CloneFailure::unreachable:
      return AppError::user_message("Clone failed: " + host_of(clone_url) +
                                    " could not be reached. Check the address and the network connection, then "
                                    "clone again.");
    case CloneFailure::unsupported_url:
      return AppError::user_message("Clone failed: " + url +
                                    " is not an address git can clone. Use https://host/owner/repo, "
                                    "git@host:owner/repo, file:///folder/owner/repo or a folder path.");
    // Leaves the switch for the git error below, which keeps the library's own words.
    case CloneFailure::other: break;
  }
  // The library's text may quote the URL with its user information.
  return AppError::git("Failed to clone repository: " + environment::redact_url_credentials(library_error.text()));
}

// `clone_repository` answers with this when something exists at the target but does not open as a
// repository; nothing there has been changed by then.
AppError clone_folder_taken_error(std::string_view folder) {
  return AppError::user_message("Clone failed: the folder " + std::string(folder) +
                                " already exists and holds no git repository. Move it away or delete it, then "
                                "clone again.");
}

}  // namespace quaverlin::projects

/*
 * Answers libgit2's requests for credentials and decides which remote an account's token may be
 * sent to. A request goes through answer_credentials_request, which tries the stored account
 * first, then the SSH agent, then git's credential helpers, as far as the allowed types permit.
 * The token check rests on parse_remote_endpoint, which reduces a URL to scheme, lowercase host
 * and port. The caller's CredentialRequestState carries the `attempted` flag from one request to
 * the next, so an operation gets one real try.
 */
#include "environment/credentials.hpp"

#include <cctype>

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "environment/git_cli.hpp"
#include "environment/git_no_prompt.hpp"
#include "logging/logger.hpp"
#include "text/ascii_case.hpp"

namespace quaverlin::environment {
namespace {

// Must stay lowercase, since it is compared with hosts that parsing has lowercased.
constexpr std::string_view kBitbucketCloudHost = "bitbucket.org";
// A credential helper may wait for the user (a keyring unlock dialog).
constexpr std::chrono::minutes kHelperTimeout{2};

// The whole text must be a number that fits 16 bits: "8080" passes, while "80a", "65536" and an
// empty text give nullopt.
std::optional<std::uint16_t> parse_port(std::string_view digits) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return port;
}

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<RemoteEndpoint> parse_authority(std::string scheme, std::string_view authority) {
  // Cuts at the last '@', so user information that itself holds an '@' is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  RemoteEndpoint endpoint{std::move(scheme), {}, std::nullopt};
  std::string_view port_text;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets are dropped: "[::1]:8080" has its ']' at 4, which gives the host "::1" and
    // leaves ":8080" for the port. is_loopback expects this bare form.
    endpoint.host = text::ascii_lowercase(authority.substr(1, close - 1));
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
  } else {
    auto colon = authority.find(':');
    endpoint.host = text::ascii_lowercase(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  // "host:" with nothing after the colon counts as having no port, while a port that can't be
  // parsed rejects the whole endpoint.
  if (!port_text.empty()) {
    endpoint.port = parse_port(port_text);
    if (!endpoint.port) return std::nullopt;
  }
  return endpoint;
}

// 0 stands for a scheme without a known default.
std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  if (scheme == "ssh") return 22;
  return 0;
}

bool is_loopback(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr v4{};
  std::string text(host);
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// The message becomes libgit2's last error, and GIT_EAUTH makes the running operation fail as an
// authentication error.
int refuse(const char* message) {
  git_error_set_str(GIT_ERROR_CALLBACK, message);
  return GIT_EAUTH;
}

// The lookup is given the host alone, so its answer must still pass token_may_go_to, which also
// weighs scheme and port. Local paths have an empty host and never reach the lookup.
std::optional<GitCredentials> offered_account(const CredentialRequestState& state, std::string_view url) {
  if (!state.tokens || !*state.tokens) return std::nullopt;
  auto endpoint = parse_remote_endpoint(url);
  if (!endpoint || endpoint->host.empty()) return std::nullopt;
  auto account = (*state.tokens)(endpoint->host);
  if (!account || account->token.empty() || !token_may_go_to(*account, *endpoint)) return std::nullopt;
  return account;
}

struct HelperAnswer {
  std::string username;
  std::string password;
};

// The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would end
// before it.
bool safe_for_helper(std::string_view value) { return value.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// Asks the credential helpers of the user's git configuration, the way git
// itself does, without ever prompting.
std::optional<HelperAnswer> ask_credential_helpers(std::string_view url, std::string_view username) {
  // A line break would let a remote URL add attributes of its own.
  if (!safe_for_helper(url) || !safe_for_helper(username)) return std::nullopt;
  // The request is a list of key=value lines closed by an empty line. Without a username line, the
  // helper is free to choose the account.
  std::string request = "url=" + std::string(url) + "\n";
  if (!username.empty()) request += "username=" + std::string(username) + "\n";
  request += "\n";
  // Started outside any repository so that only the user's own (global and
  // system) configuration names the helpers.
  auto output = run_git({.cwd = std::filesystem::path("/"),
                         .args = {"credential", "fill"},
                         .env = no_prompt_git_env(),
                         .stdin_text = std::move(request),
                         .timeout = kHelperTimeout});
  if (!output || !output->success()) return std::nullopt;
  HelperAnswer answer;
  bool have_user = false, have_password = false;
  std::string_view rest = output->stdout_text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a line break uses up the rest, which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.starts_with("username=")) {
      // Both "username=" and "password=" are 9 characters long. Lines with other keys are skipped,
      // and a repeated key keeps its last value.
      answer.username = line.substr(9);
      have_user = true;
    } else if (line.starts_with("password=")) {
      answer.password = line.substr(9);
      have_password = true;
    }
  }
  // Flags rather than a test for empty text, so an empty user name that a helper did send still
  // counts as an answer.
  if (!have_user || !have_password) return std::nullopt;
  return answer;
}

}  // namespace

std::string redact_url_credentials(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t sep = text.find("://"); sep != std::string_view::npos; sep = text.find("://", sep + 3)) {
    std::size_t start = sep + 3;
    // The authority ends at the path, query, fragment or any space or quote.
    std::size_t end = text.find_first_of("/?#\t\n\r \"'<>", start);
    if (end == std::string_view::npos) end = text.size();
    std::size_t at = text.substr(start, end - start).rfind('@');
    // `done` stays where it is, so this stretch is copied unchanged by a later append.
    if (at == std::string_view::npos) continue;
    out.append(text.substr(done, start - done));
    out += "***";
    // Copying resumes at the '@' itself, which therefore stays in the output.
    done = start + at;
  }
  out.append(text.substr(done));
  return out;
}

// Without an account the returned function is empty, which offered_account tests before calling
// it. Otherwise it owns the account and returns it for that account's host only, whatever the
// port.
ForgeTokenLookup account_token(std::optional<GitCredentials> account) {
  if (!account) return {};
  return [account = std::move(*account)](std::string_view host) -> std::optional<GitCredentials> {
    auto own = parse_remote_endpoint("https://" + account.host);
    if (!own || own->host != text::ascii_lowercase(host)) return std::nullopt;
    return account;
  };
}

std::optional<RemoteEndpoint> parse_remote_endpoint(std::string_view url) {
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string scheme = text::ascii_lowercase(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    return parse_authority(std::move(scheme), rest.substr(0, rest.find_first_of("/?#")));
  }
  // scp-like "user@host:path": a colon before any slash.
  auto colon = url.find(':');
  auto slash = url.find('/');
  // "git@host:team/x.git" has its colon at 8 and its first slash at 13, so it is an SSH remote;
  // "./a:b" has the slash first and is a local path.
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view authority = url.substr(0, colon);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // No port is set, because in this form the text after the colon is a path.
    return RemoteEndpoint{"ssh", text::ascii_lowercase(authority), std::nullopt};
  }
  return RemoteEndpoint{"file", {}, std::nullopt};
}

bool token_may_go_to(const GitCredentials& account, const RemoteEndpoint& endpoint) {
  if (account.host.empty()) return false;
  auto own = parse_remote_endpoint("https://" + account.host);
  if (!own || own->host.empty() || own->host != endpoint.host) return false;
  if (own->port && *own->port != endpoint.port.value_or(default_port(endpoint.scheme))) return false;
  if (endpoint.scheme == "https") return true;
  // Over plain http the token goes only to this machine; every other scheme is refused.
  return endpoint.scheme == "http" && is_loopback(endpoint.host);
}

int answer_credentials_request(CredentialRequestState& state, git_credential** out, const char* url,
                               const char* username_from_url, unsigned int allowed_types) {
  std::string_view url_text = git_text(url);
  std::string_view url_user = git_text(username_from_url);
  // For an SSH remote without a user in its URL the library first asks for
  // the user name alone, before it offers any method. Answering it tries no
  // secret, so it leaves the operation its one real attempt.
  if (allowed_types == GIT_CREDENTIAL_USERNAME) {
    return git_credential_username_new(out, url_user.empty() ? "git" : std::string(url_user).c_str());
  }
  // libgit2 asks again when a server rejects what it was given. Refusing the second time ends what
  // would otherwise be a loop over the same secret.
  if (state.attempted) return refuse("authentication failed");
  state.attempted = true;

  if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    // Without a matching account, control falls through to the methods below.
    if (auto account = offered_account(state, url_text)) {
      auto endpoint = parse_remote_endpoint(url_text);
      std::string user;
      bool user_from_url = false;
      if (endpoint && endpoint->host == kBitbucketCloudHost) {
        // Here the user name tells the server which kind of token follows, so a user in the URL is
        // ignored.
        user = account->bitbucket_oauth ? "x-token-auth" : "x-bitbucket-api-token-auth";
      } else {
        user_from_url = !url_user.empty();
        user = user_from_url ? std::string(url_user) : "x-access-token";
      }
      // A user name taken from the URL may itself be a token: never shown.
      logging::logger(kGitLogTarget)
          ->debug("git credentials: url={}, user={}, token_len={}", redact_url_credentials(url_text),
                  user_from_url ? std::string("<from the URL>") : "'" + user + "'", account->token.size());
      return git_credential_userpass_plaintext_new(out, user.c_str(), account->token.c_str());
    }
  }
  // Returns whatever the agent call gives, so when a request allows both SSH keys and passwords,
  // the helpers below are not asked.
  if (allowed_types & GIT_CREDENTIAL_SSH_KEY) {
    std::string user = url_user.empty() ? "git" : std::string(url_user);
    return git_credential_ssh_key_from_agent(out, user.c_str());
  }
  // Comes after the other secrets because it starts a git process that may wait up to
  // kHelperTimeout for the user.
  if (allowed_types & GIT_CREDENTIAL_USERPASS_PLAINTEXT) {
    if (auto answer = ask_credential_helpers(url_text, url_user)) {
      return git_credential_userpass_plaintext_new(out, answer->username.c_str(), answer->password.c_str());
    }
  }
  if (allowed_types & GIT_CREDENTIAL_DEFAULT) return git_credential_default_new(out);
  return refuse("No supported credential type");
}

}  // namespace quaverlin::environment

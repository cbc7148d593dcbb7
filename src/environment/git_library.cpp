#include "environment/git_library.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "environment/remote_deadline.hpp"
#include "logging/logger.hpp"

namespace quaverlin::environment {
namespace {

constexpr std::string_view kDebianCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kDebianCaDir = "/etc/ssl/certs";

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

// libgit2 as Debian builds it talks TLS through mbedTLS, which knows no
// system store of its own: without these locations every HTTPS remote fails
// certificate verification.
void point_tls_at_system_roots() {
  const char* file = non_empty_env("SSL_CERT_FILE");
  const char* dir = non_empty_env("SSL_CERT_DIR");
  std::string bundle;
  if (!file && !dir) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(kDebianCaBundle, ec)) {
      bundle = kDebianCaBundle;
      file = bundle.c_str();
    } else {
      dir = kDebianCaDir.data();
    }
  }
  if (git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, file, dir) < 0) {
    logging::logger(kGitLogTarget)
        ->warn("Failed to set TLS certificate locations: {}", git2_error_text(-1));
  }
}

}  // namespace

void ensure_git_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    point_tls_at_system_roots();
    // Sockets that keep the deadline of the thread's remote operation.
    install_deadline_sockets();
    // Keeps the leak-free glob iterator linked into every program that uses git.
    static_cast<void>(config_glob_iterator_installed());
  });
}

AppError git2_error(int rc) {
  restore_remote_cut_error();
  const git_error* e = git_error_last();
  std::string message = e && e->message ? e->message : fmt::format("unknown error ({})", rc);
  int klass = e ? e->klass : GIT_ERROR_NONE;
  git_error_clear();
  return AppError::git2(std::move(message), klass, rc);
}

std::string git2_error_text(int rc) { return git2_error(rc).library_text(); }

AppError git_step_error(std::string_view step, int rc) {
  return AppError::git(fmt::format("{}: {}", step, git2_error_text(rc)));
}

std::string gitlink_text(const git_oid& oid) { return "Subproject commit " + oid_hex(oid) + "\n"; }

std::string oid_hex(const git_oid& oid) {
  char buf[GIT_OID_HEXSZ + 1];
  git_oid_tostr(buf, sizeof buf, &oid);
  return std::string(buf, GIT_OID_HEXSZ);
}

std::string short_oid_hex(const git_oid& oid) { return oid_hex(oid).substr(0, 7); }

}  // namespace quaverlin::environment

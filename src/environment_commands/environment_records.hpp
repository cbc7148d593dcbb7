/*
 * Maps each record to its text keys, one describe overload per type, pairing a key with a pointer
 * to the member it fills. Each overload stands in the namespace of its type, where
 * argument-dependent lookup through the tag finds it; moved elsewhere, it could be missed. Keys
 * are plain strings, so renaming a member leaves its key as it was, and a member not listed here
 * stays out of the record.
 */
#pragma once
// How the records of environments, managed-command logs and local domains
// read and write through the record codec, for the command rows and events.

#include "db/environments.hpp"
#include "domains/domain_system.hpp"
#include "environments/log_line.hpp"
#include "records/record.hpp"

namespace quaverlin::db {

// `project_id` is given only here and `status` only in the update: a caller can neither choose a
// status at creation nor move an environment to another project.
constexpr auto describe(records::tag<CreateEnvironment>) {
  using R = CreateEnvironment;
  return records::record<R>("CreateEnvironment", records::field("project_id", &R::project_id),
                            records::field("name", &R::name), records::field("worktree_path", &R::worktree_path),
                            records::field("worktree_branch", &R::worktree_branch),
                            records::field("docker_container_id", &R::docker_container_id),
                            records::field("env_vars", &R::env_vars));
}

constexpr auto describe(records::tag<UpdateEnvironment>) {
  using R = UpdateEnvironment;
  return records::record<R>("UpdateEnvironment", records::field("name", &R::name),
                            records::field("worktree_path", &R::worktree_path),
                            records::field("worktree_branch", &R::worktree_branch),
                            records::field("docker_container_id", &R::docker_container_id),
                            records::field("env_vars", &R::env_vars), records::field("status", &R::status));
}

}  // namespace quaverlin::db

namespace quaverlin::environments {

// `stream` also carries the program's own notices: the restart notice after local domains move to
// a new address is written with "exit" there.
constexpr auto describe(records::tag<LogLine>) {
  using R = LogLine;
  return records::record<R>("LogLine", records::field("timestamp", &R::timestamp), records::field("stream", &R::stream),
                            records::field("command_name", &R::command_name), records::field("line", &R::line));
}

}  // namespace quaverlin::environments

namespace quaverlin::domains {

// setup_domain_system fills `manual_steps` only when the set-up handed back steps to run as root;
// without them skip_if_none leaves the key out. `sandbox_available` is no finding of the domain
// system: the caller passes it in from the sandbox probe.
constexpr auto describe(records::tag<DomainStatus>) {
  using R = DomainStatus;
  return records::record<R>(
      "DomainStatus", records::field("ca_installed", &R::ca_installed), records::field("ca_trusted", &R::ca_trusted),
      records::field("dns_configured", &R::dns_configured),
      records::field("dns_server_running", &R::dns_server_running),
      records::field("proxy_running", &R::proxy_running), records::field("port_configured", &R::port_configured),
      records::field("nss_installed", &R::nss_installed),
      records::field("firefox_profiles_missing", &R::firefox_profiles_missing).defaulted(),
      records::field("sandbox_available", &R::sandbox_available),
      records::field("manual_steps", &R::manual_steps).defaulted().skip_if_none());
}

// The same three values, under the same keys, that the add_domain_route row takes as arguments.
constexpr auto describe(records::tag<DomainRouteInfo>) {
  using R = DomainRouteInfo;
  return records::record<R>("DomainRouteInfo", records::field("subdomain", &R::subdomain),
                            records::field("target_host", &R::target_host),
                            records::field("target_port", &R::target_port));
}

constexpr auto describe(records::tag<CertificateInfo>) {
  using R = CertificateInfo;
  return records::record<R>("CertificateInfo", records::field("domains", &R::domains),
                            records::field("cert_path", &R::cert_path), records::field("key_path", &R::key_path));
}

}  // namespace quaverlin::domains

namespace quaverlin::environment_commands {

// "session:log": one line of a session's environment command.
struct SessionLogPayload {
  // The event is built with braces, session first and line second, so the order of these members
  // matters.
  std::string session_id;
  environments::LogLine log;
};

// The key is `sessionId`, unlike the snake_case keys of the other records here, and a listener
// must look for that spelling. `log` nests a whole LogLine, with the keys its own describe gives
// it.
constexpr auto describe(records::tag<SessionLogPayload>) {
  using R = SessionLogPayload;
  return records::record<R>("SessionLogPayload", records::field("sessionId", &R::session_id),
                            records::field("log", &R::log));
}

}  // namespace quaverlin::environment_commands

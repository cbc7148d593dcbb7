/*
 * Pairs each plain data struct with a constexpr describe overload that lists its members as name
 * and member pointer, which gives code built on the records library a view of the struct without
 * knowing its type beforehand. The structs hold values only: they check nothing, share no state
 * and need no order of calls. A member added to a struct also needs a field entry in its describe,
 * since the compiler does not report one left out.
 */
#pragma once
// The request records of the session creation commands, and the deleted
// session as the deleted-sessions list shows it.

#include <cstdint>
#include <optional>
#include <string>

#include "records/record.hpp"

namespace quaverlin::session_commands {

// An optional member tells "not given" from "given but empty": a model of nullopt and a model
// holding "" compare unequal. The two plain ids have no such state and are empty strings until
// set.
struct CreateSessionRequest {
  std::string agent_config_id;
  std::string environment_id;
  std::optional<std::string> working_directory;
  std::optional<std::string> system_prompt;
  std::optional<std::string> model;
  std::optional<std::string> branch_strategy;
  // Three states: absent, false and true. Testing the optional itself only asks whether a value is
  // present, so one that holds false still tests as true; read the value with * or value_or.
  std::optional<bool> sandboxed;
  friend bool operator==(const CreateSessionRequest&, const CreateSessionRequest&) = default;
};

// The unnamed tag argument carries only the type that selects this overload. Since that type
// belongs to this namespace, an unqualified describe call finds the overload by argument-dependent
// lookup, so it must stay in the same namespace as the struct.
constexpr auto describe(records::tag<CreateSessionRequest>) {
  using R = CreateSessionRequest;
  using records::field;
  // Only the pairing written here ties a name to its member: two swapped pointers of the same type
  // would still compile.
  return records::record<R>("CreateSessionRequest", field("agent_config_id", &R::agent_config_id),
                            field("environment_id", &R::environment_id),
                            field("working_directory", &R::working_directory),
                            field("system_prompt", &R::system_prompt), field("model", &R::model),
                            field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
}

struct CreateSessionForIssueRequest {
  std::string project_id;
  std::string issue_id;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;
  friend bool operator==(const CreateSessionForIssueRequest&, const CreateSessionForIssueRequest&) = default;
};

constexpr auto describe(records::tag<CreateSessionForIssueRequest>) {
  using R = CreateSessionForIssueRequest;
  using records::field;
  return records::record<R>("CreateSessionForIssueRequest", field("project_id", &R::project_id),
                            field("issue_id", &R::issue_id), field("agent_config_id", &R::agent_config_id),
                            field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
}

// The three leading strings share one type, so a positional initialiser with two of them swapped
// compiles; reordering these members would silently change what such initialisers mean.
struct CreateSessionForBranchRequest {
  std::string project_id;
  std::string branch_name;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;
  friend bool operator==(const CreateSessionForBranchRequest&, const CreateSessionForBranchRequest&) = default;
};

constexpr auto describe(records::tag<CreateSessionForBranchRequest>) {
  using R = CreateSessionForBranchRequest;
  using records::field;
  return records::record<R>("CreateSessionForBranchRequest", field("project_id", &R::project_id),
                            field("branch_name", &R::branch_name), field("agent_config_id", &R::agent_config_id),
                            field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
}

struct CreateSessionForPrRequest {
  std::string project_id;
  // Not optional, so a number never set reads as 0 and cannot be told from a given 0.
  std::int64_t pr_number = 0;
  std::string agent_config_id;
  std::optional<std::string> branch_strategy;
  std::optional<bool> sandboxed;
  friend bool operator==(const CreateSessionForPrRequest&, const CreateSessionForPrRequest&) = default;
};

constexpr auto describe(records::tag<CreateSessionForPrRequest>) {
  using R = CreateSessionForPrRequest;
  using records::field;
  return records::record<R>("CreateSessionForPrRequest", field("project_id", &R::project_id),
                            field("pr_number", &R::pr_number), field("agent_config_id", &R::agent_config_id),
                            field("branch_strategy", &R::branch_strategy), field("sandboxed", &R::sandboxed));
}

struct DeletedSessionResponse {
  std::string id;
  std::string project_id;
  std::string agent_config_id;
  std::string agent_type;
  std::optional<std::string> title;
  std::optional<std::string> branch_name;
  std::optional<std::string> pr_url;
  // Optional here, unlike in CreateSessionForPrRequest. Nothing in the type ties it to pr_url or
  // pr_state, so each needs its own check before it is read.
  std::optional<std::int64_t> pr_number;
  std::optional<std::string> pr_state;
  std::string branch_status;
  bool has_history = false;
  bool has_recording = false;
  // Times are held as text, so the defaulted equality compares characters: one instant written in
  // two formats counts as different.
  std::string deleted_at;
  std::string created_at;
  friend bool operator==(const DeletedSessionResponse&, const DeletedSessionResponse&) = default;
};

constexpr auto describe(records::tag<DeletedSessionResponse>) {
  using R = DeletedSessionResponse;
  using records::field;
  return records::record<R>(
      "DeletedSessionResponse", field("id", &R::id), field("project_id", &R::project_id),
      field("agent_config_id", &R::agent_config_id), field("agent_type", &R::agent_type), field("title", &R::title),
      field("branch_name", &R::branch_name), field("pr_url", &R::pr_url), field("pr_number", &R::pr_number),
      field("pr_state", &R::pr_state), field("branch_status", &R::branch_status),
      field("has_history", &R::has_history), field("has_recording", &R::has_recording),
      field("deleted_at", &R::deleted_at), field("created_at", &R::created_at));
}

}  // namespace quaverlin::session_commands

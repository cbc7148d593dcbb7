#include "migration/artifact_rewrite.hpp"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <system_error>

#include "files/read_file.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"
#include "migration/agent_history.hpp"
#include "migration/artifacts.hpp"
#include "migration/scratch.hpp"
#include "migration/session_refs.hpp"
#include "substrate/refs.hpp"
#include "substrate/zorv/payload_commit.hpp"
#include "substrate/zorv/state_dir.hpp"
#include "text/base64.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {
namespace {

namespace fs = std::filesystem;
namespace zorv = substrate::zorv;

std::string ensure_recording_header(const std::string& recording) {
  if (!recording.empty() && recording.front() == '{') return recording;
  json::Object header{{"version", 2},
                      {"width", 80},
                      {"height", 24},
                      {"timestamp", time::to_unix_seconds(time::now())},
                      {"title", "Quaverlin migrated recording"},
                      {"env", json::Object{{"TERM", "xterm-256color"}}}};
  return json::to_string(json::Value(std::move(header))) + "\n" + recording;
}

template <class T>
Result<T> codec(zorv::PayloadResult<T> done, std::string_view context) {
  if (!done) return fail(AppError::io(std::string(context) + done.error().display()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// A text "sessionId" etc. rewritten in every transcript of a delta document.
Result<std::vector<std::string>> decode_agent_session_delta(std::string_view document,
                                                            const std::optional<std::string>& old_id,
                                                            const std::string& new_id, const std::string& folder) {
  auto value = json::parse(document);
  if (!value) return fail(AppError::serialization(value.error().to_string()));
  std::vector<std::string> out;
  const auto* operations = value->find("operations");
  if (operations == nullptr || !operations->is_array()) return out;
  for (const auto& operation : operations->as_array()) {
    const auto* path = operation.find("path");
    if (path == nullptr || !path->is_string() || !path->as_string().starts_with("agent_session/") ||
        !path->as_string().ends_with(".jsonl")) {
      continue;
    }
    const auto* content = operation.find("content");
    if (content == nullptr || !content->is_string()) continue;
    auto bytes = text::decode_base64_canonical(content->as_string());
    if (!bytes) return fail(AppError::serialization("decode agent history artifact content: " + bytes.error().text()));
    auto rewritten = rewrite_agent_history_jsonl(*bytes, old_id, new_id, folder);
    if (!rewritten) return fail(rewritten.error());
    out.push_back(std::move(*rewritten));
  }
  return out;
}

}  // namespace

Result<std::optional<std::string>> load_artifact_bytes(const MigrationEnv& env, const json::Value& reference,
                                                       HydrationSlot& slot, const db::Pool& pool,
                                                       const std::string& session_id,
                                                       const std::optional<std::string>& convex_url) {
  const auto* path = reference.find("artifact_path");
  if (path == nullptr || !path->is_string()) return std::optional<std::string>{};
  const std::string& stored = path->as_string();
  auto resolved = resolve_stored_path(env.data_dir, stored);
  if (resolved) {
    if (auto bytes = files::read_file(*resolved, kMaxArtifactBytes)) return std::optional<std::string>(std::move(*bytes));
  }
  // Not on disk: the session's key is looked for first, as the backend
  // would hand the artifact out encrypted under it.
  std::ostream& log = env.log != nullptr ? *env.log : std::cerr;
  if (!slot.context) {
    auto context = init_hydration(convex_url, pool, env.data_dir, env.io, log);
    if (!context) return fail(hydration_init_failure("artifact path", context.error()));
    slot.context = std::move(*context);
  }
  auto cipher = session_content_cipher(*slot.context, session_id, pool, log);
  if (!cipher) return fail(cipher.error());
  return fail(AppError::io("artifact " + stored + " not on disk and download fallback is unavailable: " +
                           (resolved ? std::string("No such file or directory") : resolved.error().text())));
}

Result<void> rewrite_agent_history_artifacts(const MigrationEnv& env, const json::Value& manifest,
                                             const fs::path& target, const ArtifactRewrite& rewrite,
                                             HydrationSlot& slot, const db::Pool& pool) {
  const auto load = [&](const char* key) -> Result<std::optional<std::string>> {
    const auto* reference = manifest.find(key);
    if (reference == nullptr || reference->is_null()) return std::optional<std::string>{};
    return load_artifact_bytes(env, *reference, slot, pool, rewrite.session_id, rewrite.convex_url);
  };
  auto recording = load("recording_delta_artifact");
  if (!recording) return fail(recording.error());
  if (*recording) {
    auto done = codec(zorv::write_recording_state(target, ensure_recording_header(**recording)), "write recording chunk: ");
    if (!done) return fail(done.error());
  }
  auto scrollback = load("terminal_scrollback_artifact");
  if (!scrollback) return fail(scrollback.error());
  if (*scrollback) {
    if (auto done = codec(zorv::write_scrollback_state(target, **scrollback), "write scrollback: "); !done) {
      return fail(done.error());
    }
  }
  auto history = load("terminal_history_artifact");
  if (!history) return fail(history.error());
  if (*history) {
    if (auto done = codec(zorv::write_history_state(zorv::HistoryKind::terminal, target, **history),
                          "write terminal history: ");
        !done) {
      return fail(done.error());
    }
  }
  std::optional<std::string> old_id;
  if (const auto* cli = manifest.find("cli_session_id"); cli != nullptr && cli->is_string()) old_id = cli->as_string();
  const std::string new_id = rewrite.ids.new_id.value_or(rewrite.short_sid);
  const std::string folder = rewrite.new_folder.string();
  bool written = false;
  auto delta = load("agent_session_delta_artifact");
  if (!delta) return fail(delta.error());
  if (*delta) {
    if (auto done = codec(zorv::clear_history_state(zorv::HistoryKind::agent, target),
                          "clear agent history before rewrite: ");
        !done) {
      return fail(done.error());
    }
    auto transcripts = decode_agent_session_delta(**delta, old_id, new_id, folder);
    if (!transcripts) return fail(transcripts.error());
    for (const auto& transcript : *transcripts) {
      if (auto done = codec(zorv::write_history_chunks(zorv::HistoryKind::agent, target, transcript),
                            "write agent history chunk: ");
          !done) {
        return fail(done.error());
      }
      written = true;
    }
  }
  if (const auto* list = manifest.find("agent_session_artifacts"); list != nullptr && list->is_array()) {
    bool cleared = false;
    for (const auto& element : list->as_array()) {
      if (element.is_null()) continue;
      auto bytes = load_artifact_bytes(env, element, slot, pool, rewrite.session_id, rewrite.convex_url);
      if (!bytes) return fail(bytes.error());
      if (!*bytes) continue;
      if (!cleared) {
        if (auto done = codec(zorv::clear_history_state(zorv::HistoryKind::agent, target),
                              "clear agent history before artifact rewrite: ");
            !done) {
          return fail(done.error());
        }
        cleared = true;
      }
      auto rewritten = rewrite_agent_history_jsonl(**bytes, old_id, new_id, folder);
      if (!rewritten) return fail(rewritten.error());
      if (auto done = codec(zorv::write_history_chunks(zorv::HistoryKind::agent, target, *rewritten),
                            "write agent history artifact: ");
          !done) {
        return fail(done.error());
      }
      written = true;
    }
  }
  if (!written && rewrite.agent_type == "codex" && rewrite.ids.new_id) {
    const std::string lookup = rewrite.ids.previous_id.value_or(*rewrite.ids.new_id);
    auto rollout = read_codex_rollout_by_thread_id(lookup);
    if (!rollout) return fail(rollout.error());
    if (!*rollout) return {};
    auto rewritten =
        rewrite_agent_history_jsonl(complete_jsonl_records(**rollout), lookup, *rewrite.ids.new_id, folder);
    if (!rewritten) return fail(rewritten.error());
    if (auto done = codec(zorv::clear_history_state(zorv::HistoryKind::agent, target),
                          "clear agent history before Codex rollout import: ");
        !done) {
      return fail(done.error());
    }
    if (auto done = codec(zorv::write_history_chunks(zorv::HistoryKind::agent, target, *rewritten),
                          "write Codex rollout agent history: ");
        !done) {
      return fail(done.error());
    }
  }
  return {};
}

PayloadScratch::~PayloadScratch() {
  if (!target_) return;
  std::error_code ignored;
  fs::remove_all(zorv::session_state_dir(*target_), ignored);
  fs::remove_all(*target_, ignored);
}

Result<fs::path> PayloadScratch::next() {
  if (!target_) {
    // A scratch target whose session-state folder lies beside it.
    auto made = make_scratch_folder("quaverlin-migrate-payload-");
    if (!made) return fail(made.error());
    target_ = *made;
    return *target_;
  }
  const auto state_dir = zorv::session_state_dir(*target_);
  std::error_code ec;
  fs::directory_iterator it(state_dir, ec), end;
  if (ec == std::errc::no_such_file_or_directory) return *target_;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code removed;
    fs::remove_all(it->path(), removed);
    if (removed) return fail(AppError::io("empty " + state_dir.string() + ": " + removed.message()));
  }
  if (ec) return fail(AppError::io("empty " + state_dir.string() + ": " + ec.message()));
  return *target_;
}

Result<void> write_checkpoint_payload(git_repository* repo, const MigrationEnv& env, const json::Value& manifest,
                                      const ArtifactRewrite& rewrite, HydrationSlot& slot, const db::Pool& pool,
                                      const git_oid& commit, const char* source, const std::string& what,
                                      PayloadScratch& scratch) {
  char hex[GIT_OID_HEXSZ + 1] = {};
  git_oid_tostr(hex, sizeof hex, &commit);
  if (resolve_ref(repo, substrate::payload_ref_name(rewrite.short_sid, hex))) return {};
  auto next = scratch.next();
  if (!next) return fail(next.error());
  const fs::path target = *next;
  const auto state_dir = zorv::session_state_dir(target);
  if (auto done = rewrite_agent_history_artifacts(env, manifest, target, rewrite, slot, pool); !done) {
    return fail(AppError::internal("apply .zorv artifacts for " + what + ": " + done.error().text()));
  }
  if (auto done = zorv::write_payload_metadata(target, hex, source); !done) {
    return fail(AppError::io(std::string("write payload metadata for migrated checkpoint ") + hex + ": " +
                             done.error().display()));
  }
  clear_stale_ref_lock(repo, substrate::payload_ref_name(rewrite.short_sid, hex));
  if (auto done = zorv::write_payload_commit(repo, state_dir, rewrite.short_sid, commit); !done) {
    return fail(AppError::git(std::string("write payload ref for migrated checkpoint ") + hex + ": " +
                              done.error().display()));
  }
  return {};
}

}  // namespace quaverlin::migration

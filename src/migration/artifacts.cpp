/*
 * Reads what a legacy checkpoint stored below the data folder: its manifest and, from that, its
 * workspace delta. Both reads go through resolve_stored_path before a file is opened. A delta that
 * does not parse as stored is decrypted with the session's cipher and parsed again, using a
 * backend context kept in the caller's slot. Error codes matter as much as texts here, since an
 * unreachable backend is told from other failures by its code.
 */
#include "migration/artifacts.hpp"

#include <iostream>
#include <system_error>

#include "files/read_file.hpp"
#include "json/parse.hpp"
#include "paths/path_inside.hpp"

namespace quaverlin::migration {

// Works with two spellings of the data folder: one only made absolute and normal, one with its
// links resolved. With a data folder /data that links to /mnt/d, the stored /data/a/m.json becomes
// a/m.json and is then resolved below /mnt/d. An absolute path not under the first spelling goes
// to resolve_inside unchanged, which accepts or refuses it.
Result<std::filesystem::path> resolve_stored_path(const std::filesystem::path& data_dir, const std::string& stored) {
  std::error_code ec;
  const auto spelled = std::filesystem::absolute(data_dir, ec).lexically_normal();
  if (ec) return fail(AppError::io("data folder " + data_dir.string() + ": " + ec.message()));
  const auto root = std::filesystem::weakly_canonical(spelled, ec);
  if (ec) return fail(AppError::io("data folder " + data_dir.string() + ": " + ec.message()));
  // Earlier versions stored absolute paths spelled as the data folder was
  // given, links and all; such a path is taken below the resolved folder, so
  // it is checked as the relative path it stands for.
  std::filesystem::path path(stored);
  if (path.is_absolute()) {
    const auto normal = path.lexically_normal();
    if (paths::is_within(normal, spelled)) path = normal.lexically_relative(spelled);
  }
  auto inside = paths::resolve_inside(root, path);
  if (!inside) return fail(AppError::invalid_operation("stored path " + stored + " lies outside the data folder"));
  return *inside;
}

Result<json::Value> read_checkpoint_manifest(const MigrationEnv& env, const std::string& manifest_path) {
  auto path = resolve_stored_path(env.data_dir, manifest_path);
  if (!path) return fail(AppError::io("read manifest " + manifest_path + ": " + path.error().text()));
  auto text = files::read_file(*path, kMaxManifestBytes);
  if (!text) return fail(AppError::io("read manifest " + manifest_path + ": " + text.error().text()));
  auto value = json::parse(*text);
  if (!value) return fail(AppError::serialization(value.error().to_string()));
  return std::move(*value);
}

Result<std::optional<ParsedDelta>> load_checkpoint_workspace_delta(const MigrationEnv& env,
                                                                   const json::Value& manifest, HydrationSlot& slot,
                                                                   const db::Pool& pool,
                                                                   const std::string& session_id,
                                                                   const std::optional<std::string>& convex_url) {
  const json::Value* artifact = manifest.find("workspace_delta_artifact");
  // No artifact is a success holding an empty optional, while an artifact without a text path is
  // an error; the chain treats the two differently.
  if (artifact == nullptr || artifact->is_null()) return std::optional<ParsedDelta>{};
  const json::Value* path = artifact->find("artifact_path");
  if (path == nullptr || !path->is_string()) {
    return fail(AppError::internal("manifest workspace_delta_artifact.artifact_path missing"));
  }
  const std::string& stored = path->as_string();
  const auto not_on_disk = [&] {
    return AppError::io("artifact " + stored + " not on disk and Convex download not implemented yet");
  };
  auto resolved = resolve_stored_path(env.data_dir, stored);
  if (!resolved) return fail(not_on_disk());
  auto bytes = files::read_file(*resolved, kMaxArtifactBytes);
  if (!bytes) return fail(not_on_disk());
  auto delta = env.read_delta(*bytes);
  if (delta) return std::optional<ParsedDelta>(std::move(*delta));
  // Not a plain delta: earlier versions stored it encrypted under the
  // session's content key, which only the sync backend hands out.
  std::ostream& log = env.log != nullptr ? *env.log : std::cerr;
  // The context stays in the slot for later calls, so one successful set-up serves the later
  // encrypted artifacts too. A failed set-up leaves the slot empty, and the next call tries again.
  if (!slot.context) {
    auto context = init_hydration(convex_url, pool, env.data_dir, env.io, log);
    if (!context) return fail(hydration_init_failure("ciphertext path", context.error()));
    slot.context = std::move(*context);
  }
  auto cipher = session_content_cipher(*slot.context, session_id, pool, log);
  // Passed on unwrapped, so that the caller can still recognise a missing key or a backend out of
  // reach and defer or wait instead of failing.
  if (!cipher) return fail(cipher.error());
  auto plain = decrypt_legacy_blob(**cipher, *bytes);
  if (!plain) return fail(AppError::internal("decrypt artifact: " + plain.error().text()));
  auto decrypted = env.read_delta(*plain);
  if (!decrypted) return fail(AppError::internal("deserialize WorkspaceDelta: Internal error: " + decrypted.error().text()));
  return std::optional<ParsedDelta>(std::move(*decrypted));
}

// Only the environmental code survives the added text; any other cause becomes internal, whatever
// its code was.
AppError hydration_init_failure(std::string_view purpose, const AppError& cause) {
  std::string text = "hydration init (needed for " + std::string(purpose) + "): " + cause.text();
  if (is_backend_out_of_reach(cause)) return AppError::environmental(std::move(text));
  return AppError::internal(std::move(text));
}

bool is_backend_out_of_reach(const AppError& error) { return error.code() == error::ErrorCode::environmental; }

SessionMigrationResult waiting_for_backend(const AppError& error) {
  std::string text = "the sync backend could not be reached (" + error.text() + ")";
  return SessionMigrationResult{"waiting", text, text + "; the session waits for a run with the network"};
}

}  // namespace quaverlin::migration

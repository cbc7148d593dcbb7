#include "projects/kept_project_config.hpp"

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <git2.h>

#include "environment/git_library.hpp"
#include "environment/repository.hpp"
#include "files/read_regular_file.hpp"
#include "files/stamp_cache.hpp"
#include "logging/logger.hpp"
#include "projects/config_branch.hpp"
#include "projects/initial_commit.hpp"
#include "text/utf8.hpp"

namespace quaverlin::projects {

namespace {

namespace fs = std::filesystem;

// What a configuration was read from besides the stamps of its paths.
struct KeptRead {
  bool from_working_document = false;
  // The repository (its shared git folder) and the branch's tip the
  // configuration was read at; none for the working document.
  std::string common_dir;
  std::optional<git_oid> tip;
  KeptProjectConfig config;
  // A working document that does not decode: the error is answered again
  // until the document changes, without parsing it again.
  std::optional<AppError> failure;
};

Result<KeptProjectConfig> answer_of(const KeptRead& read) {
  if (read.failure) return fail(*read.failure);
  return read.config;
}

using KeptConfigs = files::StampCache<KeptRead>;

KeptConfigs& kept_configs() {
  static KeptConfigs configs(kKeptProjectConfigs);
  return configs;
}

// The working folder's document as UTF-8 text, at most kConfigDocumentLimit
// bytes (a larger one is refused unread). A repository may track it as a
// link to any file of the user's: only a regular file standing there is
// read, opened without following a link.
Result<std::string> read_working_document(const fs::path& file) {
  constexpr std::string_view kName = "project config";
  const auto refused = [&](std::string_view reason) {
    return fail(AppError::config(fmt::format("Failed to read {}: {}", kName, reason)));
  };
  // Its folder may be tracked as a link too (`.zorv` -> any folder of the
  // user's): neither is followed.
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file.parent_path(), ec))) {
    return refused(fmt::format("{} is a symbolic link, and only a regular folder is read",
                               file.parent_path().filename().string()));
  }
  if (fs::is_symlink(fs::symlink_status(file, ec))) {
    return refused(fmt::format("{} is a symbolic link, and only a regular file is read", kConfigFile));
  }
  if (const auto size = fs::file_size(file, ec); !ec && size > kConfigDocumentLimit) {
    return refused(fmt::format("{} is larger than the limit of {} bytes", kConfigFile, kConfigDocumentLimit));
  }
  auto read = files::read_regular_file(file, kName, kConfigDocumentLimit);
  if (!read) return fail(AppError::config(read.error().text()));
  if (!text::is_valid_utf8(*read)) return refused("stream did not contain valid UTF-8");
  return std::move(*read);
}

Result<KeptProjectConfig> read_working_config(const std::string& key, const fs::path& file,
                                              std::chrono::system_clock::time_point read_from) {
  // The stamps are taken before what they guard is read, so that a change
  // after them shows at the next look.
  auto stamped = files::settled_stamps({{file}}, read_from);
  auto text = read_working_document(file);
  if (!text) return fail(text.error());
  auto decoded = project_config::decode_project_config(*text);
  KeptRead read{.from_working_document = true};
  if (decoded) {
    read.config = std::make_shared<const project_config::ProjectConfig>(std::move(*decoded));
  } else {
    read.failure = AppError::config("Failed to parse project config: " + decoded.error().message);
  }
  auto answer = answer_of(read);
  if (stamped) kept_configs().keep(key, std::move(*stamped), std::move(read));
  return answer;
}

// The configuration branch's tip, and whether it is a reference of its own
// (a symbolic one follows a file not watched here).
struct BranchTip {
  std::optional<git_oid> oid;
  bool direct = true;
};

BranchTip branch_tip(git_repository* repo) {
  git_reference* raw = nullptr;
  if (git_reference_lookup(&raw, repo, std::string(kConfigRef).c_str()) != 0) return {};
  environment::GitPtr<git_reference> ref(raw);
  if (git_reference_type(ref.get()) != GIT_REFERENCE_DIRECT) return {std::nullopt, false};
  return {*git_reference_target(ref.get()), true};
}

// The branch's document at `tip`: none when it has none; the reason it
// does not decode otherwise.
std::expected<KeptProjectConfig, std::string> branch_document_at(git_repository* repo, const git_oid& tip) {
  auto text = environment::read_blob_at_revision(repo, environment::oid_hex(tip), std::string(kConfigFile),
                                                 kConfigDocumentLimit);
  if (!text) return std::unexpected(text.error().text());
  if (!*text) return nullptr;
  auto decoded = project_config::decode_project_config(**text);
  if (!decoded) return std::unexpected(decoded.error().message);
  return std::make_shared<const project_config::ProjectConfig>(std::move(*decoded));
}

KeptProjectConfig decoded_at(git_repository* repo, const git_oid& tip) {
  auto document = branch_document_at(repo, tip);
  if (document) return std::move(*document);
  // A branch copy that does not parse counts as no document for readers
  // (said once per tip: the answer is kept); writers refuse to replace it.
  logging::logger(kProjectLogTarget)
      ->warn("The project configuration on {} at {} does not parse, and is read as none: {}", kConfigBranch,
             environment::oid_hex(tip), document.error());
  return nullptr;
}

KeptProjectConfig read_branch_config(const std::string& key, const fs::path& project_path,
                                     const std::shared_ptr<const KeptConfigs::Entry>& earlier,
                                     std::chrono::system_clock::time_point read_from) {
  auto repo = environment::open_repository(project_path);
  if (!repo) return nullptr;
  const char* common = git_repository_commondir(repo->get());
  if (common == nullptr) return nullptr;
  auto stamped = files::settled_stamps({{project_path},
                                        {project_path / ".git"},
                                        {fs::path(common) / std::string(kConfigRef)},
                                        {fs::path(common) / "packed-refs"}},
                                       read_from);
  const BranchTip tip = branch_tip(repo->get());
  KeptRead read{.common_dir = common, .tip = tip.oid};
  const KeptRead* before = earlier ? &earlier->value : nullptr;
  if (before && !before->from_working_document && before->common_dir == read.common_dir &&
      before->tip.has_value() == tip.oid.has_value() && (!tip.oid || git_oid_equal(&*before->tip, &*tip.oid))) {
    // Only the stamps moved (the branch written again at the same commit,
    // its refs packed): the document read at that tip still holds.
    read.config = before->config;
  } else if (tip.oid) {
    read.config = decoded_at(repo->get(), *tip.oid);
  }
  KeptProjectConfig config = read.config;
  if (stamped && tip.direct) kept_configs().keep(key, std::move(*stamped), std::move(read));
  return config;
}

fs::path working_file_of(const fs::path& project_path) { return project_path / ".zorv" / "project.yaml"; }

// Whatever kind of entry stands there, the working folder's document is the
// one read; a failure to read or parse it is reported, never replaced by the
// branch's copy.
bool has_working_file(const fs::path& file) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(file, ec));
}

bool still_holds(const KeptConfigs::Entry& kept, bool working) {
  return kept.value.from_working_document == working && files::still_stamped(kept.stamped);
}

}  // namespace

Result<KeptProjectConfig> read_kept_project_config(const fs::path& project_path) {
  const auto read_from = std::chrono::system_clock::now();
  const std::string key = project_path.string();
  const auto working_file = working_file_of(project_path);
  const bool working = has_working_file(working_file);
  auto earlier = kept_configs().find(key);
  if (earlier && still_holds(*earlier, working)) return answer_of(earlier->value);
  if (working) return read_working_config(key, working_file, read_from);
  return read_branch_config(key, project_path, earlier, read_from);
}

Result<KeptProjectConfig> read_kept_project_config_or_default(const fs::path& project_path) {
  auto kept = read_kept_project_config(project_path);
  if (!kept || *kept) return kept;
  static const KeptProjectConfig kDefault =
      std::make_shared<const project_config::ProjectConfig>(project_config::make_default_project_config());
  return kDefault;
}

Result<void> require_decodable_branch_config(const fs::path& project_path) {
  auto repo = environment::open_repository(project_path);
  if (!repo) return {};
  const BranchTip tip = branch_tip(repo->get());
  if (!tip.direct) return {};
  // A write goes on the local branch; one that is missing, or behind
  // origin's copy, first takes origin's document: that one counts then.
  std::vector<git_oid> read;
  if (tip.oid) read.push_back(*tip.oid);
  if (auto origin = environment::resolve_ref_oid(repo->get(), std::string(kOriginConfigRef))) {
    if (!tip.oid || git_graph_descendant_of(repo->get(), &*origin, &*tip.oid) == 1) read.push_back(*origin);
  }
  for (const git_oid& commit : read) {
    auto document = branch_document_at(repo->get(), commit);
    if (document) continue;
    return fail(AppError::config(fmt::format(
        "The project configuration on the {} branch does not parse ({}); it was left as it is. Fix {} there first.",
        kConfigBranch, document.error(), kConfigFile)));
  }
  return {};
}

void forget_kept_project_config(const fs::path& project_path) { kept_configs().forget(project_path.string()); }

bool project_config_is_kept(const fs::path& project_path) {
  auto kept = kept_configs().find(project_path.string());
  return kept && still_holds(*kept, has_working_file(working_file_of(project_path)));
}

}  // namespace quaverlin::projects

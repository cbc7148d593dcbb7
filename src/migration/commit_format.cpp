/*
 * Turns fields of legacy checkpoint records into what a git commit needs: a message, an author
 * name with an address, and a time. The name is picked from candidates first, and signature_at and
 * signature_now derive the address from it before handing both to libgit2. The message builders
 * put their trailers in a last paragraph of their own, where git looks for them. The functions
 * share no state, and an unreadable legacy time becomes 0 instead of an error.
 */
#include "migration/commit_format.hpp"

#include "migration/repo_paths.hpp"
#include "time/clock.hpp"

namespace quaverlin::migration {

std::string migration_signature_name(const std::vector<std::optional<std::string>>& candidates) {
  for (const auto& candidate : candidates) {
    if (!candidate) continue;
    std::string cleaned;
    // Git writes a signature as "name <address>" on one line, so these four characters would break
    // its form. They are dropped, not replaced: "A <b>" becomes "A b", while "<>" leaves nothing
    // and the next candidate is tried.
    for (const char c : *candidate) {
      if (c != '<' && c != '>' && c != '\r' && c != '\n') cleaned.push_back(c);
    }
    const auto trimmed = trim_text(cleaned);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "quaverlin-migrate";
}

std::string migration_signature_email(std::string_view name) {
  std::string local;
  // The step depends on the character, so the body moves `i`. For "né 1" the two bytes of "é" give
  // one "-", the space another, and the local part is "n--1".
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.';
    if (plain) {
      local.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    local.push_back('-');
    // One "-" per character, whatever its encoded length.
    std::size_t length = 1;
    if (c >= 0xF0) length = 4;
    else if (c >= 0xE0) length = 3;
    else if (c >= 0xC0) length = 2;
    // The length comes from the lead byte alone. A sequence cut off at the end can carry `i` past
    // the size, which the loop condition takes as the end; a stray continuation byte counts as one
    // character.
    i += length;
  }
  return local + "@" + std::string(kMigrationMailDomain);
}

std::string migrated_checkpoint_message(const std::string& checkpoint_id, const std::optional<std::string>& title,
                                        const std::optional<std::string>& description, const std::string& kind) {
  std::string message = title ? *title : "checkpoint " + checkpoint_id;
  if (description && !description->empty()) message += "\n\n" + *description;
  // The empty line starts the trailer paragraph; without it git would read the trailers as part of
  // the text above. With id "c1" and neither title nor description, the message opens with
  // "checkpoint c1", an empty line and the checkpoint trailer.
  message += "\n\n";
  message += std::string(kCheckpointTrailer) + checkpoint_id + "\n";
  message += "Quaverlin-Kind: " + kind + "\n";
  return message;
}

std::string wip_commit_message(const std::string& checkpoint_id, const std::optional<std::string>& title,
                               const std::optional<std::string>& description, const std::string& legacy_kind) {
  std::string message = title ? *title : "wip";
  if (description && !is_blank(*description)) message += "\n\n" + *description;
  message += "\n\n";
  message += std::string(kCheckpointTrailer) + checkpoint_id + "\n";
  message += "Quaverlin-Kind: wip\n";
  // The kind trailer is fixed to "wip" here, so the record's own kind survives in this second one.
  message += "Quaverlin-Legacy-Kind: " + legacy_kind + "\n";
  return message;
}

std::string meta_commit_message(const std::optional<std::string>& session_id, const std::string& short_sid,
                                std::uint64_t leaf_count) {
  const std::string legacy = session_id.value_or("(native)");
  return "session meta (migrated from " + legacy + ")\n\nshort_sid: " + short_sid + "\nlegacy_uuid: " + legacy +
         "\nleaf_count: " + std::to_string(leaf_count) + "\n";
}

std::int64_t legacy_commit_time(std::string_view created_at) {
  const auto text = trim_text(created_at);
  // The offset is required: "Z", "z" or a signed hours:minutes after the time.
  const bool has_offset = !text.empty() && (text.back() == 'Z' || text.back() == 'z' ||
                                            (text.size() > 6 && (text[text.size() - 6] == '+' ||
                                                                 text[text.size() - 6] == '-')));
  // The size test before it keeps the unsigned subtraction from wrapping. In "10:00:00+02:00", 14
  // characters long, index 8 holds the "+". This is just a screen; the parser still judges the
  // whole text.
  if (!has_offset) return 0;
  auto parsed = time::parse_rfc3339(text);
  if (!parsed) return 0;
  return time::to_unix_seconds(*parsed);
}

Result<environment::GitPtr<git_signature>> signature_at(const std::string& name, std::int64_t seconds) {
  git_signature* raw = nullptr;
  const std::string email = migration_signature_email(name);
  // The last argument is the offset from UTC in minutes, so the commit time is recorded as UTC.
  // libgit2 copies both strings, which lets `email` end with this function.
  if (int rc = git_signature_new(&raw, name.c_str(), email.c_str(), seconds, 0); rc != 0) {
    return fail(environment::git2_error(rc));
  }
  return environment::GitPtr<git_signature>(raw);
}

Result<environment::GitPtr<git_signature>> signature_now(const std::string& name) {
  git_signature* raw = nullptr;
  const std::string email = migration_signature_email(name);
  if (int rc = git_signature_now(&raw, name.c_str(), email.c_str()); rc != 0) return fail(environment::git2_error(rc));
  return environment::GitPtr<git_signature>(raw);
}

}  // namespace quaverlin::migration

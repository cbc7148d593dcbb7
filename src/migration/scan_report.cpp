// The scan's plain-text report and its per-session plan.
#include <fmt/format.h>

#include <set>
#include <system_error>

#include "environment/credentials.hpp"
#include "ids/short_sid.hpp"
#include "migration/repo_paths.hpp"
#include "migration/scan.hpp"

namespace quaverlin::migration {

// Prints the totals, shapes, flags and attention lists from the finished summary. A null
// plan_state leaves the per-session plan out. The elapsed time is taken last, so it includes the
// printing of the plan.
void print_scan_report(std::ostream& out, const ScanSummary& summary, const AttentionLists& attention,
                       std::chrono::steady_clock::time_point started, const MigrationState* plan_state,
                       const CloneUrls& clone_urls, const std::filesystem::path& home) {
  out << "\n== Totals ==\n";
  out << "  total    " << summary.total << "\n";
  out << "  live     " << summary.live << "\n";
  out << "  deleted  " << summary.deleted << "\n";
  out << "\n== Shape (all sessions) ==\n";
  for (const auto& [shape, counts] : summary.shapes) {
    out << fmt::format("  {:<18}  {:>5}     ({} live, {} deleted)\n", shape, counts.total, counts.live,
                       counts.deleted);
  }
  out << "\n== Flags ==\n";
  if (summary.flags.empty()) out << "  (none)\n";
  for (const auto& [flag, count] : summary.flags) out << fmt::format("  {:<20}  {}\n", flag, count);
  if (!attention.empty()) {
    out << "\n== Sessions needing attention ==\n";
    for (const auto& [key, ids] : attention) {
      out << "  [" << key << "]\n";
      for (const auto& id : ids) out << "    " << id << "\n";
    }
  }
  if (plan_state != nullptr) print_session_plan(out, *plan_state, clone_urls, home);
  out << "\nscanned in " << format_elapsed(std::chrono::steady_clock::now() - started) << "\n";
  out.flush();
}

// Groups all entries of the state by shape, including those an earlier scan left there. The groups
// hold pointers into state.sessions, so the state must not change while the plan is printed.
void print_session_plan(std::ostream& out, const MigrationState& state, const CloneUrls& clone_urls,
                        const std::filesystem::path& home) {
  out << "\n== Per-session plan ==\n";
  std::map<std::string, std::vector<const std::pair<const std::string, SessionState>*>> groups;
  for (const auto& entry : state.sessions) groups[entry.second.shape].push_back(&entry);
  for (const auto& [shape, entries] : groups) {
    // Skipped sessions appear in the counts of the report but get no line in the plan.
    if (shape == "skip") continue;
    out << "\n  [" << shape << "]\n";
    for (const auto* entry : entries) {
      const auto& [id, session] = *entry;
      // Stays as it is when the session has no project, the project is unknown or it has no URL;
      // "bare:" then reads MISSING.
      std::string repo_text = "(no clone_url)";
      bool exists = false;
      if (session.project_id) {
        const auto it = clone_urls.find(*session.project_id);
        if (it != clone_urls.end() && it->second) {
          if (const auto parts = parse_clone_url(*it->second)) {
            repo_text = parts->owner + "/" + parts->name;
            std::error_code ec;
            // Looks at the entry itself, not at a link's target, so a dangling link still counts
            // as present. A lookup error counts as missing.
            const auto status =
                std::filesystem::symlink_status(join_repo_path_case_insensitive(home, parts->owner, parts->name), ec);
            exists = !ec && std::filesystem::exists(status);
          } else {
            // A clone URL can carry a user name and password, so it is redacted before it reaches
            // the output.
            repo_text = "(unparsable: " + environment::redact_url_credentials(*it->second) + ")";
          }
        }
      }
      std::string flags;
      if (!session.flags.empty()) {
        // The acceptance mark is appended after the sorted flags, so they are sorted again here.
        // "wip-only" and "deleted" print as " [deleted,wip-only]".
        std::set<std::string> sorted(session.flags.begin(), session.flags.end());
        flags = " [";
        bool first = true;
        for (const auto& flag : sorted) {
          if (!first) flags += ",";
          first = false;
          flags += flag;
        }
        flags += "]";
      }
      out << "    " << id << " -> " << ids::derive_short_sid(id) << " | " << session.title.value_or("(untitled)")
          << " | branch:" << session.branch_name.value_or("(none)") << " | " << repo_text
          << " | bare:" << (exists ? "ok" : "MISSING") << flags << "\n";
    }
  }
}

}  // namespace quaverlin::migration

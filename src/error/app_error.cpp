/*
 * Turns an error into the forms in which it leaves the core: a code name, a severity, a display
 * text and a record made of these three. Each form is chosen by a switch over the error's code.
 * Errors of the git library also carry a class and a code number, which add names to their text
 * and can change their severity.
 */
#include "error/app_error.hpp"

#include <array>

#include <fmt/format.h>

#include "json/value.hpp"

namespace quaverlin::error {
namespace {

// Names of the git library's error classes 1..34, as they appear in error texts.
constexpr std::array<std::string_view, 35> kGitClassNames = {
    "None",      "NoMemory", "Os",        "Invalid",  "Reference", "Zlib",      "Repository",
    "Config",    "Regex",    "Odb",       "Index",    "Object",    "Net",       "Tag",
    "Tree",      "Indexer",  "Ssl",       "Submodule", "Thread",   "Stash",     "Checkout",
    "FetchHead", "Merge",    "Ssh",       "Filter",   "Revert",    "Callback",  "CherryPick",
    "Describe",  "Rebase",   "Filesystem", "Patch",   "Worktree",  "Sha1",      "Http",
};

// Names of the git library's error codes; codes not listed count as generic.
std::string_view git_code_name(int code) {
  switch (code) {
    case -3: return "NotFound";
    case -4: return "Exists";
    case -5: return "Ambiguous";
    case -6: return "BufSize";
    case -7: return "User";
    case -8: return "BareRepo";
    case -9: return "UnbornBranch";
    case -10: return "Unmerged";
    case -11: return "NotFastForward";
    case -12: return "InvalidSpec";
    case -13: return "Conflict";
    case -14: return "Locked";
    case -15: return "Modified";
    case -16: return "Auth";
    case -17: return "Certificate";
    case -18: return "Applied";
    case -19: return "Peel";
    case -20: return "Eof";
    case -21: return "Invalid";
    case -22: return "Uncommitted";
    case -23: return "Directory";
    case -24: return "MergeConflict";
    case -33: return "HashsumMismatch";
    case -34: return "IndexDirty";
    case -35: return "ApplyFail";
    case -36: return "Owner";
    case -37: return "Timeout";
    // An empty name tells library_text to leave the code part out.
    default: return {};
  }
}

// Guards the index into the name table. Class 0 has an entry there but is excluded, so an error
// without a class shows no class part.
bool known_git_class(int klass) { return klass >= 1 && klass <= 34; }

}  // namespace

std::string AppError::library_text() const {
  if (code_ != ErrorCode::git2) return text_;
  std::string out = text_;
  // The two parts are added independently: message "x" with class 2 and code -1 gives "x; class=Os
  // (2)", since -1 has no name.
  if (known_git_class(git2_class_)) {
    out += fmt::format("; class={} ({})", kGitClassNames[static_cast<std::size_t>(git2_class_)], git2_class_);
  }
  if (auto name = git_code_name(git2_code_); !name.empty()) {
    out += fmt::format("; code={} ({})", name, git2_code_);
  }
  return out;
}

std::string_view AppError::code_name() const {
  // Without a default label, a compiler that warns about unhandled enumerators can point here when
  // a new code is added. The return after the switch serves only values outside the enumeration.
  switch (code_) {
    case ErrorCode::database: return "database";
    case ErrorCode::serialization: return "serialization";
    case ErrorCode::io: return "io";
    case ErrorCode::git: return "git";
    case ErrorCode::git2: return "git2";
    case ErrorCode::config: return "config";
    case ErrorCode::not_found: return "not_found";
    case ErrorCode::invalid_operation: return "invalid_operation";
    case ErrorCode::user_message: return "user_message";
    case ErrorCode::environmental: return "environmental";
    case ErrorCode::forge: return "forge";
    case ErrorCode::internal: return "internal";
  }
  return "internal";
}

std::string_view AppError::severity() const {
  // Decides the "kind" of the record, so a change here changes what its readers see.
  switch (code_) {
    case ErrorCode::user_message: return "expected";
    case ErrorCode::environmental:
    case ErrorCode::forge: return "environmental";
    // Classes 2 and 12 are Os and Net in the name table. Others stay faults, Ssl (16) and Http
    // (34) included.
    case ErrorCode::git2:
      // Operating-system and network failures of the git library are the
      // environment's, not ours.
      return git2_class_ == 2 || git2_class_ == 12 ? "environmental" : "fault";
    // Takes in not_found, config and invalid_operation as well, and any code added later until it
    // gets a case of its own.
    default: return "fault";
  }
}

std::string AppError::display() const {
  switch (code_) {
    case ErrorCode::database: return "Database error: " + text_;
    case ErrorCode::serialization: return "Serialization error: " + text_;
    case ErrorCode::io: return "IO error: " + text_;
    case ErrorCode::git: return "Git error: " + text_;
    // The one kind whose text is extended; the prefix comes first, then the message with its class
    // and code parts.
    case ErrorCode::git2: return "Git2 error: " + library_text();
    case ErrorCode::config: return "Configuration error: " + text_;
    case ErrorCode::not_found: return "Not found: " + text_;
    case ErrorCode::invalid_operation: return "Invalid operation: " + text_;
    case ErrorCode::internal: return "Internal error: " + text_;
    // These three are shown without a prefix, so their payload has to read as a complete message
    // by itself.
    case ErrorCode::user_message:
    case ErrorCode::environmental:
    case ErrorCode::forge: return text_;
  }
  return text_;
}

// "kind" holds the severity, not the error code: not_found with text "x" gives kind "fault", code
// "not_found" and message "Not found: x".
json::Value AppError::to_record() const {
  return json::Object{
      {"kind", std::string(severity())},
      {"code", std::string(code_name())},
      {"message", display()},
  };
}

}  // namespace quaverlin::error

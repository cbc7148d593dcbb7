#include "environment/git_safe_config.hpp"

#include <algorithm>
#include <set>

#include "text/shell_quote.hpp"

namespace quaverlin::environment {
namespace {

// Always set: hooks are files of the repository, not keys a listing shows;
// a submodule's repository has a configuration of its own that is never
// listed, so git must not start git in it (recursion, summaries, the dirty
// check of status and diff); the ext:: transport runs any command its URL
// names; fsmonitor may also be switched on by a file the listing misses.
const std::vector<GitConfigSetting>& always_set() {
  static const std::vector<GitConfigSetting> kSettings{
      {"core.fsmonitor", "false"},         {"core.hooksPath", "/dev/null"},
      {"protocol.ext.allow", "never"},     {"submodule.recurse", "false"},
      {"fetch.recurseSubmodules", "false"}, {"push.recurseSubmodules", "no"},
      {"diff.ignoreSubmodules", "dirty"},  {"status.submoduleSummary", "false"},
  };
  return kSettings;
}

bool trusted_scope(std::string_view scope) {
  // The machine's and the user's files and the application's own settings.
  return scope == "system" || scope == "global" || scope == "command";
}

struct KeyParts {
  std::string_view section;
  std::optional<std::string_view> subsection;
  std::string_view name;
};

KeyParts split_key(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return {key, std::nullopt, {}};
  if (first == last) return {key.substr(0, first), std::nullopt, key.substr(last + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1)};
}

class Builder {
 public:
  Builder(const std::vector<GitConfigEntry>& entries, bool proxy_in_env)
      : entries_(entries), proxy_in_env_(proxy_in_env) {
    for (const auto& setting : always_set()) add(setting.first, setting.second);
  }

  void consider(const GitConfigEntry& entry) {
    const auto parts = split_key(entry.key);
    const std::string_view section = parts.section;
    const std::string_view name = parts.name;
    const std::string& key = entry.key;
    if (section == "core" && !parts.subsection) {
      if (name == "sshcommand") return reset(key, "ssh");
      if (name == "askpass") return reset(key, "");
      if (name == "editor") return reset(key, ":");
      if (name == "alternaterefscommand") return reset(key, "true");
      // git takes the first proxy command that matches, so no later setting
      // wins over the repository's: the variable, checked first, does.
      if (name == "gitproxy" && !proxy_in_env_) out_.env.insert_or_assign("GIT_PROXY_COMMAND", "");
      // core.pager and pager.<command> run only when git writes to a
      // terminal, which it never does here.
      return;
    }
    if (section == "sequence" && name == "editor" && !parts.subsection) return reset(key, ":");
    if (section == "diff") {
      // An empty external diff is none; an empty driver command or text
      // conversion makes git fail instead of running anything.
      if (!parts.subsection && name == "external") return reset(key, "");
      if (parts.subsection && (name == "command" || name == "textconv")) return reset(key, "");
      return;
    }
    if (section == "filter" && parts.subsection) {
      // An empty filter command is no filter; a filter the repository marks
      // as required would otherwise fail every checkout.
      if (name == "clean" || name == "smudge" || name == "process") {
        if (!trusted_value(key)) add("filter." + std::string(*parts.subsection) + ".required", "false");
        reset(key, "");
      }
      return;
    }
    if (section == "merge" && parts.subsection && name == "driver") {
      // git's own line merge, as the built-in text driver does it.
      return reset(key, "git merge-file --marker-size=%L %A %O %B");
    }
    if (section == "credential" && name == "helper") return reset_credential_helpers();
    if (section == "gpg") return reset_signing(parts, key);
    if (section == "remote" && parts.subsection) {
      if ((name == "uploadpack" || name == "receivepack") && !out_.unreplaceable) out_.unreplaceable = key;
      // An empty helper name names no helper program.
      if (name == "vcs") return reset(key, "");
      return;
    }
    if (section == "trailer" && parts.subsection && (name == "command" || name == "cmd")) return reset(key, "true");
    // git resolves a program it starts as a git command of its own (a
    // remote helper "git remote-<name>") through aliases too, and a "!"
    // alias is a shell command: an empty alias makes git stop instead.
    if (section == "alias") return reset(key, "");
  }

  SafeGitConfig take() { return std::move(out_); }

 private:
  void add(const std::string& key, std::string value) {
    if (!added_.insert(key).second) return;
    out_.settings.emplace_back(key, std::move(value));
  }

  // The user's own value where the user's configuration has one.
  std::optional<std::string> trusted_value(const std::string& key) const {
    std::optional<std::string> found;
    for (const auto& entry : entries_) {
      if (entry.key == key && trusted_scope(entry.scope) && entry.value) found = entry.value;
    }
    return found;
  }

  void reset(const std::string& key, std::string neutral) { add(key, trusted_value(key).value_or(std::move(neutral))); }

  // The helpers form a list that an empty value clears; the user's own
  // helpers (for every URL) are listed again after it, in their order.
  void reset_credential_helpers() {
    if (credentials_reset_) return;
    credentials_reset_ = true;
    out_.settings.emplace_back("credential.helper", "");
    for (const auto& entry : entries_) {
      const auto parts = split_key(entry.key);
      if (parts.section == "credential" && parts.name == "helper" && trusted_scope(entry.scope) && entry.value) {
        out_.settings.emplace_back(entry.key, *entry.value);
      }
    }
  }

  void reset_signing(const KeyParts& parts, const std::string& key) {
    if (parts.name == "program") {
      const std::string_view format = parts.subsection.value_or("openpgp");
      return reset(key, format == "x509" ? "gpgsm" : format == "ssh" ? "ssh-keygen" : "gpg");
    }
    if (parts.subsection == "ssh" && parts.name == "defaultkeycommand") {
      if (auto own = trusted_value(key)) return add(key, *own);
      // No value of the user's to put back: nothing is signed instead.
      for (const char* flag : {"commit.gpgSign", "tag.gpgSign", "tag.forceSignAnnotated"}) add(flag, "false");
      add("push.gpgSign", "false");
    }
  }

  const std::vector<GitConfigEntry>& entries_;
  bool proxy_in_env_;
  SafeGitConfig out_;
  std::set<std::string> added_;
  bool credentials_reset_ = false;
};

// Each entry is "<scope>\0[<origin>\0]<key>\n<value>\0", or
// "<scope>\0[<origin>\0]<key>\0" for a key without a value.
std::vector<GitConfigEntry> parse_listing(std::string_view listing, bool with_origins) {
  std::vector<GitConfigEntry> entries;
  auto field = [&listing](std::string_view& out) {
    const auto end = listing.find('\0');
    if (end == std::string_view::npos) return false;
    out = listing.substr(0, end);
    listing.remove_prefix(end + 1);
    return true;
  };
  while (!listing.empty()) {
    std::string_view scope;
    std::string_view origin;
    std::string_view item;
    if (!field(scope) || (with_origins && !field(origin)) || !field(item)) break;
    GitConfigEntry entry;
    entry.scope = std::string(scope);
    entry.origin = std::string(origin);
    if (const auto newline = item.find('\n'); newline != std::string_view::npos) {
      entry.key = std::string(item.substr(0, newline));
      entry.value = std::string(item.substr(newline + 1));
    } else {
      entry.key = std::string(item);
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

}  // namespace

std::vector<GitConfigEntry> parse_config_listing(std::string_view listing) { return parse_listing(listing, false); }

std::vector<GitConfigEntry> parse_config_listing_with_origins(std::string_view listing) {
  return parse_listing(listing, true);
}

SafeGitConfig safe_git_config(const std::vector<GitConfigEntry>& entries, bool proxy_command_in_env) {
  Builder builder(entries, proxy_command_in_env);
  for (const auto& entry : entries) {
    if (!trusted_scope(entry.scope)) builder.consider(entry);
  }
  return builder.take();
}

std::string git_config_parameters(std::string_view existing, const std::vector<GitConfigSetting>& settings) {
  std::string out(existing);
  for (const auto& [key, value] : settings) {
    if (!out.empty()) out += ' ';
    out += text::shell_quote(key);
    out += '=';
    out += text::shell_quote(value);
  }
  return out;
}

}  // namespace quaverlin::environment

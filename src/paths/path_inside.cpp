#include "paths/path_inside.hpp"

#include <system_error>

namespace quaverlin::paths {

namespace fs = std::filesystem;

bool is_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

namespace {

// Links followed before giving up, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// Where the first link of `resolved` leads, with the rest of the path after
// it; none when no part of it is a link. `resolved` comes from
// weakly_canonical, so only a dangling link can still be in it (a link to
// something missing counts as missing there and is kept by its name).
std::optional<fs::path> follow_dangling_link(const fs::path& resolved) {
  fs::path prefix;
  for (auto part = resolved.begin(); part != resolved.end(); ++part) {
    prefix /= *part;
    std::error_code ec;
    const auto status = fs::symlink_status(prefix, ec);
    if (ec || !fs::exists(status)) return std::nullopt;  // nothing further exists
    if (!fs::is_symlink(status)) continue;
    fs::path target = fs::read_symlink(prefix, ec);
    if (ec) return fs::path();  // unreadable: refused by the caller
    fs::path rest;
    for (auto after = std::next(part); after != resolved.end(); ++after) rest /= *after;
    return ((target.is_absolute() ? target : prefix.parent_path() / target) / rest).lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> resolve_inside(const fs::path& canonical_root, const fs::path& relative) {
  // A spelling that climbs out is refused before the file system is asked,
  // so nothing outside is even looked at.
  fs::path current = (canonical_root / relative).lexically_normal();
  if (!is_within(current, canonical_root)) return std::nullopt;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(current, ec);
    if (ec) return std::nullopt;
    auto next = follow_dangling_link(resolved);
    if (!next) return is_within(resolved, canonical_root) ? std::optional<fs::path>(resolved) : std::nullopt;
    if (next->empty()) return std::nullopt;
    current = std::move(*next);
  }
  return std::nullopt;
}

}  // namespace quaverlin::paths

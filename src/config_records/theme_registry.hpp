/*
 * Models two sides of a conversion: the registry's answers, whose members are mostly optional
 * because an answer may omit them, and the system's records, where most gaps have been filled. A
 * search answer becomes a list of results through `registry_theme_results`. For a single
 * extension, the manifest is first reduced to themes by `theme_contributions_from_manifest`, and
 * these are passed with the registry's detail to `extension_detail_from_registry`. The `describe`
 * overloads bind each struct to its keys, and the two sides use different spellings, so a struct
 * from one side cannot stand in for the other.
 */
#pragma once
// Colour themes from an extension registry that speaks the Open VSX API: the
// registry's answers as read, the system's own theme records, and the rules
// that turn the former into the latter.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/app_error.hpp"
#include "records/record.hpp"

namespace quaverlin::config_records {

// ---- The registry's answers (camelCase keys, read only) ----

struct OvsxPublisher {
  // The fallback for the publisher's displayed name, used when `full_name` is absent.
  std::optional<std::string> login_name;
  std::optional<std::string> full_name;
  friend bool operator==(const OvsxPublisher&, const OvsxPublisher&) = default;
};

constexpr auto describe(records::tag<OvsxPublisher>) {
  using R = OvsxPublisher;
  return records::record<R>("OvsxPublisher",
      records::field("loginName", &R::login_name).defaulted(),
      records::field("fullName", &R::full_name).defaulted());
}

// Addresses of an extension version's files.
struct OvsxFiles {
  // The one address the derivations insist on: without it a search hit is dropped and a detail
  // request fails.
  std::optional<std::string> download;
  // Not followed by the derivations below, which take a manifest that has already been read.
  std::optional<std::string> manifest;
  std::optional<std::string> icon;
  std::optional<std::string> readme;
  // The address of a licence file, not to be confused with `OvsxExtensionDetail::license`, which
  // is the value copied into the system's record.
  std::optional<std::string> license;
  friend bool operator==(const OvsxFiles&, const OvsxFiles&) = default;
};

constexpr auto describe(records::tag<OvsxFiles>) {
  using R = OvsxFiles;
  return records::record<R>("OvsxFiles",
      records::field("download", &R::download),
      records::field("manifest", &R::manifest),
      records::field("icon", &R::icon),
      records::field("readme", &R::readme),
      records::field("license", &R::license));
}

struct OvsxSearchExtension {
  std::string name;
  // The trailing underscore is there because `namespace` is a C++ keyword; the key has none.
  std::string namespace_;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  // A missing count reads as 0 and cannot be told from a real zero, whereas rating and review
  // count below stay empty when missing.
  std::uint64_t download_count = 0;
  std::optional<std::string> version;
  std::optional<double> average_rating;
  std::optional<std::uint64_t> review_count;
  // Read but not carried into `RegistryThemeResult`, which has no publisher member.
  std::optional<OvsxPublisher> published_by;
  // Three states on this side: true, false and not stated. The derivations fold "not stated" into
  // false.
  std::optional<bool> verified;
  std::optional<OvsxFiles> files;
  friend bool operator==(const OvsxSearchExtension&, const OvsxSearchExtension&) = default;
};

// Name and namespace have no default because a hit's id is built from both; the remaining fields
// may be missing.
constexpr auto describe(records::tag<OvsxSearchExtension>) {
  using R = OvsxSearchExtension;
  return records::record<R>("OvsxSearchExtension",
      records::field("name", &R::name),
      records::field("namespace", &R::namespace_),
      records::field("displayName", &R::display_name).defaulted(),
      records::field("description", &R::description).defaulted(),
      records::field("downloadCount", &R::download_count).defaulted(),
      records::field("version", &R::version).defaulted(),
      records::field("averageRating", &R::average_rating).defaulted(),
      records::field("reviewCount", &R::review_count).defaulted(),
      records::field("publishedBy", &R::published_by).defaulted(),
      records::field("verified", &R::verified).defaulted(),
      records::field("files", &R::files).defaulted());
}

struct OvsxSearchResponse {
  std::vector<OvsxSearchExtension> extensions;
  friend bool operator==(const OvsxSearchResponse&, const OvsxSearchResponse&) = default;
};

// Not defaulted, so an answer without "extensions" is not mistaken for a search that found
// nothing.
constexpr auto describe(records::tag<OvsxSearchResponse>) {
  using R = OvsxSearchResponse;
  return records::record<R>("OvsxSearchResponse", records::field("extensions", &R::extensions));
}

// Close to `OvsxSearchExtension`, but name and namespace are optional here, since the caller knows
// what it asked for and can supply them as fallbacks.
struct OvsxExtensionDetail {
  std::optional<std::string> name;
  std::optional<std::string> namespace_;
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::uint64_t download_count = 0;
  std::optional<std::string> version;
  std::optional<double> average_rating;
  std::optional<std::uint64_t> review_count;
  std::optional<OvsxPublisher> published_by;
  std::optional<bool> verified;
  std::optional<OvsxFiles> files;
  std::optional<std::string> license;
  // Becomes `repository_url` in `ExtensionDetail`; it is copied without being checked for the form
  // of an address.
  std::optional<std::string> repository;
  // A missing list and an empty one are distinct here, but both end up as an empty list in
  // `ExtensionDetail`.
  std::optional<std::vector<std::string>> categories;
  friend bool operator==(const OvsxExtensionDetail&, const OvsxExtensionDetail&) = default;
};

constexpr auto describe(records::tag<OvsxExtensionDetail>) {
  using R = OvsxExtensionDetail;
  return records::record<R>("OvsxExtensionDetail",
      records::field("name", &R::name).defaulted(),
      records::field("namespace", &R::namespace_).defaulted(),
      records::field("displayName", &R::display_name).defaulted(),
      records::field("description", &R::description).defaulted(),
      records::field("downloadCount", &R::download_count).defaulted(),
      records::field("version", &R::version).defaulted(),
      records::field("averageRating", &R::average_rating).defaulted(),
      records::field("reviewCount", &R::review_count).defaulted(),
      records::field("publishedBy", &R::published_by).defaulted(),
      records::field("verified", &R::verified).defaulted(),
      records::field("files", &R::files).defaulted(),
      records::field("license", &R::license).defaulted(),
      records::field("repository", &R::repository).defaulted(),
      records::field("categories", &R::categories).defaulted());
}

// One colour theme as an extension's package manifest declares it.
struct OvsxThemeEntry {
  // Label and path are optional so that a theme lacking one can still be represented and then
  // skipped on its own, leaving the manifest's other themes usable.
  std::optional<std::string> label;
  // "vs", "vs-dark", "hc-black" or "hc-light".
  std::optional<std::string> ui_theme;
  // The theme file's path inside the package.
  std::optional<std::string> path;
  friend bool operator==(const OvsxThemeEntry&, const OvsxThemeEntry&) = default;
};

constexpr auto describe(records::tag<OvsxThemeEntry>) {
  using R = OvsxThemeEntry;
  return records::record<R>("OvsxThemeEntry",
      records::field("label", &R::label),
      records::field("uiTheme", &R::ui_theme),
      records::field("path", &R::path));
}

struct OvsxContributes {
  std::vector<OvsxThemeEntry> themes;
  friend bool operator==(const OvsxContributes&, const OvsxContributes&) = default;
};

// Defaulted, so a manifest that contributes other things but no themes reads as an empty list.
constexpr auto describe(records::tag<OvsxContributes>) {
  using R = OvsxContributes;
  return records::record<R>("OvsxContributes", records::field("themes", &R::themes).defaulted());
}

// The part of a package manifest that matters for themes; an extension without "contributes" is
// valid and yields no themes.
struct OvsxManifest {
  std::optional<OvsxContributes> contributes;
  friend bool operator==(const OvsxManifest&, const OvsxManifest&) = default;
};

constexpr auto describe(records::tag<OvsxManifest>) {
  using R = OvsxManifest;
  return records::record<R>("OvsxManifest", records::field("contributes", &R::contributes).defaulted());
}

// ---- The system's own theme records (snake_case keys) ----

// One colour theme of an extension, as the front end receives it and hands it
// back to ask for an installation.
struct ThemeContribution {
  // Keep the order label, type, path: `theme_contributions_from_manifest` fills these by position,
  // and as all three are strings a swap would go unnoticed by the compiler.
  std::string label;
  // "dark", "light", "hcDark" or "hcLight" when derived here; any text when
  // the front end hands it back.
  std::string theme_type;
  // Copied from the manifest unchanged, so "./themes/night.json" keeps its leading "./".
  std::string path;
  friend bool operator==(const ThemeContribution&, const ThemeContribution&) = default;
};

// No field is defaulted, which matters because this record is also read back: the front end has to
// return all three keys, not just the path.
constexpr auto describe(records::tag<ThemeContribution>) {
  using R = ThemeContribution;
  return records::record<R>("ThemeContribution",
      records::field("label", &R::label),
      records::field("theme_type", &R::theme_type),
      records::field("path", &R::path));
}

struct RegistryThemeResult {
  // Namespace and name joined with a dot, as in "acme.night", both taken from the hit itself.
  std::string extension_id;
  std::string name;
  std::string namespace_;
  std::string description;
  std::uint64_t download_count = 0;
  std::string download_url;
  // Left empty by `registry_theme_results`, because a search answer says nothing about an
  // extension's themes; they become known once its manifest is read.
  std::vector<ThemeContribution> themes;
  // The hit's own title, or its `name` when it has none, so a list can show it without a further
  // check.
  std::string display_name;
  std::optional<std::string> icon_url;
  std::optional<double> average_rating;
  std::optional<std::uint64_t> review_count;
  // Stays empty when the registry gives no version, unlike in `ExtensionDetail`, where the gap is
  // filled with a text.
  std::optional<std::string> version;
  bool verified = false;
  // Compares ratings as floating-point numbers, so a record whose rating is NaN would not equal
  // its own copy.
  friend bool operator==(const RegistryThemeResult&, const RegistryThemeResult&) = default;
};

// Keys are snake_case here, so the registry's "downloadCount" goes out as "download_count";
// "namespace" again drops the member's underscore.
constexpr auto describe(records::tag<RegistryThemeResult>) {
  using R = RegistryThemeResult;
  return records::record<R>("RegistryThemeResult",
      records::field("extension_id", &R::extension_id),
      records::field("name", &R::name),
      records::field("namespace", &R::namespace_),
      records::field("description", &R::description),
      records::field("download_count", &R::download_count),
      records::field("download_url", &R::download_url),
      records::field("themes", &R::themes),
      records::field("display_name", &R::display_name),
      records::field("icon_url", &R::icon_url),
      records::field("average_rating", &R::average_rating),
      records::field("review_count", &R::review_count),
      records::field("version", &R::version),
      records::field("verified", &R::verified));
}

struct ExtensionDetail {
  // Made from the requested names rather than the answered ones, so it matches what the caller
  // asked for even if the registry spells them differently.
  std::string extension_id;
  std::string name;
  std::string namespace_;
  // Falls back to the requested name, not to the name in the registry's answer, when no title is
  // given.
  std::string display_name;
  std::string description;
  std::uint64_t download_count = 0;
  // Present in any detail that `extension_detail_from_registry` returns, since it fails before
  // filling the record when there is no address.
  std::string download_url;
  // Supplied by the caller and moved in as they are; an empty list does not make the detail fail.
  std::vector<ThemeContribution> themes;
  std::optional<std::string> icon_url;
  std::optional<double> average_rating;
  std::optional<std::uint64_t> review_count;
  // Holds the text "unknown" when the registry names no version, so it should not be parsed as a
  // version number without checking for that.
  std::string version;
  bool verified = false;
  // The address of the README file, not its text; empty when the registry lists none.
  std::optional<std::string> readme_url;
  std::optional<std::string> license;
  std::optional<std::string> repository_url;
  // The publisher's full name if given, otherwise the login name, otherwise empty.
  std::optional<std::string> publisher_display_name;
  std::vector<std::string> categories;
  friend bool operator==(const ExtensionDetail&, const ExtensionDetail&) = default;
};

// The optional members, from "icon_url" to "publisher_display_name", are passed on as the registry
// gave them, while gaps in version, verified and categories are already filled.
constexpr auto describe(records::tag<ExtensionDetail>) {
  using R = ExtensionDetail;
  return records::record<R>("ExtensionDetail",
      records::field("extension_id", &R::extension_id),
      records::field("name", &R::name),
      records::field("namespace", &R::namespace_),
      records::field("display_name", &R::display_name),
      records::field("description", &R::description),
      records::field("download_count", &R::download_count),
      records::field("download_url", &R::download_url),
      records::field("themes", &R::themes),
      records::field("icon_url", &R::icon_url),
      records::field("average_rating", &R::average_rating),
      records::field("review_count", &R::review_count),
      records::field("version", &R::version),
      records::field("verified", &R::verified),
      records::field("readme_url", &R::readme_url),
      records::field("license", &R::license),
      records::field("repository_url", &R::repository_url),
      records::field("publisher_display_name", &R::publisher_display_name),
      records::field("categories", &R::categories));
}

// One theme file written by an installation.
struct InstalledThemeInfo {
  std::string id;
  std::string label;
  // Plain text like `ThemeContribution::theme_type`, so the type does not limit it to the four
  // derived names.
  std::string theme_type;
  std::string file_path;
  friend bool operator==(const InstalledThemeInfo&, const InstalledThemeInfo&) = default;
};

constexpr auto describe(records::tag<InstalledThemeInfo>) {
  using R = InstalledThemeInfo;
  return records::record<R>("InstalledThemeInfo",
      records::field("id", &R::id),
      records::field("label", &R::label),
      records::field("theme_type", &R::theme_type),
      records::field("file_path", &R::file_path));
}

// ---- Derivations ----

// "light" for "vs", "hcDark" for "hc-black", "hcLight" for "hc-light",
// "dark" for anything else or nothing (compared exactly).
std::string theme_type_from_ui_theme(const std::optional<std::string>& ui_theme);

// The manifest's theme entries in order; entries without label or path are dropped.
std::vector<ThemeContribution> theme_contributions_from_manifest(const OvsxManifest& manifest);

// The search hits in order; a hit without a download address is dropped.
std::vector<RegistryThemeResult> registry_theme_results(const OvsxSearchResponse& response);

// The detail of the extension asked for as `requested_namespace`.`requested_name`,
// with the themes of its manifest (none when there is no manifest or it names none).
// Fails with "Extension has no files" or "Extension has no download URL".
Result<ExtensionDetail> extension_detail_from_registry(const OvsxExtensionDetail& detail,
                                                       std::string_view requested_namespace,
                                                       std::string_view requested_name,
                                                       std::vector<ThemeContribution> themes);

}  // namespace quaverlin::config_records

/*
 * Turns registry answers into the system's theme records without doing any input or output. Search
 * hits and manifest themes are filtered, so an incomplete item drops out and the rest survive,
 * whereas an extension's detail fails as a whole when it cannot be downloaded. Manifest themes are
 * derived first and then handed to `extension_detail_from_registry`.
 */
#include "config_records/theme_registry.hpp"

#include <fmt/format.h>

namespace quaverlin::config_records {

std::string theme_type_from_ui_theme(const std::optional<std::string>& ui_theme) {
  // An empty optional equals none of these texts, so a missing value falls through to "dark", as
  // does "vs-dark".
  if (ui_theme == "vs") return "light";
  if (ui_theme == "hc-black") return "hcDark";
  if (ui_theme == "hc-light") return "hcLight";
  return "dark";
}

std::vector<ThemeContribution> theme_contributions_from_manifest(const OvsxManifest& manifest) {
  std::vector<ThemeContribution> themes;
  if (!manifest.contributes) return themes;
  for (const auto& entry : manifest.contributes->themes) {
    // Tests presence, not content: an entry whose label is an empty text is kept.
    if (!entry.label || !entry.path) continue;
    // Initialised by position as label, type, path; all are strings, so a wrong order would
    // compile.
    themes.push_back({*entry.label, theme_type_from_ui_theme(entry.ui_theme), *entry.path});
  }
  return themes;
}

std::vector<RegistryThemeResult> registry_theme_results(const OvsxSearchResponse& response) {
  std::vector<RegistryThemeResult> results;
  for (const auto& ext : response.extensions) {
    // `files` is tested first because the second test dereferences it.
    if (!ext.files || !ext.files->download) continue;
    RegistryThemeResult hit;
    hit.extension_id = fmt::format("{}.{}", ext.namespace_, ext.name);
    hit.name = ext.name;
    hit.namespace_ = ext.namespace_;
    hit.description = ext.description.value_or("");
    hit.download_count = ext.download_count;
    hit.download_url = *ext.files->download;
    // The fallback applies when the title is absent; one that is present but empty is kept.
    hit.display_name = ext.display_name.value_or(ext.name);
    hit.icon_url = ext.files->icon;
    hit.average_rating = ext.average_rating;
    hit.review_count = ext.review_count;
    hit.version = ext.version;
    hit.verified = ext.verified.value_or(false);
    results.push_back(std::move(hit));
  }
  return results;
}

Result<ExtensionDetail> extension_detail_from_registry(const OvsxExtensionDetail& detail,
                                                       std::string_view requested_namespace,
                                                       std::string_view requested_name,
                                                       std::vector<ThemeContribution> themes) {
  if (!detail.files) return fail(AppError::user_message("Extension has no files"));
  if (!detail.files->download) return fail(AppError::user_message("Extension has no download URL"));
  ExtensionDetail out;
  // Built from the names asked for, while `name` and `namespace_` prefer the registry's. Asking
  // for "Acme" and "night" when the answer says "acme" gives the id "Acme.night" beside the
  // namespace "acme".
  out.extension_id = fmt::format("{}.{}", requested_namespace, requested_name);
  // The explicit string is needed because a string view does not convert to one implicitly, which
  // `value_or` requires.
  out.name = detail.name.value_or(std::string(requested_name));
  out.namespace_ = detail.namespace_.value_or(std::string(requested_namespace));
  out.display_name = detail.display_name.value_or(std::string(requested_name));
  out.description = detail.description.value_or("");
  out.download_count = detail.download_count;
  out.download_url = *detail.files->download;
  out.themes = std::move(themes);
  out.icon_url = detail.files->icon;
  out.average_rating = detail.average_rating;
  out.review_count = detail.review_count;
  out.version = detail.version.value_or("unknown");
  out.verified = detail.verified.value_or(false);
  out.readme_url = detail.files->readme;
  out.license = detail.license;
  out.repository_url = detail.repository;
  if (detail.published_by) {
    // The full name wins whenever present, even if empty; with neither name, the result stays
    // empty.
    out.publisher_display_name =
        detail.published_by->full_name ? detail.published_by->full_name : detail.published_by->login_name;
  }
  out.categories = detail.categories.value_or(std::vector<std::string>{});
  return out;
}

}  // namespace quaverlin::config_records

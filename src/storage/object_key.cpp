/*
 * Combines the project's slug, the current UTC month, a new id and the file's extension into one
 * relative key. The slug and the extension depend on their input alone, while the clock and the id
 * generator are read anew for every key, so two calls with the same names give different results.
 */
#include "storage/object_key.hpp"

#include <ctime>

#include <fmt/format.h>

#include "ids/random_ids.hpp"
#include "text/unicode_chars.hpp"
#include "text/utf8.hpp"
#include "time/clock.hpp"

namespace quaverlin::storage {

std::string project_key_slug(std::string_view project_name) {
  const std::string lower = text::lowercase_unicode(project_name);
  std::string slug;
  for (std::size_t pos = 0; pos < lower.size();) {
    const auto ch = text::next_utf8_char(lower, pos);
    // A negative code point fails before is_letter_or_number sees it and becomes a dash, as a
    // symbol does. " My App! " is "-my-app--" after this loop and "my-app" once trimmed.
    if (ch.code_point == '-' || (ch.code_point >= 0 && text::is_letter_or_number(ch.code_point))) {
      slug.append(ch.bytes);
    } else {
      slug.push_back('-');
    }
  }
  const auto first = slug.find_first_not_of('-');
  if (first == std::string::npos) return "uploads";
  return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string key_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? file_name : file_name.substr(dot + 1);
  if (extension.size() > 10 || extension.find('/') != std::string_view::npos) return "bin";
  return std::string(extension);
}

std::string build_object_key(std::string_view project_name, std::string_view file_name) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time::now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{}/{:04}-{:02}/{}.{}", project_key_slug(project_name), utc.tm_year + 1900, utc.tm_mon + 1,
                     ids::new_uuid_v4(), key_extension(file_name));
}

}  // namespace quaverlin::storage

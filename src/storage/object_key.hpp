#pragma once
// Where an uploaded attachment goes in a bucket: "<project slug>/<YYYY-MM>/
// <random id>.<extension>", below the provider's key prefix. The random id
// keeps two uploads of one name apart; the name itself stays out of the key.

#include <string>
#include <string_view>

namespace quaverlin::storage {

// The project's name lower-cased, every character that is neither a letter
// nor a number nor "-" made "-", "-" trimmed from both ends; "uploads" when
// nothing is left.
std::string project_key_slug(std::string_view project_name);

// The part of the file name after its last "." (the whole name without
// one), when at most 10 bytes and without "/"; otherwise "bin".
std::string key_extension(std::string_view file_name);

// The relative key for a new upload, this month (UTC) and a new id.
std::string build_object_key(std::string_view project_name, std::string_view file_name);

}  // namespace quaverlin::storage

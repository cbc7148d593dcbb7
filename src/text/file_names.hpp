#pragma once
// Names made safe for files, folders and e-mail addresses. Each maps
// character by character: runs are neither collapsed nor trimmed.

#include <string>
#include <string_view>

namespace quaverlin::text {

// ASCII letters, ASCII digits, "-" and "." kept; anything else "-".
// "Jane Doe" → "Jane-Doe".
std::string signature_email_local_part(std::string_view name);

// NUL, '"', '*', '/', ':', '<', '>', '?', '\' and '|' each become "_"; all
// else stays. "src/a:b?.txt" → "src_a_b_.txt".
std::string push_file_safe_chars(std::string_view text);

// Unicode letters and numbers and "_" kept, anything else "-", then ".json".
// "One Dark (Pro)" → "One-Dark--Pro-.json".
std::string theme_file_name(std::string_view theme_name);

// ASCII letters, ASCII digits, "_" and "-" kept, any other character (one
// per character, also outside ASCII) "-". "/home/dev/my_app" → "-home-dev-my_app".
std::string claude_project_dir_name(std::string_view working_dir);

}  // namespace quaverlin::text

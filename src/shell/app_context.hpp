#pragma once
// The application's fixed identity and its one window, as the shell reads
// them: nothing here comes from a file, the environment or the settings.

#include <string_view>

namespace quaverlin::shell {

inline constexpr std::string_view kProductName = "Quaverlin";
inline constexpr std::string_view kIdentifier = "com.quaverlin.desktop";
inline constexpr std::string_view kPackageDescription = "Your AI development workspace";
inline constexpr std::string_view kPackageName = "quaverlin";

// The D-Bus name under which the running instance is unique.
inline constexpr std::string_view kApplicationId = "com.quaverlin.desktop";

struct WindowDefinition {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // a path inside the front end
  int width;
  int height;
  int min_width;
  int min_height;
  bool resizable;
};

inline constexpr WindowDefinition kMainWindow{"main", "Quaverlin", "index.html", 1200, 800, 800, 600, true};

// The deep-link scheme the program owns.
inline constexpr std::string_view kDeepLinkScheme = "quaverlin";

// The scheme through which the web view loads the embedded front end; pages
// of this scheme and host are the local origin, everything else is remote.
inline constexpr std::string_view kAssetScheme = "quaverlin-app";
inline constexpr std::string_view kAssetHost = "localhost";
inline constexpr std::string_view kAssetOrigin = "quaverlin-app://localhost";

}  // namespace quaverlin::shell

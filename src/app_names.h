#pragma once

#include <string_view>

namespace tavrinel {

// The helper's names as the system knows it: the bundle identifier names its data folder and its
// key-store entry; the display name names its log folder.
inline constexpr std::string_view kBundleIdentifier = "com.wobrane.tavrinel.helper";
inline constexpr std::string_view kDisplayName = "Tavrinel Helper";

}  // namespace tavrinel

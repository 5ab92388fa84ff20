// The media environment of the web view: lets GStreamer inside WebKitGTK
// find our plugin for the "asset" scheme and allows that scheme as a media source.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace nembrosa::shell {

// Our GStreamer plugin for the asset scheme, installed in
// <prefix>/lib/<executable name>/gstreamer-1.0/.
inline constexpr std::string_view kAssetGstPluginFile = "libgstnembrosaasset.so";

struct EnvAssignment {
  std::string name;
  std::string value;
  bool operator==(const EnvAssignment&) const = default;
};

// Whether a regular file exists at the path, links followed.
using RegularFileExists = std::function<bool(const std::filesystem::path&)>;

// The variables to set for the executable at `executable`: "GST_PLUGIN_PATH"
// then "WEBKIT_GST_ALLOWED_URI_PROTOCOLS", or nothing at all when the plugin
// folder cannot be determined or holds no plugin file.
std::vector<EnvAssignment> media_environment(const std::filesystem::path& executable,
                                             const EnvLookup& env,
                                             const RegularFileExists& regular_file_exists);

// The same over the real process environment and file system, then setenv.
// setenv is not thread-safe: call it before any thread exists.
void apply_media_environment(const std::filesystem::path& executable);

}  // namespace nembrosa::shell

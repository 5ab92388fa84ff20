// The per-user folders of the application, as the shell resolves them.
#pragma once

#include <filesystem>
#include <string>

#include "core/env.hpp"
#include "common/error.hpp"

namespace nembrosa {

inline constexpr std::string_view kAppIdentifier = "com.nembrosa.daverizezi";

class AppPaths {
 public:
  virtual ~AppPaths() = default;
  // The user's data, configuration and cache folders, each joined with the identifier.
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  virtual Result<std::filesystem::path> app_config_dir() const = 0;
  virtual Result<std::filesystem::path> app_cache_dir() const = 0;
  // The user's documents and downloads folders (not joined with the identifier).
  virtual Result<std::filesystem::path> document_dir() const;
  virtual Result<std::filesystem::path> download_dir() const;
};

// Folders from the XDG base-directory variables, falling back to HOME.
class XdgAppPaths : public AppPaths {
 public:
  explicit XdgAppPaths(std::string identifier = std::string(kAppIdentifier),
                       EnvLookup env = process_env());

  Result<std::filesystem::path> app_data_dir() const override;
  Result<std::filesystem::path> app_config_dir() const override;
  Result<std::filesystem::path> app_cache_dir() const override;
  // XDG_DOCUMENTS_DIR and XDG_DOWNLOAD_DIR as user-dirs.dirs names them, else
  // HOME/Documents and HOME/Downloads.
  Result<std::filesystem::path> document_dir() const override;
  Result<std::filesystem::path> download_dir() const override;

 private:
  Result<std::filesystem::path> user_dir(std::string_view key, std::string_view fallback,
                                         std::string_view what) const;
  Result<std::filesystem::path> base(std::string_view xdg_var, std::string_view home_suffix,
                                     std::string_view what) const;
  std::string identifier_;
  EnvLookup env_;
};

}  // namespace nembrosa

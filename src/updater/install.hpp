// Installing an update package (a zip of the program's installed folder): download beside the
// installation, signature check before anything else, confined extraction, and the swap of the
// two folders by two renames. The earlier folder is removed at the next start.
#pragma once

#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace updater {

struct InstallOptions {
    std::filesystem::path install_dir;  // the running installation's folder
    std::string executable_name = "tessivane";  // must be in the package's top folder
    std::string public_key;                     // the trusted minisign key (file text or its base64)
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds idle_timeout{60000};
    // A package longer than this, or than the free space beside the installation, is refused while
    // it downloads: by its declared length before the first byte, else by the bytes received.
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
};

// Progress for the page: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::json& event)>;

// Blocking. On success install_dir holds the new program and the old one sits beside it as
// "<name>.old-<time>"; on failure the installation is as it was and the text says why
// ("signature verification failed" when the package is not signed by the trusted key, "update
// download refused: ..." when it is too large for the cap or the disk).
util::Status download_and_install(const UpdateInfo& update, const InstallOptions& options, const ProgressSink& progress);

// The install step alone, for a package already on disk.
util::Status install_package(const std::filesystem::path& package, const minisign::Signature& signature,
                             const InstallOptions& options);

// Removes "<install_dir>.old-*" folders and staging leftovers beside the installation.
void remove_previous_installations(const std::filesystem::path& install_dir);

}  // namespace updater

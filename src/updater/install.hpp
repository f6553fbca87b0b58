// Installing an update package (a zip of the program's installed folder): download into the
// installation, signature check before anything else (the signature names the version), confined
// extraction, and the swap of the installation's own files, named by the list the package
// carries, by renames. Only a folder that holds that list is updated; the earlier files are set
// aside in a folder whose name the updater records, and removed at the next start.
#pragma once

#include "models/install.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace updater {

// The package's list of the installation's own files and folders (names in the top folder, one a
// line, "#" comments): a folder holds an installation the package made when it holds this list.
inline constexpr const char PACKAGE_LIST[] = "tessivane.files";
// The updater's record, in the installation, of the folders it made there (exact names, one a line).
inline constexpr const char LEFTOVERS_RECORD[] = ".tessivane-leftovers";

struct InstallOptions {
    std::filesystem::path install_dir;  // the running installation's folder
    std::string executable_name = "tessivane";  // must be in the package's top folder
    std::string public_key;                     // the trusted minisign key (file text or its base64)
    std::chrono::milliseconds connect_timeout{15000};
    std::chrono::milliseconds idle_timeout{60000};
    // A package longer than this, or than the free space beside the installation, is refused while
    // it downloads: by its declared length before the first byte, else by the bytes received.
    std::uint64_t max_package_bytes = std::uint64_t{512} << 20;
    models::VolumeQueries volume;  // of the installation's volume: its free space, the extraction's blocks
};

// Progress for the page: {"event":"Started","data":{"contentLength":N|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
using ProgressSink = std::function<void(const nlohmann::json& event)>;

// The names the list in that folder gives, with the list itself; an error when the folder holds
// no readable list or the list does not name the program.
util::Result<std::vector<std::string>> read_package_list(const std::filesystem::path& folder,
                                                         const std::string& executable_name);

// Blocking. On success install_dir holds the new program's files and the old ones sit in
// "<install_dir>/.tessivane-old-<time>"; on failure the installation is as it was and the text
// says why ("... update it the way it was installed" for a folder the package did not make,
// "signature verification failed" when the package is not signed by the trusted key, "update
// package refused: ..." when its signature names another version, "update refused: ..." for a
// version not newer than the running one or an address that is not https, "update download
// refused: ..." when it is too large for the cap or the disk).
util::Status download_and_install(const UpdateInfo& update, const InstallOptions& options, const ProgressSink& progress);

// The install step alone, for a package already on disk, offered as `version`.
util::Status install_package(const std::filesystem::path& package, const minisign::Signature& signature,
                             const std::string& version, const InstallOptions& options);

// Removes the folders the record in install_dir names, and the names it could remove from it.
void remove_previous_installations(const std::filesystem::path& install_dir);

}  // namespace updater

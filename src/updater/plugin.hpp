// The shell's updater as the page calls it ("plugin:updater|check", "plugin:updater|
// download_and_install"): the feed and key of the build, the running version and installation by
// default.
#pragma once

#include "updater/install.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace updater {

struct PluginConfig {
    std::string feed_url;         // service host + "/api/v1/desktop/updates"
    std::string current_version;  // the program's version
    std::chrono::milliseconds check_timeout{30000};
    InstallOptions install;
};

// The build's values: the feed from the endpoints record, the key from the build setting, the
// folder of the running executable as the installation.
PluginConfig default_config();

// One updater: its configuration and every update its checks found, by version. Both windows'
// pages check on their own; each confirms the version its check showed, so a later check from the
// other page never changes what a confirmation installs. Any thread may run its commands.
class Plugin {
public:
    explicit Plugin(PluginConfig config = default_config()) : config_(std::move(config)) {}

    // Blocking. "check" answers the update record for the page, or null; it keeps what it found for
    // "download_and_install" {version}, which installs the record a check found for that version
    // (an error when no check found one).
    util::Result<nlohmann::json> run_command(std::string_view command, const nlohmann::json& args,
                                             const ProgressSink& progress);

private:
    const PluginConfig config_;
    std::mutex mu_;
    std::map<std::string, UpdateInfo> found_;
};

}  // namespace updater

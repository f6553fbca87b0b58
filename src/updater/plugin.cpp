// The updater plugin's state: the configuration and every update a check found, by version.
#include "updater/plugin.hpp"

#include "config/log.hpp"
#include "net/endpoints.hpp"
#include "updater/build_settings.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace updater {
namespace {

std::mutex PLUGIN_LOCK;
std::optional<PluginConfig> CONFIG;
// Both windows' pages check on their own; each confirms the version its check showed, so a later
// check from the other page never changes what a confirmation installs.
std::map<std::string, UpdateInfo> FOUND;

std::filesystem::path running_installation() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

PluginConfig config() {
    std::lock_guard lock(PLUGIN_LOCK);
    if (!CONFIG) CONFIG = default_config();
    return *CONFIG;
}

}  // namespace

PluginConfig default_config() {
    PluginConfig c;
    c.feed_url = net::endpoints().api_base_url + "/api/v1/desktop/updates";
    c.current_version = TESSIVANE_VERSION;
    c.install.install_dir = running_installation();
    c.install.public_key = build::PUBLIC_KEY;
    return c;
}

void set_config_for_testing(PluginConfig c) {
    std::lock_guard lock(PLUGIN_LOCK);
    CONFIG = std::move(c);
    FOUND.clear();
}

util::Result<nlohmann::json> run_command(std::string_view command, const nlohmann::json& args, const ProgressSink& progress) {
    const PluginConfig c = config();
    if (command == "check") {
        auto found = check({c.feed_url, c.current_version, c.check_timeout});
        if (!found) return util::err(found.error());
        if (!*found) return nlohmann::json(nullptr);
        std::lock_guard lock(PLUGIN_LOCK);
        FOUND.insert_or_assign((*found)->version, **found);
        return (*found)->to_page();
    }
    if (command == "download_and_install") {
        const nlohmann::json version = args.is_object() ? args.value("version", nlohmann::json()) : nlohmann::json();
        if (!version.is_string()) return util::err("download_and_install needs the version to install");
        std::optional<UpdateInfo> update;
        {
            std::lock_guard lock(PLUGIN_LOCK);
            if (auto it = FOUND.find(version.get<std::string>()); it != FOUND.end()) update = it->second;
        }
        if (!update) return util::err("no update v" + version.get<std::string>() + " to install: check for updates first");
        config::log_info("APP", "installing update " + update->version + " into " + c.install.install_dir.string());
        if (auto st = download_and_install(*update, c.install, progress); !st) {
            config::log_error("APP", "update install failed: " + st.error());
            return util::err(st.error());
        }
        config::log_info("APP", "update " + update->version + " installed");
        return nlohmann::json(nullptr);
    }
    return util::err("updater command " + std::string(command) + " is not offered");
}

}  // namespace updater

// The updater plugin's state: the configuration and the update the last check found.
#include "updater/plugin.hpp"

#include "config/log.hpp"
#include "net/endpoints.hpp"
#include "updater/build_settings.hpp"

#include <mutex>
#include <optional>

namespace updater {
namespace {

std::mutex PLUGIN_LOCK;
std::optional<PluginConfig> CONFIG;
std::optional<UpdateInfo> PENDING;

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
    PENDING.reset();
}

util::Result<nlohmann::json> run_command(std::string_view command, const nlohmann::json&, const ProgressSink& progress) {
    const PluginConfig c = config();
    if (command == "check") {
        auto found = check({c.feed_url, c.current_version, c.check_timeout});
        if (!found) return util::err(found.error());
        std::lock_guard lock(PLUGIN_LOCK);
        PENDING = *found;
        if (!*found) return nlohmann::json(nullptr);
        return (*found)->to_page();
    }
    if (command == "download_and_install") {
        std::optional<UpdateInfo> update;
        {
            std::lock_guard lock(PLUGIN_LOCK);
            update = PENDING;
        }
        if (!update) return util::err("no update to install: check for updates first");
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

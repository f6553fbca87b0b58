// The updater plugin: the build's configuration and the commands of one updater.
#include "updater/plugin.hpp"

#include "config/log.hpp"
#include "net/endpoints.hpp"
#include "updater/build_settings.hpp"

#include <optional>

namespace updater {
namespace {

// Takes the folder of the running program from the link Linux keeps for each process. If that
// cannot be read, the current folder is used.
std::filesystem::path running_installation() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

}  // namespace

// What is not set here, such as the program's name, the timeouts and the size cap, keeps the
// defaults of its struct.
PluginConfig default_config() {
    PluginConfig c;
    c.feed_url = net::endpoints().api_base_url + "/api/v1/desktop/updates";
    c.current_version = TESSIVANE_VERSION;
    c.install.install_dir = running_installation();
    c.install.public_key = build::PUBLIC_KEY;
    return c;
}

util::Result<nlohmann::json> Plugin::run_command(std::string_view command, const nlohmann::json& args,
                                                 const ProgressSink& progress) {
    const PluginConfig& c = config_;
    if (command == "check") {
        auto found = check({c.feed_url, c.current_version, c.check_timeout});
        if (!found) return util::err(found.error());
        if (!*found) return nlohmann::json(nullptr);
        // Taken after the check has returned, so other commands do not wait for it.
        std::lock_guard lock(mu_);
        // A later check that finds the same version replaces the earlier entry.
        found_.insert_or_assign((*found)->version, **found);
        return (*found)->to_page();
    }
    if (command == "download_and_install") {
        // value() throws on anything but an object, hence the test first.
        const nlohmann::json version = args.is_object() ? args.value("version", nlohmann::json()) : nlohmann::json();
        if (!version.is_string()) return util::err("download_and_install needs the version to install");
        std::optional<UpdateInfo> update;
        {
            // The entry is copied out under the lock, so the long install runs without holding it.
            std::lock_guard lock(mu_);
            if (auto it = found_.find(version.get<std::string>()); it != found_.end()) update = it->second;
        }
        // The page names a version and nothing more; address and signature come from what an
        // earlier check stored.
        if (!update) return util::err("no update v" + version.get<std::string>() + " to install: check for updates first");
        config::log_info("APP", "installing update " + update->version + " into " + c.install.install_dir.string());
        if (auto st = download_and_install(*update, c.install, progress); !st) {
            config::log_error("APP", "update install failed: " + st.error());
            return util::err(st.error());
        }
        config::log_info("APP", "update " + update->version + " installed");
        // Null means installed here, while from "check" it means that there is no update.
        return nlohmann::json(nullptr);
    }
    return util::err("updater command " + std::string(command) + " is not offered");
}

}  // namespace updater

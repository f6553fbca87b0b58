// The models list from the manifest (online, cache, built-in) and the models folder; deletion.
#include "models/state.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "models/download.hpp"
#include "models/install.hpp"
#include "models/manifest.hpp"
#include "models/model_id.hpp"
#include "util/json_write.hpp"
#include "util/utf8.hpp"

namespace fs = std::filesystem;

namespace models {
namespace {

// Listing awaits the online manifest and stores a fetched one as the cache that a later call can
// fall back to. Whether a model is installed is then read from disk, not from the manifest.
// Deletion works on the same folder, and both check an id before joining it to a path.
constexpr const char* STATE_TAG = "MODELS";

}  // namespace

boost::asio::awaitable<nlohmann::ordered_json> get_local_models_state() {
    const fs::path dir = config::models_dir();
    Manifest manifest;
    auto fetched = co_await fetch_manifest();
    if (fetched) {
        // The cache is written first because the next line moves the manifest out of fetched.
        write_manifest_cache(dir, *fetched);
        manifest = std::move(fetched).value();
    } else {
        config::log_info(STATE_TAG, "online manifest unavailable (" + fetched.error() + "), falling back to cache/static list");
        auto cached = read_manifest_cache(dir);
        manifest = cached ? std::move(*cached) : static_model_list();
    }
    std::vector<ManifestModel> list = manifest.models;
    // A manifest naming just silero-vad gains the other two at its end, in this order.
    for (const char* id : {"faster-whisper-tiny", "faster-whisper-base", "silero-vad"}) {
        bool contained = false;
        for (const auto& e : list) contained = contained || e.id == id;
        if (!contained) list.push_back(ManifestModel{id});
    }
    nlohmann::ordered_json models = nlohmann::ordered_json::array();
    for (const auto& e : list) {
        // An id such as "../x" would take the folder probe outside dir, so its entry is dropped.
        if (!is_valid_model_id(e.id)) continue;
        std::error_code ec;
        nlohmann::ordered_json m;
        m["id"] = e.id;
        // With ec, a failing probe gives false instead of throwing.
        m["installed"] = fs::is_directory(dir / e.id, ec);
        m["size_bytes"] = util::json::or_null(e.size_bytes);
        m["version"] = util::json::or_null(e.version);
        m["description_zh"] = util::json::or_null(e.description_zh);
        m["description_en"] = util::json::or_null(e.description_en);
        models.push_back(std::move(m));
    }
    nlohmann::ordered_json state;
    state["models_dir"] = util::to_utf8_lossy(dir.native());
    state["models"] = std::move(models);
    co_return state;
}

util::Status delete_model(const std::string& id) {
    if (!is_valid_model_id(id)) return util::err("非法模型 id: " + id);
    if (download_in_progress(id)) return util::err("模型正在下载中，请等待下载结束后再删除");
    const fs::path dir = config::models_dir();
    // A failure here returns before the leftovers are touched.
    if (auto s = remove_folder_tree(dir / id); !s) return util::err("删除模型失败: " + s.error());
    std::error_code ec;
    // ec goes unread, so a leftover archive does not fail the deletion.
    fs::remove(dir / (".tmp-" + id + ".zip"), ec);
    (void)remove_folder_tree(dir / (".extract-" + id));
    config::log_info(STATE_TAG, "model deleted: " + id);
    return {};
}

}  // namespace models

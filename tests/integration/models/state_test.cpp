// The models list: the online manifest, then its cache, then the built-in list, with the log line
// of the fall-back; bare entries for the known models; invalid ids left out.
#include "model_server.hpp"

#include "models/manifest.hpp"
#include "models/state.hpp"

namespace fs = std::filesystem;

namespace {

using test::FakeReply;

class ModelsState : public test::ModelServer {
protected:
    // Keeps the order of the list, which the tests compare as well as the ids.
    std::vector<std::string> ids(const nlohmann::ordered_json& state) {
        std::vector<std::string> out;
        for (const auto& m : state["models"]) out.push_back(m["id"]);
        return out;
    }
};

TEST_F(ModelsState, OnlineThenCacheThenBuiltIn) {
    // The manifest's one valid entry comes first in the result, followed by the known models it
    // does not mention. The ids "../x" and "" are dropped.
    manifest(R"({"models": [{"id": "faster-whisper-base", "size_bytes": 5, "version": "1"}, {"id": "../x"}, {"id": ""}]})");
    fs::create_directories(models_dir / "faster-whisper-tiny");
    test::write_bytes(models_dir / "silero-vad", "a file, not a folder");
    auto state = run(models::get_local_models_state());
    EXPECT_EQ(state["models_dir"], models_dir.string());
    EXPECT_EQ(ids(state), (std::vector<std::string>{"faster-whisper-base", "faster-whisper-tiny", "silero-vad"}));
    // Compared as text, so the order of the keys counts too, and fields the manifest lacks must
    // appear as null.
    EXPECT_EQ(state["models"][0].dump(),
              R"({"id":"faster-whisper-base","installed":false,"size_bytes":5,"version":"1","description_zh":null,"description_en":null})");
    EXPECT_EQ(state["models"][1]["installed"], true);
    EXPECT_EQ(state["models"][2]["installed"], false);
    EXPECT_TRUE(fs::exists(models_dir / models::MANIFEST_CACHE_NAME));

    // Offline: the cache, with one log line saying why.
    service.route("GET", test::MANIFEST_PATH, FakeReply::empty(404));
    // The size of 5 can only come from the cache now, since the built-in entry has a null size, as
    // checked further down.
    state = run(models::get_local_models_state());
    EXPECT_EQ(state["models"][0]["size_bytes"], 5);
    auto log = support::log_messages(appdata.app_dir(), "MODELS");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "online manifest unavailable (获取模型清单失败: HTTP 404 Not Found), falling back to cache/static list");

    // No usable cache: the built-in list.
    test::write_bytes(models_dir / models::MANIFEST_CACHE_NAME, "{\"models\": [");
    // An empty body with status 200 gets past the HTTP check and fails in the parser, hence the
    // other message in the log.
    service.route("GET", test::MANIFEST_PATH, FakeReply::json(200, ""));
    state = run(models::get_local_models_state());
    EXPECT_EQ(ids(state), (std::vector<std::string>{"faster-whisper-tiny", "faster-whisper-base", "silero-vad"}));
    EXPECT_TRUE(state["models"][1]["size_bytes"].is_null());
    log = support::log_messages(appdata.app_dir(), "MODELS");
    // rfind with position 0 tests for a prefix; the parser's own wording after it is left open.
    EXPECT_EQ(log.back().rfind("online manifest unavailable (模型清单解析失败: ", 0), 0u) << log.back();

    // With no server at all, the error has the same prefix as an HTTP error status.
    service.stop();
    auto fetched = run(models::fetch_manifest());
    EXPECT_EQ(fetched.error().rfind("获取模型清单失败: ", 0), 0u);
}

TEST_F(ModelsState, NoModelsFolder) {
    // Valid JSON without a models list still yields the three known models.
    service.route("GET", test::MANIFEST_PATH, FakeReply::json(200, "{}"));
    auto state = run(models::get_local_models_state());
    EXPECT_EQ(ids(state).size(), 3u);
    for (const auto& m : state["models"]) EXPECT_EQ(m["installed"], false);
    // Asking for the state must not create the folder, not even to hold a cache.
    EXPECT_FALSE(fs::exists(models_dir));
}

}  // namespace

// The registered command table: every row there is has its table mode, and the window rows
// answer what they answer when their window is missing.
#include "app/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

using nlohmann::json;

namespace {

// The command table's names and modes (true: async). The history rows wait for the history tool
// off the page's call thread.
const std::map<std::string, bool> TABLE = {
    {"apply_hosted_asr_config", true}, {"apply_subtitle_style", false}, {"clear_subtitle_history", true},
    {"close_settings_panel", false},   {"delete_model", true},          {"delete_subtitle_history", true},
    {"download_model", true},          {"exit_app", false},             {"export_subtitle_history", true},
    {"flush_usage", false},            {"frontend_log", false},         {"get_audio_level", false},
    {"get_audio_settings", false},     {"get_auth_token", false},       {"get_backend_running", false},
    {"get_diagnostics_report", true},  {"get_gateway_regions", true},   {"get_invite_code", true},
    {"get_ipc_connected", false},      {"get_local_models_state", true}, {"get_onboarding_status", false},
    {"get_settings", false},           {"get_subtitle_history", true}, {"get_subtitle_style", false},
    {"get_subtitle_window_size", false}, {"get_user_devices", true},    {"get_window_locked", false},
    {"hide_overlay", false},           {"list_audio_devices", false},   {"open_log_folder", false},
    {"open_settings_panel", false},    {"reload_asr_config", true},     {"reload_translation_config", true},
    {"reset_onboarding_status", false}, {"reset_overlay_position", false}, {"revoke_device", true},
    {"run_diagnostics", true},         {"save_settings", false},        {"save_shortcuts", false},
    {"set_audio_device", false},       {"set_auth_token", false},       {"set_capture_mode", false},
    {"set_onboarding_status", false},  {"set_subtitle_window_size", false}, {"set_window_locked", false},
    {"show_overlay", false},           {"start_desktop_login", true},   {"start_dragging", false},
    {"submit_feedback", true},
};

class DispatcherTable : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("tessivane-table-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        app::register_all(d);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    util::Result<json> call(const std::string& name, json args = json::object()) {
        std::promise<util::Result<nlohmann::ordered_json>> p;
        auto f = p.get_future();
        EXPECT_TRUE(d.invoke(name, args, nullptr, [&](util::Result<nlohmann::ordered_json> r) {
            p.set_value(std::move(r));
        })) << name;
        auto r = f.get();
        if (!r) return util::err(r.error());
        return json(*r);
    }

    std::filesystem::path dir;
    fake::FakeShell shell;
    app::Dispatcher d{shell, nullptr};
};

TEST_F(DispatcherTable, EveryRowIsInTheTableWithItsMode) {
    EXPECT_EQ(TABLE.size(), 49u);
    ASSERT_GT(d.size(), 0u);
    for (const auto& [name, async] : TABLE) {
        if (!d.has(name)) continue;  // rows come with the module that owns the body
        EXPECT_EQ(*d.mode(name) == app::Dispatcher::Mode::Async, async) << name;
    }
    for (const char* name : {"get_settings", "save_settings", "open_settings_panel", "start_dragging",
                             "set_subtitle_window_size", "apply_subtitle_style", "frontend_log"})
        EXPECT_TRUE(d.has(name)) << name;
}

TEST_F(DispatcherTable, RecordsKeepTheirDeclarationOrder) {
    std::promise<util::Result<nlohmann::ordered_json>> p;
    auto f = p.get_future();
    d.invoke("get_subtitle_style", json::object(), nullptr, [&](auto r) { p.set_value(std::move(r)); });
    EXPECT_EQ(f.get()->dump().rfind(R"({"font_size":24,"font_color":"#ffffff","show_source")", 0), 0u);
}

TEST_F(DispatcherTable, WindowRowsWithoutWindows) {
    EXPECT_EQ(call("open_settings_panel").error(), "overlay window not found");
    EXPECT_EQ(*call("show_overlay"), json(nullptr));
    EXPECT_EQ(*call("hide_overlay"), json(nullptr));
    EXPECT_EQ(*call("close_settings_panel"), json(nullptr));
    EXPECT_EQ(shell.events("settingsClosed").size(), 1u);
    EXPECT_EQ(*call("get_window_locked"), false);
    EXPECT_EQ(*call("set_subtitle_window_size", {{"width", 5000}, {"height", 10}}), json(nullptr));
    EXPECT_EQ(*call("get_subtitle_window_size"), (json{{"width", 1200}, {"height", 80}}));
    EXPECT_EQ(call("set_subtitle_window_size", {{"width", 4294967296ll}, {"height", 10}}).error(),
              "invalid args `width` for command `set_subtitle_window_size`: invalid value: integer `4294967296`, "
              "expected u32");
}

}  // namespace

// The registered command table: its rows are the table's commands with their modes and argument
// types, and the window rows answer what they answer when their window is missing.
#include "app/dispatcher.hpp"
#include "support/fake_shell.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <vector>

using nlohmann::json;

namespace {

using Arguments = std::vector<app::Dispatcher::Argument>;

// What is expected of one command. The arguments are listed in declaration order, and that order
// is part of the comparison.
struct TableRow {
    bool async;
    Arguments arguments;
};

// The command table: names, modes and argument keys with their types. The history rows wait for
// the history tool off the page's call thread, so they are async here.
const std::map<std::string, TableRow> TABLE = {
    {"apply_hosted_asr_config", {true, {{"token", "text"}}}},
    {"apply_subtitle_style", {false, {{"style", "any JSON"}}}},
    {"cancel_desktop_login", {false, {}}},
    {"clear_subtitle_history", {true, {}}},
    {"close_settings_panel", {false, {}}},
    {"delete_model", {true, {{"id", "text"}}}},
    {"delete_subtitle_history", {true, {{"id", "unsigned integer"}}}},
    {"download_model", {true, {{"id", "text"}}}},
    {"exit_app", {false, {}}},
    {"export_subtitle_history", {true, {{"format", "text"}, {"since", "optional text"}, {"until", "optional text"}}}},
    {"flush_usage", {false, {}}},
    {"frontend_log", {false, {{"message", "text"}}}},
    {"get_audio_level", {false, {}}},
    {"get_audio_settings", {false, {}}},
    {"get_auth_token", {false, {}}},
    {"get_backend_running", {false, {}}},
    {"get_diagnostics_report", {true, {{"upload", "boolean"}}}},
    {"get_gateway_regions", {true, {}}},
    {"get_invite_code", {true, {}}},
    {"get_ipc_connected", {false, {}}},
    {"get_local_models_state", {true, {}}},
    {"get_onboarding_status", {false, {}}},
    {"get_settings", {false, {}}},
    {"get_subtitle_history", {true, {{"limit", "unsigned integer"}}}},
    {"get_subtitle_style", {false, {}}},
    {"get_subtitle_window_size", {false, {}}},
    {"get_user_devices", {true, {}}},
    {"get_window_locked", {false, {}}},
    {"hide_overlay", {false, {}}},
    {"list_audio_devices", {false, {}}},
    {"open_log_folder", {true, {}}},
    {"open_settings_panel", {false, {}}},
    {"reload_asr_config", {true, {}}},
    {"reload_translation_config", {true, {}}},
    {"reset_onboarding_status", {false, {}}},
    {"reset_overlay_position", {false, {}}},
    {"revoke_device", {true, {{"deviceId", "text"}}}},
    {"run_diagnostics", {true, {}}},
    {"save_settings", {false, {{"settings", "any JSON"}}}},
    {"save_shortcuts", {false, {{"toggleOverlay", "text"}, {"toggleLock", "text"}}}},
    {"set_audio_device", {false, {{"deviceId", "text"}, {"kind", "text"}}}},
    {"set_auth_token", {false, {{"token", "text"}}}},
    {"set_capture_mode", {false, {{"mode", "text"}}}},
    {"set_shortcut_recording", {false, {{"recording", "boolean"}}}},
    {"set_onboarding_status", {false, {{"completed", "boolean"}, {"step", "optional unsigned 8-bit"}}}},
    {"set_subtitle_window_size", {false, {{"width", "unsigned 32-bit"}, {"height", "unsigned 32-bit"}}}},
    {"set_window_locked", {false, {{"locked", "boolean"}}}},
    {"show_overlay", {false, {}}},
    {"start_desktop_login", {true, {}}},
    {"start_dragging", {false, {}}},
    {"submit_feedback", {true, {{"comment", "text"}, {"category", "optional text"}}}},
};

// Flattens an argument list to one string, so that a mismatch prints readably and a changed order
// counts as a difference. One boolean argument locked gives "locked: boolean; ", and a command
// without arguments gives an empty string.
std::string describe(const Arguments& arguments) {
    std::string out;
    for (const auto& a : arguments) out += a.key + ": " + a.type + "; ";
    return out;
}

// Gives each test the real command table on a fake shell with no windows, and an empty application
// folder, so that commands which read or write settings start from nothing.
class DispatcherTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the path, which is why it is emptied before use.
        dir = std::filesystem::temp_directory_path() / ("tessivane-table-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        ::setenv("APPDATA", dir.c_str(), 1);
        // Comes after APPDATA is set, so that registration and the calls that follow see the
        // temporary folder.
        app::register_all(d);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs a command that must be in the table and waits for its reply, async rows included. The
    // result is turned into plain json, which sorts keys, so a test about key order has to call
    // invoke itself.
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

// Compares in both directions: each expected command must be registered with the right mode and
// arguments, and no registered command may be absent from TABLE. Adding a command therefore means
// adding its row here too.
TEST_F(DispatcherTable, EveryRowIsInTheTableWithItsMode) {
    for (const auto& [name, row] : TABLE) {
        SCOPED_TRACE(name);
        // The mode is dereferenced below, so a missing command is reported and skipped; the
        // remaining rows are still checked.
        if (!d.has(name)) {
            ADD_FAILURE() << "a command of the table has no row";
            continue;
        }
        EXPECT_EQ(*d.mode(name) == app::Dispatcher::Mode::Async, row.async);
        EXPECT_EQ(describe(d.arguments(name)), describe(row.arguments));
    }
    // The reverse direction, which catches a command that was registered but not listed.
    for (const auto& name : d.names()) EXPECT_TRUE(TABLE.count(name)) << name << " is a row but not a command of the table";
}

TEST_F(DispatcherTable, RecordsKeepTheirDeclarationOrder) {
    std::promise<util::Result<nlohmann::ordered_json>> p;
    auto f = p.get_future();
    // Keeps the reply as ordered_json instead of going through call(), which would lose the order
    // under test.
    d.invoke("get_subtitle_style", json::object(), nullptr, [&](auto r) { p.set_value(std::move(r)); });
    // rfind with position 0 can match only at the start, so this is a prefix test. Sorted keys
    // would put font_color before font_size and fail it.
    EXPECT_EQ(f.get()->dump().rfind(R"({"font_size":24,"font_color":"#ffffff","show_source")", 0), 0u);
}

// The shell has no windows here. Opening the panel is an error, while showing, hiding and closing
// succeed with null. The steps share one dispatcher, so their order matters.
TEST_F(DispatcherTable, WindowRowsWithoutWindows) {
    EXPECT_EQ(call("open_settings_panel").error(), "overlay window not found");
    EXPECT_EQ(*call("show_overlay"), json(nullptr));
    EXPECT_EQ(*call("hide_overlay"), json(nullptr));
    EXPECT_EQ(*call("close_settings_panel"), json(nullptr));
    // The event is sent once even though there was no panel to close.
    EXPECT_EQ(shell.events("settingsClosed").size(), 1u);
    EXPECT_EQ(*call("get_window_locked"), false);
    // Sizes outside the limits are clamped, not refused: 5000 by 10 is read back below as 1200 by
    // 80. The size is remembered without an overlay window.
    EXPECT_EQ(*call("set_subtitle_window_size", {{"width", 5000}, {"height", 10}}), json(nullptr));
    EXPECT_EQ(*call("get_subtitle_window_size"), (json{{"width", 1200}, {"height", 80}}));
    // Clamping applies only to numbers that fit the argument type; 4294967296 is one too large for
    // 32 bits and is refused while decoding.
    EXPECT_EQ(call("set_subtitle_window_size", {{"width", 4294967296ll}, {"height", 10}}).error(),
              "invalid args `width` for command `set_subtitle_window_size`: invalid value: integer `4294967296`, "
              "expected u32");
}

}  // namespace

// Settings updaters and the plain settings commands, on a sandboxed application folder.
#include "config/commands.hpp"
#include "config/patch.hpp"
#include "config/store.hpp"
#include "config/updaters.hpp"
#include "support/config_sandbox.hpp"
#include "support/foreign_lock.hpp"
#include "util/json_write.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

class Updaters : public ::testing::Test {
protected:
    test::ConfigSandbox box;
    config::Settings on_disk() const {
        return *config::parse_settings(box.read(box.app_dir() / "config" / "settings.json"));
    }
};

TEST_F(Updaters, PhysicalToLogicalPositions) {
    struct Case {
        std::int32_t x, y;
        double scale;
        std::int32_t lx, ly;
    };
    const Case cases[] = {
        {1921, -3, 1.5, 1281, -2},
        {1921, -3, 0.0, 1921, -3},
        {1921, -3, -1.0, 1921, -3},
        {1921, -3, std::nan(""), 0, 0},
        {5, -5, 2.0, 3, -3},  // halves away from zero
        {2147483647, -2147483647 - 1, 1e-300, 2147483647, -2147483647 - 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(config::save_settings_panel_geometry(c.x, c.y, c.scale, 800, 600).ok());
        EXPECT_EQ(on_disk().settings_panel, (config::SettingsPanel{c.lx, c.ly, 800, 600})) << c.scale;
    }
}

TEST_F(Updaters, OverlayGeometryAndSizes) {
    ASSERT_TRUE(config::save_overlay_geometry(3000, 0, 1.25, std::nullopt).ok());
    auto s = on_disk();
    EXPECT_EQ(s.subtitle_style.position_x, 2400);
    EXPECT_TRUE(s.subtitle_style.position_migrated);
    EXPECT_EQ(s.subtitle_window, (config::SubtitleWindow{1000, 120}));

    ASSERT_TRUE(config::save_overlay_geometry(3000, 0, 1.25, std::pair{2000, 60}).ok());
    EXPECT_EQ(on_disk().subtitle_window, (config::SubtitleWindow{1200, 80}));

    auto clamped = config::save_subtitle_window_size(100, 1000);
    ASSERT_TRUE(clamped.ok());
    EXPECT_EQ(*clamped, (config::SubtitleWindow{320, 400}));
    EXPECT_EQ(on_disk().subtitle_window, (config::SubtitleWindow{320, 400}));

    ASSERT_TRUE(config::save_overlay_placement(-10, 20, 5000, 100).ok());
    EXPECT_EQ(on_disk().subtitle_window.width, 5000u);
    config::load_settings();
    EXPECT_EQ(on_disk().subtitle_window.width, 1200u);

    ASSERT_TRUE(config::save_overlay_reset().ok());
    s = on_disk();
    EXPECT_EQ(s.subtitle_style.position_x, -32000);
    EXPECT_EQ(s.subtitle_style.position_y, -32000);
    EXPECT_FALSE(s.window_locked);
}

TEST_F(Updaters, AudioDeviceCommand) {
    auto bad = config::set_audio_device("Output", "x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "invalid device kind: Output, expected 'input' or 'output'");

    auto out = config::set_audio_device("output", "sink.a");
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->output_device, "sink.a");
    ASSERT_TRUE(config::set_audio_device("input", "mic.b").ok());
    auto view = config::get_audio_settings();
    EXPECT_EQ(view.input_device, "mic.b");
    EXPECT_EQ(view.output_device, "sink.a");
    EXPECT_EQ(*util::json::write_compact(config::to_json(view)),
              R"({"input_device":"mic.b","output_device":"sink.a","capture_mode":"loopback"})");
    EXPECT_NE(box.log_text().find("[CONFIG] INFO\naudio device updated: input=mic.b, output=sink.a\n"),
              std::string::npos);
    ASSERT_TRUE(config::set_audio_device("output", "").ok());
    EXPECT_EQ(on_disk().audio.output_device, "");

    auto mode = config::set_capture_mode("microphone");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(*mode, "microphone");
    EXPECT_NE(box.log_text().find("capture mode updated: microphone"), std::string::npos);
}

TEST_F(Updaters, LockShortcutsOnboarding) {
    ASSERT_TRUE(config::set_window_locked(true).ok());
    EXPECT_TRUE(on_disk().window_locked);
    EXPECT_NE(box.log_text().find("[CONFIG] INFO\nwindow locked=true\n"), std::string::npos);

    auto s = config::load_settings();
    s.extra["shortcuts"] = {{"toggle_lock", "a"}, {"toggle_overlay", "b"}, {"third", "c"}};
    {
        auto g = config::lock_settings();
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    ASSERT_TRUE(config::save_shortcuts_section("Ctrl+Shift+H", "Ctrl+Shift+L").ok());
    EXPECT_EQ(on_disk().extra.at("shortcuts"),
              (nlohmann::json{{"toggle_lock", "Ctrl+Shift+L"}, {"toggle_overlay", "Ctrl+Shift+H"}}));

    EXPECT_EQ(*util::json::write_compact(config::to_json(config::get_onboarding_status())),
              R"({"completed":false,"step":null})");
    ASSERT_TRUE(config::set_onboarding_status(false, 3).ok());
    EXPECT_EQ(*util::json::write_compact(config::to_json(config::get_onboarding_status())),
              R"({"completed":false,"step":3})");
    ASSERT_TRUE(config::reset_onboarding_status().ok());
    EXPECT_EQ(config::get_onboarding_status().step, std::nullopt);
}

// Another process sitting on the lock file: the interface thread never waits for it (its saves
// fail at once and change nothing), while a save elsewhere waits and goes through once it is
// let go, and this process's loads go on meanwhile.
TEST_F(Updaters, LockFileHeldByAnotherProcessIsWaitedForOffTheInterfaceThread) {
    ASSERT_TRUE(config::save_window_locked(true).ok());
    const auto settings = box.app_dir() / "config" / "settings.json";
    const std::string before = box.read(settings);
    test::ForeignSettingsLock holder(box.app_dir());
    ASSERT_TRUE(holder.held()) << "the other process never took the lock";

    std::atomic<bool> background_done{false};
    util::Status background = util::err("not run");
    std::thread saver([&] {
        background = config::save_window_locked(false);
        background_done = true;
    });

    config::set_interface_thread();
    const bool locked = config::load_settings().window_locked;
    auto saved = config::save_window_locked(!locked);
    const auto patched = config::apply_settings_patch({{"language", "de"}}, std::nullopt);
    config::set_interface_thread(std::thread::id());
    EXPECT_TRUE(locked);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "settings are locked by another process");
    ASSERT_FALSE(patched.ok());
    EXPECT_EQ(patched.error(), "settings are locked by another process");
    EXPECT_FALSE(background_done) << "the background save went through while the lock was held";
    EXPECT_EQ(box.read(settings), before);

    holder.release();
    saver.join();
    EXPECT_TRUE(background.ok()) << background.error();
    EXPECT_FALSE(on_disk().window_locked);
}

// Earlier versions saved the system's default into the device fields at every start: a device
// without the audio tab's mark is no choice, and only the audio tab's save marks one.
TEST_F(Updaters, OnlyTheAudioTabsSaveMakesADeviceTheUsersChoice) {
    const auto settings = box.app_dir() / "config" / "settings.json";
    box.write(settings, R"({"language":"en","overlay":true,"provider":"none",)"
                        R"("audio":{"input_device":"mic.old","output_device":"speakers","capture_mode":"loopback","channels":2},)"
                        R"("ipc":{"url":"ws://127.0.0.1:8765"},"future_key":{"b":1}})");
    auto s = config::load_settings();
    EXPECT_EQ(s.audio.output_device, "speakers");
    EXPECT_EQ(s.audio.chosen_output(), "");
    EXPECT_EQ(s.audio.chosen_input(), "");
    EXPECT_EQ(*util::json::write_compact(config::to_json(config::get_audio_settings())),
              R"({"input_device":"","output_device":"","capture_mode":"loopback"})");

    auto view = config::set_audio_device("output", "headphones");
    ASSERT_TRUE(view.ok());
    EXPECT_EQ(view->output_device, "headphones");
    EXPECT_EQ(view->input_device, "") << "the input device was never chosen";
    const std::string text = box.read(settings);
    EXPECT_NE(text.find("\"channels\": 2,\n    \"output_device_chosen\": true\n  }"), std::string::npos) << text;
    EXPECT_EQ(text.find("input_device_chosen"), std::string::npos) << "an unset mark is not written";
    EXPECT_NE(text.find("\"future_key\""), std::string::npos) << "unknown sections stay";
    s = on_disk();
    EXPECT_EQ(s.audio.chosen_output(), "headphones");
    EXPECT_EQ(s.audio.input_device, "mic.old") << "the unchosen field is kept as it was";

    ASSERT_TRUE(config::set_audio_device("input", "mic.new").ok());
    EXPECT_EQ(on_disk().audio.chosen_input(), "mic.new");
    // The program's own save of a default input device is no choice.
    ASSERT_TRUE(config::save_input_device("mic.default").ok());
    EXPECT_EQ(on_disk().audio.chosen_input(), "");
    ASSERT_TRUE(config::set_audio_device("output", "").ok());
    EXPECT_FALSE(on_disk().audio.output_device_chosen);

    // The array form of the section carries the marks after channels.
    box.write(settings, R"({"language":"en","overlay":true,"provider":"none",)"
                        R"("audio":["mic","sink","loopback",2,false,true],"ipc":{"url":"ws://127.0.0.1:8765"}})");
    s = config::load_settings();
    EXPECT_EQ(s.audio.chosen_output(), "sink");
    EXPECT_EQ(s.audio.chosen_input(), "");
    box.write(settings, R"({"language":"en","overlay":true,"provider":"none",)"
                        R"("audio":{"input_device":"","output_device":"sink","output_device_chosen":1},"ipc":{"url":"ws://127.0.0.1:8765"}})");
    EXPECT_EQ(config::load_settings().audio.chosen_output(), "") << "a mark that is no boolean does not parse";
}

TEST_F(Updaters, SubtitleStyleSaveAndCache) {
    auto bad = config::save_subtitle_style({{"font_size", "big"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().rfind("invalid subtitle style: ", 0), 0u);
    auto ok = config::save_subtitle_style({{"font_size", 30}});
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->font_size, 30u);
    EXPECT_EQ(config::cached_subtitle_style().font_size, 30u);
    EXPECT_EQ(config::get_subtitle_style().font_size, 30u);
}

TEST_F(Updaters, GetSettingsSortsFreeSectionsAmongFixedKeys) {
    auto s = config::load_settings();
    s.extra["asr"] = {{"provider", "x"}};
    {
        auto g = config::lock_settings();
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }
    auto j = config::get_settings();
    ASSERT_TRUE(j.ok());
    EXPECT_EQ(j->begin().key(), "asr");
    EXPECT_EQ(std::next(j->begin()).key(), "audio");
}

TEST_F(Updaters, ConcurrentUpdatersKeepBothChanges) {
    config::load_settings();
    constexpr int N = 25;
    std::thread a([] {
        for (int i = 0; i < N; ++i) ASSERT_TRUE(config::save_capture_mode("mode-" + std::to_string(i)).ok());
    });
    std::thread b([] {
        for (int i = 0; i < N; ++i) ASSERT_TRUE(config::save_ipc_url("ws://h:" + std::to_string(i)).ok());
    });
    a.join();
    b.join();
    auto s = on_disk();
    EXPECT_EQ(s.audio.capture_mode, "mode-24");
    EXPECT_EQ(s.ipc.url, "ws://h:24");
}

}  // namespace

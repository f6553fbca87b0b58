// What the end-to-end tests of the overlay share: where the build put the program, its command
// tool and the pictures the tests keep, the stand-in's subtitle message, and the opening steps of
// a run (the subtitle style, the settings panel away from the overlay, the stand-in's script).
// Header only: TESSIVANE_BINARY_DIR is given to the test programs, not to the support library.
#pragma once

#include "support/app_process.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace support {

inline constexpr const char* BINARY = TESSIVANE_BINARY_DIR "/tessivane";
inline constexpr const char* COMMAND_TOOL = TESSIVANE_BINARY_DIR "/tessivane-cmd";
inline const std::filesystem::path ARTEFACTS = std::filesystem::path(TESSIVANE_BINARY_DIR) / "tests" / "artefacts";

// One final subtitle line as the stand-in sends it.
inline std::string subtitle(const std::string& text) {
    return nlohmann::json{{"type", "subtitle"}, {"text", text}, {"is_final", true}}.dump();
}

// Before the first start: applies the subtitle style's members (red text and its hide delay, say)
// through the command tool, then moves the settings panel, which opens for the sign-in, away from
// the overlay. False when either step fails.
inline bool style_with_panel_away(ProgramEnv& env, const nlohmann::json& style) {
    const std::string args = nlohmann::json{{"style", style}}.dump();
    if (!run_output("APPDATA=" + env.appdata().string() + " " + COMMAND_TOOL + " apply_subtitle_style '" + args +
                    "' >/dev/null 2>&1"))
        return false;
    nlohmann::json settings = nlohmann::json::parse(std::ifstream(env.settings_path()), nullptr, false);
    if (!settings.is_object()) return false;
    settings["settings_panel"] = {{"x", 1250}, {"y", 20}, {"width", 640}, {"height", 540}};
    env.write_settings(settings.dump());
    return true;
}

// Writes the stand-in's script of steps into the application folder and has every start's
// backend follow it.
inline void use_script(ProgramEnv& env, const nlohmann::json& steps) {
    const std::filesystem::path script = env.appdata() / "script.json";
    std::ofstream(script) << steps.dump();
    env.env.emplace_back("TESSIVANE_FAKE_SCRIPT", script.string());
}

}  // namespace support

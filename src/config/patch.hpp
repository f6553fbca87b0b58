// The settings patch of save_settings: validation, the provider-section merge rules and the
// passthrough of free sections.
#pragma once

#include "config/settings.hpp"
#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>

namespace config {

// Merges the patch into the stored settings under the lock and saves (even when nothing changed).
util::Status apply_settings_patch(const nlohmann::json& patch, std::optional<std::uint32_t> retention);
// The merge itself, on a record in memory.
void merge_settings_patch(Settings& s, const nlohmann::json& patch, std::optional<std::uint32_t> retention);
// Merges a translation object into the "translation" section.
void merge_translation_section(Settings& s, const nlohmann::json& translation);
// Merges a recognition object into the "asr" section.
void merge_asr_section(Settings& s, const nlohmann::json& asr);

}  // namespace config

// The speech models folder and the model id rule that every id passes before it becomes part of
// a path.
#pragma once

#include <filesystem>
#include <string_view>

namespace models {

// config::app_data_dir()/models; not created here, cannot fail.
std::filesystem::path models_dir();

// At least one character, each an ASCII letter, digit, '-' or '_'.
bool is_valid_model_id(std::string_view id);

}  // namespace models

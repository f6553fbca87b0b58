// The model id rule that every id passes before it becomes part of a path.
#pragma once

#include <string_view>

namespace models {

// At least one character, each an ASCII letter, digit, '-' or '_'.
bool is_valid_model_id(std::string_view id);

}  // namespace models

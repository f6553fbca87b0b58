// The speech models folder.
#pragma once

#include <filesystem>

namespace models {

// config::app_data_dir()/models; not created here, cannot fail.
std::filesystem::path models_dir();

}  // namespace models

// The speech models folder under the application folder.
#include "models/models_dir.hpp"

#include "config/store.hpp"

namespace models {

std::filesystem::path models_dir() { return config::app_data_dir() / "models"; }

}  // namespace models

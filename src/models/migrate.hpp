// Migration of speech models shipped beside the program (backend/python/models) into the models
// folder, once per start, before the backend runs.
#pragma once

#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace models {

struct MigrationReport {
    std::vector<std::string> copied;
    std::vector<std::string> skipped;
    std::vector<std::string> failed;
    bool source_removed = false;
};

// "silero-vad" or a name that begins with "faster-whisper-".
bool is_model_folder_name(const std::string& name);

// Copies the tree below `source` into `target`. Symbolic links are recreated as links, never
// followed. Stops at the first failure; what was copied stays.
util::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& target);

// Copies each model folder of `source` that `target` lacks. A folder is copied under a temporary
// name and renamed into place only when complete, so an interrupted copy is redone next time.
// When nothing failed and `remove_source` is set, `source` is removed. Never fails; problems are
// logged and reported.
MigrationReport migrate_bundled_models(const std::filesystem::path& source,
                                       const std::filesystem::path& target, bool remove_source);

// "copied=[\"a\", \"b\"] skipped=[] failed=[] source_removed=true"
std::string describe(const MigrationReport& report);

// The start-up step: migrates project_root()/backend/python/models into config::models_dir(). The shipped
// folder is removed only when it lies inside the program's own folder, never in a checkout.
void migrate_bundled_models();

}  // namespace models

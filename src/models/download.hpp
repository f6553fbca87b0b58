// Model downloads: the command that starts one, the detached task that fetches the archive with
// resume, checks its digest and installs it, and the "model-download-progress" events it emits.
#pragma once

#include "models/install.hpp"
#include "platform/shell.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace models {

inline constexpr const char* PROGRESS_EVENT = "model-download-progress";

struct ModelProgress {
    std::string id;
    std::string status;  // "downloading", "verifying", "extracting", "done", "error"
    std::uint64_t downloaded_bytes = 0;
    std::optional<std::uint64_t> total_bytes;
    std::optional<std::string> error;
};

nlohmann::json to_json(const ModelProgress& p);

struct DownloadTimings {
    std::chrono::milliseconds connect_timeout{15'000};
    // No body byte for this long ends the transfer; the partial file stays for a resume.
    std::chrono::milliseconds idle_timeout{60'000};
    std::chrono::milliseconds progress_interval{500};
    std::uint64_t progress_bytes = 524'288;
};

// What a download goes by; the command's are the defaults.
struct DownloadOptions {
    DownloadTimings timings;
    VolumeQueries volume;  // of the models folder: its free space, and the extraction's blocks
};

// "bytes=N-" for an offset above 0.
std::optional<std::string> range_header(std::uint64_t offset);

void emit_progress(shell::Shell& app, const std::string& id, const std::string& status, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total, std::optional<std::string> error = std::nullopt);

// The command: refuses an invalid id, starts at most one task per id, answers at once.
util::Status download_model(shell::Shell& app, const std::string& id, DownloadOptions options = {});
// The task; reports through events and the log only. `app` must outlive it.
boost::asio::awaitable<void> download_task(shell::Shell& app, std::string id, DownloadOptions options = {});
// Whether a task for the id is running or about to run.
bool download_in_progress(const std::string& id);

}  // namespace models

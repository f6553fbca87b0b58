// The subtitle history through the backend's history tool: one short-lived process per call
// ("python3 -m tessivane.history_cli <verb> ..."), its one JSON answer shaped for the page. Each
// call takes the tool it runs; the commands run the default one.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace models {

struct HistoryTool {
    std::string program = "python3";
    // A tool still running after this is stopped: "history cli failed: timed out".
    std::chrono::milliseconds limit{30'000};
    // A tool writing more than this to either output is stopped and its answer refused.
    std::size_t max_output = 8 * 1024 * 1024;
};

// What the tool wrote to standard output (exit 0), or its error text ("history cli failed: output
// larger than 8388608 bytes" for a tool that wrote more than its cap).
util::Result<std::string> run_history_cli(const std::vector<std::string>& args, const HistoryTool& tool = {});

// The tool's answers read: its "list" answer as the page, its "clear" answer's deleted count, its
// "export" answer; the errors are the ones the commands below return.
util::Result<nlohmann::ordered_json> read_history_page(const std::string& text);
util::Result<std::uint64_t> read_clear_answer(const std::string& text);
util::Result<nlohmann::ordered_json> read_export_answer(const std::string& text);

// SubtitleHistoryPage {"items": [...], "count": n}.
util::Result<nlohmann::ordered_json> get_subtitle_history(std::uint64_t limit, const HistoryTool& tool = {});
// The number of entries the tool reports as deleted.
util::Result<std::uint64_t> clear_subtitle_history(const HistoryTool& tool = {});
// SubtitleHistoryExport {"format": ..., "content": ...}.
util::Result<nlohmann::ordered_json> export_subtitle_history(const std::string& format,
                                                             const std::optional<std::string>& since,
                                                             const std::optional<std::string>& until,
                                                             const HistoryTool& tool = {});

}  // namespace models

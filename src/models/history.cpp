// Starting the history tool and reading its answers; unexpected shapes fall back to defaults.
#include "models/history.hpp"

#include "config/store.hpp"
#include "platform/process.hpp"
#include "util/json_read.hpp"
#include "util/utf8.hpp"

namespace models {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The result separates an absent text from a present one: a missing key, a null and a value of
// another type all become null, while an empty string stays a string. The caller must pass an
// object.
ordered_json string_or_null(const json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return it->get<std::string>();
}

// Unlike string_or_null, this accepts any JSON value, because read_export_answer hands it the
// tool's answer before checking its shape.
std::string string_or_empty(const json& v, const char* key) {
    if (!v.is_object()) return "";
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Every entry yields a record with all eight keys, whatever its shape. An entry that is the bare
// number 5 becomes id 0, two empty texts and five nulls.
ordered_json record(const json& entry) {
    // Static, so the reference bound below stays valid and no object is built per entry.
    static const json empty = json::object();
    const json& e = entry.is_object() ? entry : empty;
    std::int64_t id = 0;
    if (auto it = e.find("id"); it != e.end()) {
        auto n = util::json::get_int<std::int64_t>(*it);
        id = n ? *n : 0;
    }
    ordered_json r;
    // ordered_json writes keys in the order they are first set, so the order of these assignments
    // is the order in the output.
    r["id"] = id;
    r["utterance_id"] = string_or_empty(e, "utterance_id");
    r["source_text"] = string_or_empty(e, "source_text");
    for (const char* key : {"translated_text", "source_language", "target_language", "provider", "created_at"})
        r[key] = string_or_null(e, key);
    return r;
}

// The prefix tells the caller which answer could not be parsed. Only the parsed value goes on;
// repeated keys, which the manifest reader refuses, are not looked at here.
util::Result<json> read_answer(const std::string& text, const char* prefix) {
    auto parsed = util::json::parse_strict(text);
    if (!parsed) return util::err(prefix + parsed.error());
    return std::move(parsed->value);
}

}  // namespace

util::Result<std::string> run_history_cli(const std::vector<std::string>& args, const HistoryTool& tool) {
    process::SpawnOptions o;
    o.program = tool.program;
    o.args = {"-m", "tessivane.history_cli"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    // With -m, Python looks for modules in the working directory, so the tool's package is found
    // from here.
    o.cwd = config::project_root() / "backend" / "python";
    o.env = {{"TESSIVANE_MODELS_DIR", config::models_dir().string()}};
    auto run = process::run_captured(std::move(o), tool.limit, tool.max_output);
    if (!run) return util::err("failed to run python history cli: " + run.error());
    // A stopped tool is reported by its cause, so the time and size limits are tested before the
    // exit status.
    if (run->timed_out) return util::err("history cli failed: timed out");
    if (run->too_large)
        return util::err("history cli failed: output larger than " + std::to_string(tool.max_output) + " bytes");
    if (run->exit_status != 0) return util::err("history cli failed: " + util::to_utf8_lossy(run->err));
    return util::to_utf8_lossy(run->out);
}

util::Result<ordered_json> read_history_page(const std::string& text) {
    auto answer = read_answer(text, "failed to parse history output: ");
    if (!answer) return util::err(answer.error());
    // A wrong outer shape is an error, while a wrong entry inside the array is only filled with
    // defaults by record.
    if (!answer->is_array())
        return util::err(std::string("failed to parse history output: invalid type: ") + answer->type_name() +
                         ", expected a sequence");
    ordered_json items = ordered_json::array();
    for (const auto& e : *answer) items.push_back(record(e));
    // Taken before the move below empties items. It counts the entries on this page, not those
    // stored in the history.
    const std::size_t count = items.size();
    ordered_json page;
    page["items"] = std::move(items);
    page["count"] = count;
    return page;
}

util::Result<std::uint64_t> read_clear_answer(const std::string& text) {
    auto answer = read_answer(text, "failed to parse clear output: ");
    if (!answer) return util::err(answer.error());
    // Valid JSON without a usable count reads as 0 deleted; only text that does not parse is an
    // error.
    if (!answer->is_object()) return std::uint64_t{0};
    auto it = answer->find("deleted");
    if (it == answer->end()) return std::uint64_t{0};
    auto n = util::json::get_int<std::uint64_t>(*it);
    return n ? *n : 0;
}

util::Result<ordered_json> read_export_answer(const std::string& text) {
    auto answer = read_answer(text, "failed to parse export output: ");
    if (!answer) return util::err(answer.error());
    ordered_json r;
    r["format"] = string_or_empty(*answer, "format");
    r["content"] = string_or_empty(*answer, "content");
    return r;
}

util::Result<ordered_json> get_subtitle_history(std::uint64_t limit, const HistoryTool& tool) {
    auto out = run_history_cli({"list", std::to_string(limit)}, tool);
    if (!out) return util::err(out.error());
    return read_history_page(*out);
}

util::Result<std::uint64_t> clear_subtitle_history(const HistoryTool& tool) {
    auto out = run_history_cli({"clear"}, tool);
    if (!out) return util::err(out.error());
    return read_clear_answer(*out);
}

util::Result<ordered_json> export_subtitle_history(const std::string& format, const std::optional<std::string>& since,
                                                   const std::optional<std::string>& until, const HistoryTool& tool) {
    // The arguments are positional, so an absent bound is still passed as an empty one. Left out,
    // a lone until would land in the place of since.
    auto out = run_history_cli({"export", format, since.value_or(""), until.value_or("")}, tool);
    if (!out) return util::err(out.error());
    return read_export_answer(*out);
}

}  // namespace models

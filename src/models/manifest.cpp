// Reading and writing the model manifest: exact types, repeated keys refused, unknown keys
// skipped; the cache file written in declaration order with every key.
#include "models/manifest.hpp"

#include "net/endpoints.hpp"
#include "net/http.hpp"
#include "util/fs.hpp"
#include "util/json_read.hpp"
#include "util/json_write.hpp"
#include "util/utf8.hpp"

#include <chrono>

namespace models {
namespace {

using nlohmann::json;
namespace uj = util::json;

constexpr const char* PARSE_PREFIX = "模型清单解析失败: ";
constexpr std::chrono::seconds FETCH_TIMEOUT{15};

// A number where a text belongs gives "invalid type: number, expected a string".
std::string type_fault(const json& v, const char* expected) {
    return std::string("invalid type: ") + v.type_name() + ", expected " + expected;
}

// A field's value: null and a missing key are both absent.
template <typename T>
util::Status read_optional(const json& obj, const char* key, const char* where, std::optional<T>& out) {
    auto it = obj.find(key);
    // Returning success here leaves out untouched, so a freshly made record keeps the field as
    // nullopt.
    if (it == obj.end() || it->is_null()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string()) return util::err(std::string(where) + "." + key + ": " + type_fault(*it, "a string"));
        out = it->template get<std::string>();
    } else {
        // The field's own type picks the integer type to read, so schema_version is read as 32
        // bits and size_bytes as 64.
        auto n = uj::get_int<T>(*it);
        if (!n) return util::err(std::string(where) + "." + key + ": " + n.error());
        out = *n;
    }
    return {};
}

// `where` is the path of the entry and begins every error. For the third model with a numeric id
// the text is "manifest.models[2].id: invalid type: number, expected a string".
util::Result<ManifestModel> read_model(const json& v, const std::string& where) {
    if (!v.is_object()) return util::err(where + ": " + type_fault(v, "struct ManifestModel"));
    ManifestModel m;
    auto id = v.find("id");
    // The id is the one required field. A null id is refused as well, by the type test below,
    // although null counts as absent for the other fields.
    if (id == v.end()) return util::err(where + ": missing field `id`");
    if (!id->is_string()) return util::err(where + ".id: " + type_fault(*id, "a string"));
    m.id = id->get<std::string>();
    const char* w = where.c_str();
    // The braced list runs all six reads, in order, before the loop looks at the first status.
    // With several bad fields, the error returned is the one listed first here.
    for (auto status : {read_optional(v, "version", w, m.version), read_optional(v, "archive", w, m.archive),
                        read_optional(v, "size_bytes", w, m.size_bytes), read_optional(v, "sha256", w, m.sha256),
                        read_optional(v, "description_zh", w, m.description_zh),
                        read_optional(v, "description_en", w, m.description_en)})
        if (!status) return util::err(status.error());
    return m;
}

// With parent {"models", "2"} and key "id" the result is "duplicate field `id` in
// manifest.models[2]". An empty parent names the top level, plain "manifest".
std::string describe_path(const std::vector<std::string>& parent, const std::string& key) {
    std::string out = "manifest";
    for (size_t i = 0; i < parent.size(); ++i) {
        // The entries of "models" are named by index.
        if (i > 0 && parent[i - 1] == "models") out += "[" + parent[i] + "]";
        else out += "." + parent[i];
    }
    return "duplicate field `" + key + "` in " + out;
}

// The shared core of parse_manifest and read_manifest_cache. Its errors carry no prefix;
// parse_manifest adds one and the cache reader drops them.
util::Result<Manifest> read_manifest(std::string_view text) {
    auto parsed = uj::parse_strict(text);
    if (!parsed) return util::err(parsed.error());
    // This has to come from the parser's own list, since a JSON object holds one value per key and
    // no longer shows the repeat. Only the first repeat is reported.
    if (!parsed->duplicates.empty()) {
        const auto& d = parsed->duplicates.front();
        return util::err(describe_path(d.parent, d.key));
    }
    const json& v = parsed->value;
    if (!v.is_object()) return util::err(type_fault(v, "struct Manifest"));
    Manifest m;
    if (auto s = read_optional(v, "schema_version", "manifest", m.schema_version); !s) return util::err(s.error());
    if (auto s = read_optional(v, "base_url", "manifest", m.base_url); !s) return util::err(s.error());
    // A missing "models" gives an empty list, but a null one is refused, unlike the optional
    // fields above. One bad entry refuses the whole manifest.
    if (auto it = v.find("models"); it != v.end()) {
        if (!it->is_array()) return util::err("manifest.models: " + type_fault(*it, "a sequence"));
        for (size_t i = 0; i < it->size(); ++i) {
            auto model = read_model((*it)[i], "manifest.models[" + std::to_string(i) + "]");
            if (!model) return util::err(model.error());
            m.models.push_back(std::move(model).value());
        }
    }
    return m;
}

}  // namespace

util::Result<Manifest> parse_manifest(std::string_view text) {
    // Editors on Windows start a UTF-8 file with a byte-order mark.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto m = read_manifest(text);
    if (!m) return util::err(PARSE_PREFIX + m.error());
    return m;
}

util::Result<std::string> manifest_to_text(const Manifest& m) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : m.models) {
        nlohmann::ordered_json o;
        o["id"] = e.id;
        // Absent values are written as null, which read_optional takes as absent again, so a
        // written manifest reads back with the same fields set.
        o["version"] = util::json::or_null(e.version);
        o["archive"] = util::json::or_null(e.archive);
        o["size_bytes"] = util::json::or_null(e.size_bytes);
        o["sha256"] = util::json::or_null(e.sha256);
        o["description_zh"] = util::json::or_null(e.description_zh);
        o["description_en"] = util::json::or_null(e.description_en);
        list.push_back(std::move(o));
    }
    nlohmann::ordered_json doc;
    doc["schema_version"] = util::json::or_null(m.schema_version);
    doc["base_url"] = util::json::or_null(m.base_url);
    doc["models"] = std::move(list);
    return uj::write_pretty(doc);
}

std::optional<Manifest> read_manifest_cache(const std::filesystem::path& models_folder) {
    auto bytes = util::read_file(models_folder / MANIFEST_CACHE_NAME);
    // The bytes are checked rather than repaired, so a damaged cache counts as no cache.
    // fetch_manifest is more lenient and converts its body lossily.
    if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
    // The reader is called without parse_manifest's prefix because the error text is discarded
    // here.
    auto m = read_manifest(*bytes);
    if (!m) return std::nullopt;
    return std::move(m).value();
}

void write_manifest_cache(const std::filesystem::path& models_folder, const Manifest& m) {
    auto text = manifest_to_text(m);
    if (!text) return;
    (void)util::replace_file(models_folder / MANIFEST_CACHE_NAME, *text);
}

// Each archive is named after its id, so "silero-vad" gets "silero-vad.zip". Version, size and
// descriptions stay absent along with the digest.
Manifest static_model_list() {
    Manifest m;
    m.schema_version = 1;
    m.base_url = default_download_base();
    for (const char* id : {"faster-whisper-tiny", "faster-whisper-base", "silero-vad"}) {
        ManifestModel e;
        e.id = id;
        e.archive = std::string(id) + ".zip";
        m.models.push_back(std::move(e));
    }
    return m;
}

// Whoever joins an archive name to the default must add the slash, as the default ends in
// "models".
std::string default_download_base(const std::optional<std::string>& base_url) {
    if (base_url) return *base_url;
    return net::endpoints().api_base_url + "/downloads/models";
}

boost::asio::awaitable<util::Result<Manifest>> fetch_manifest() {
    net::Request req;
    req.url = net::endpoints().api_base_url + "/downloads/models/manifest.json";
    req.total_timeout = FETCH_TIMEOUT;
    req.max_redirects = MAX_REDIRECTS;
    auto r = co_await net::async_send(std::move(req));
    // The three checks go from outer to inner: no response at all, a response with a failing
    // status, then a good status whose body could not be read to its end. Without the last one, a
    // cut-off body would be reported as a parse error.
    if (!r) co_return util::err("获取模型清单失败: " + r.error());
    if (!r->success()) co_return util::err("获取模型清单失败: HTTP " + net::status_text(r->status));
    if (!r->body_error.empty()) co_return util::err("读取模型清单失败: " + r->body_error);
    co_return parse_manifest(util::to_utf8_lossy(r->body));
}

}  // namespace models

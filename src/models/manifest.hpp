// The model manifest the service host publishes: its records, the strict reader, the cached copy
// in the models folder, the built-in list and the download base.
#pragma once

#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

struct ManifestModel {
    std::string id;
    std::optional<std::string> version;
    std::optional<std::string> archive;
    std::optional<std::uint64_t> size_bytes;
    std::optional<std::string> sha256;
    std::optional<std::string> description_zh;
    std::optional<std::string> description_en;
};

struct Manifest {
    std::optional<std::uint32_t> schema_version;
    std::optional<std::string> base_url;
    std::vector<ManifestModel> models;
};

inline constexpr const char* MANIFEST_CACHE_NAME = ".manifest-cache.json";
// Redirects followed for the manifest and the archives (mirrors, content networks, signed
// addresses); never from https to http. The archive's digest still decides what is installed.
inline constexpr int MAX_REDIRECTS = 5;

// One GET of <service host>/downloads/models/manifest.json with a 15 s limit; no file touched.
boost::asio::awaitable<util::Result<Manifest>> fetch_manifest();
// Errors: "模型清单解析失败: {reader's description}".
util::Result<Manifest> parse_manifest(std::string_view text);
// The cache file's form: two-space indentation, every key written, absent values as null.
util::Result<std::string> manifest_to_text(const Manifest& m);
// The cached manifest of the folder; nothing when missing, unreadable or not a manifest.
std::optional<Manifest> read_manifest_cache(const std::filesystem::path& models_folder);
// Replaces the cache file of the folder (which is not created) whole: a write that fails, a full
// disk included, leaves the earlier cache as it was. Failures are ignored.
void write_manifest_cache(const std::filesystem::path& models_folder, const Manifest& m);
// faster-whisper-tiny, faster-whisper-base, silero-vad; no digests.
Manifest static_model_list();
// The given base unchanged when present (the empty text included), else the default download base.
std::string default_download_base(const std::optional<std::string>& base_url = std::nullopt);

}  // namespace models

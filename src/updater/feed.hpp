// The update feed: its answer read in its two forms (one release for this platform, or a release
// with a map of platforms), the version rule, and the check against the running version.
#pragma once

#include "util/result.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace updater {

inline constexpr const char PLATFORM[] = "linux-x86_64";

struct UpdateInfo {
    std::string version;          // offered, without a leading "v"
    std::string current_version;  // running
    std::optional<std::string> date;
    std::optional<std::string> body;  // release notes
    nlohmann::json raw_json;          // the release record as received
    std::string url;                  // the package for this platform
    std::string signature;            // its minisign signature (file text or its base64)

    // What the page receives: {version, currentVersion, date, body, rawJson}.
    nlohmann::json to_page() const;
};

// -1, 0 or 1; versions are "MAJOR.MINOR.PATCH" with an optional "v" and pre-release part. An
// unreadable version is an error.
util::Result<int> compare_versions(const std::string& a, const std::string& b);

// Whether a package may be fetched from this address: https, or plain http to a loopback address
// (127.0.0.0/8, [::1]), for tests.
bool package_address_allowed(std::string_view url);

// The feed's 200 answer read against the running version: nothing when the release is not newer
// or carries no package for this platform.
util::Result<std::optional<UpdateInfo>> read_feed(std::string_view body, const std::string& current_version);

struct CheckOptions {
    std::string feed_url;
    std::string current_version;
    std::chrono::milliseconds timeout{30000};
};

// GET of the feed: 204 or nothing newer means no update; any other answer is an error text.
util::Result<std::optional<UpdateInfo>> check(const CheckOptions& options);

}  // namespace updater

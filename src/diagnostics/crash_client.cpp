// Starting crash reporting, and the pending-crash upload.
#include "diagnostics/crash_client.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "diagnostics/crash_envelope.hpp"
#include "diagnostics/crash_handler.hpp"
#include "diagnostics/timings.hpp"
#include "net/http.hpp"
#include "util/fs.hpp"
#include "util/log_text.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <system_error>

namespace diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t BREADCRUMB_LOG_BYTES = 256 * 1024;

// A missing folder gives an empty list, and a listing error ends the scan with what was found so
// far. Directory order is unspecified, so the sort gives the uploads a fixed order.
std::vector<fs::path> pending_crash_files(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The file named by crash_file_path() is skipped even when its name matches, so it is
        // neither sent nor removed here. The comparison is on path text, so the folder must be
        // spelled the same way in both places.
        if (name.starts_with(CRASH_FILE_PREFIX) && name.ends_with(CRASH_FILE_SUFFIX) &&
            it->path().string() != crash_file_path())
            out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string rfc3339_now() {
    const std::time_t now = std::time(nullptr);
    // gmtime_r gives UTC, which the literal Z in the format promises.
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

void remove_file(const fs::path& p) {
    // The error_code overload keeps a failed removal from throwing and stopping the upload loop.
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::string crashed_run_log(const fs::path& log_file, std::uint64_t size_at_crash) {
    if (size_at_crash == 0) return {};
    auto text = util::read_file(log_file);
    // A log shorter than the size at the crash cannot hold that run's text. With a recorded size
    // of 5000 and a current log of 1200 bytes, the backup is read instead; if that is too short as
    // well, the result is empty.
    if (!text || text->size() < size_at_crash) text = util::read_file(fs::path(log_file.string() + ".1"));
    if (!text || text->size() < size_at_crash) return {};
    std::string_view run(*text);
    // Bytes past the recorded size were written after the crash and are cut off.
    run = run.substr(0, size_at_crash);
    if (run.size() > BREADCRUMB_LOG_BYTES) {
        // The cut may fall inside a line, so the text up to and including the next newline goes
        // too. For 300000 bytes the first 37856 are dropped, then the rest of that line; with no
        // newline left, nothing remains.
        run.remove_prefix(run.size() - BREADCRUMB_LOG_BYTES);
        const size_t line = run.find('\n');
        run.remove_prefix(line == std::string_view::npos ? run.size() : line + 1);
    }
    return std::string(run);
}

std::size_t upload_pending_crashes(const Dsn& dsn, const fs::path& folder, const fs::path& log_file) {
    std::size_t sent = 0;
    const std::vector<fs::path> files = pending_crash_files(folder);
    if (files.empty()) return 0;
    const std::vector<Image> here = current_images();
    for (const fs::path& file : files) {
        auto text = util::read_file(file);
        // A file that cannot be read stays for a later start, while one that reads but does not
        // parse is removed below, since its content would fail again.
        if (!text) continue;
        auto crash = parse_crash_file(*text);
        if (!crash) {
            config::log_info("SENTRY", "dropping unreadable crash file " + util::log_safe(file.filename().string()) +
                                           ": " + crash.error());
            remove_file(file);
            continue;
        }
        CrashEvent event;
        event.event_id = new_event_id();
        event.frames = resolve_frames(*crash, here);
        event.images = images_of(crash->maps);
        event.breadcrumbs = breadcrumbs_from_log(crashed_run_log(log_file, crash->log_size));
        event.os = os_info();
        // Moved last, because the frames, images and breadcrumbs above are all built from *crash.
        event.crash = std::move(*crash);

        net::Request request;
        request.method = "POST";
        request.url = dsn.envelope_url();
        request.headers = {{"Content-Type", "application/x-sentry-envelope"}, {"X-Sentry-Auth", dsn.auth_header()}};
        request.body = crash_envelope(event, rfc3339_now());
        request.total_timeout = timings().crash_upload_total;
        auto answer = net::send(request);
        if (!answer) {
            config::log_info("SENTRY", "crash report upload failed, kept for the next start: " + util::log_safe(answer.error()));
            continue;
        }
        // Success removes the file; 429 and 500 or above keep it for a later start. Any other
        // status, such as 400, removes it, so a rejected report is not sent again at every start.
        if (answer->success()) {
            ++sent;
            config::log_info("SENTRY", "crash report sent: " + event.event_id);
            remove_file(file);
        } else if (answer->status == 429 || answer->status >= 500) {
            config::log_info("SENTRY", "crash report upload refused for now (" + net::status_text(answer->status) +
                                           "), kept for the next start");
        } else {
            config::log_info("SENTRY", "crash report rejected (" + net::status_text(answer->status) + "), dropped");
            remove_file(file);
        }
    }
    return sent;
}

util::Status start_crash_reporting(const std::string& dsn_text) {
    // Parsed before anything else, so a bad address leaves neither a handler nor an upload job
    // behind.
    auto dsn = parse_dsn(dsn_text);
    if (!dsn) return util::err("invalid SENTRY_DSN: " + dsn.error());
    const fs::path folder = config::app_data_dir();
    const fs::path log_file = config::log_dir() / "desktop.log";
    if (auto installed = install_crash_handler(folder, log_file); !installed) return installed;
    // The job runs after this function may have returned, so the lambda owns its address and
    // paths. The count of sent reports is not used here.
    boost::asio::post(util::runtime::blocking(),
                      [dsn = std::move(*dsn), folder, log_file] { (void)upload_pending_crashes(dsn, folder, log_file); });
    return {};
}

void init_crash_reporting() {
    const char* dsn = std::getenv("SENTRY_DSN");
    // The null test must come first, as the others read the text. Unset, invalid UTF-8 and blank
    // values all return without a log record.
    if (dsn == nullptr || !util::is_valid_utf8(dsn) || util::trim_white_space(dsn).empty()) return;
    config::log_info("SENTRY", "initializing crash reporting");
    if (auto started = start_crash_reporting(dsn); !started)
        config::log_info("SENTRY", "crash reporting off: " + started.error());
}

}  // namespace diagnostics

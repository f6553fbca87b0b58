// Model download, digest and extraction beside their command-line references, in one run: a
// 200 MB archive (TESSIVANE_BENCH_ARCHIVE_MB) from a loopback server (the download task vs
// curl -o), its SHA-256 (sha256_file vs sha256sum) and its extraction (extract_archive_blocking vs
// unzip). Each is run TESSIVANE_BENCH_ROUNDS times (3 by default), median (min..max). Not a test.
#include "models/download.hpp"
#include "models/install.hpp"
#include "net/endpoints.hpp"
#include "platform/shell/headless.hpp"
#include "support/app_env.hpp"
#include "support/fake_service.hpp"
#include "support/zip_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Decimal megabytes, matching the 1e6 divisor in rates(), so sizes and rates use the same unit.
constexpr std::size_t MB = 1'000'000;
constexpr std::size_t PARTS = 4;

// Notes when the download's "downloading" and "verifying" events arrive.
class TimingShell : public shell::Headless {
public:
    // The lock keeps the stamps and the end status consistent if events arrive on a thread other
    // than the one that started the download. Events with another name are dropped before their
    // payload is read.
    void emit(std::string_view event, const nlohmann::json& p) override {
        if (event != models::PROGRESS_EVENT) return;
        std::lock_guard lock(mu);
        std::string status = p["status"];
        // Only the first "downloading" event sets the start; repeated progress events leave it
        // alone.
        if (status == "downloading" && !first) first = Clock::now();
        if (status == "verifying") verifying = Clock::now();
        // The error is appended as JSON text, so a "done" event with a null error gives
        // "donenull", the one value main() accepts as success.
        if (status == "done" || status == "error") ended = status + p["error"].dump();
    }
    std::mutex mu;
    std::optional<Clock::time_point> first, verifying;
    std::string ended;
};

double seconds_of(const std::function<void()>& f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A non-zero status is only printed: the round goes on and its time still enters the reference
// figures.
void shell_run(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

// Throughput of each run in MB/s, sorted.
std::vector<double> rates(double bytes, const std::vector<double>& seconds) {
    std::vector<double> v;
    // For example, 200,000,000 bytes in 0.5 s give 400 MB/s.
    for (double s : seconds) v.push_back(bytes / s / 1e6);
    std::sort(v.begin(), v.end());
    return v;
}

// Both vectors must hold at least one run. After sorting, front and back are the slowest and
// fastest rates and the middle element is the median: index 1 of 3 runs, or the upper middle one,
// index 2, of 4. A ratio above 1 means ours is faster.
void report(const char* what, double bytes, const std::vector<double>& ours, const std::vector<double>& ref,
            const char* ref_name) {
    auto o = rates(bytes, ours), r = rates(bytes, ref);
    double om = o[o.size() / 2], rm = r[r.size() / 2];
    std::printf("%-12s ours %8.1f MB/s (%.1f..%.1f)   %-10s %8.1f MB/s (%.1f..%.1f)   ratio %.2f\n", what, om,
                o.front(), o.back(), ref_name, rm, r.front(), r.back(), om / rm);
}

}  // namespace

// One archive serves all three measurements: sent from memory for the download, read from disk for
// the digest and the extraction. A download that fails ends the program with 1.
int main() {
    int rounds = std::getenv("TESSIVANE_BENCH_ROUNDS") ? std::atoi(std::getenv("TESSIVANE_BENCH_ROUNDS")) : 3;
    const std::size_t archive_mb =
        std::getenv("TESSIVANE_BENCH_ARCHIVE_MB") ? std::strtoul(std::getenv("TESSIVANE_BENCH_ARCHIVE_MB"), nullptr, 10) : 200;
    // Multiplying before dividing keeps fractions of a megabyte: 6 MB gives four parts of
    // 1,500,000 bytes, the default 200 MB four of 50,000,000. Requests below 4 MB are raised to 4.
    const std::size_t part_size = std::max<std::size_t>(archive_mb, PARTS) * MB / PARTS;
    support::TempAppData appdata;
    const fs::path work = appdata.dir() / "bench";
    const fs::path models_dir = appdata.app_dir() / "models";
    fs::create_directories(work);

    // Model-like content: weights that deflate cannot shrink, so the archive is as large.
    std::mt19937_64 rng(7);
    std::vector<test::ZipEntry> entries;
    for (std::size_t i = 0; i < PARTS; ++i) {
        std::string part(part_size, '\0');
        // Part sizes are multiples of 250,000 and so of 8, which means these whole-word writes
        // leave no zero tail that would compress.
        for (std::size_t k = 0; k + 8 <= part.size(); k += 8) {
            std::uint64_t v = rng();
            std::memcpy(part.data() + k, &v, 8);
        }
        entries.push_back(test::ZipEntry::file("m/part" + std::to_string(i) + ".bin", std::move(part)));
    }
    const fs::path archive = work / "m.zip";
    test::write_zip(archive, entries, false);
    // Frees the parts before the archive is read back into memory.
    entries.clear();
    const std::string bytes = test::read_bytes(archive);
    const double size = static_cast<double>(bytes.size());
    const std::string digest = *models::sha256_file(archive);
    std::printf("archive: %.1f MB (%zu MB of content), %d rounds\n", size / 1e6, PARTS * part_size / MB, rounds);

    test::FakeService service;
    service.serve_file("/m.zip", bytes);
    service.route("GET", "/downloads/models/manifest.json",
                  test::FakeReply::json(200, R"({"base_url": ")" + service.base_url() +
                                                 R"(", "models": [{"id": "m", "sha256": ")" + digest + "\"}]}"));
    // Must come before the first download_model() call, so that the download goes to the loopback
    // server.
    net::set_endpoints_for_testing({service.base_url(), "", "", ""});

    std::vector<double> ours, ref;
    for (int i = 0; i < rounds; ++i) {
        // A new shell per round starts with empty stamps; the wait below keeps it alive while the
        // download is in progress.
        TimingShell shell;
        fs::remove_all(models_dir / "m");
        if (!models::download_model(shell, "m")) return 1;
        while (models::download_in_progress("m")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (shell.ended != "donenull" || !shell.first || !shell.verifying) {
            std::fprintf(stderr, "download failed: %s\n", shell.ended.c_str());
            return 1;
        }
        // Counts from the first "downloading" event to "verifying", leaving out what comes before
        // and after; curl's time includes starting its process.
        ours.push_back(std::chrono::duration<double>(*shell.verifying - *shell.first).count());
        ref.push_back(seconds_of([&] { shell_run("curl -s -o " + (work / "curl.zip").string() + " " + service.base_url() + "/m.zip"); }));
    }
    report("download", size, ours, ref, "curl -o");

    ours.clear();
    ref.clear();
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(seconds_of([&] { (void)models::sha256_file(archive); }));
        ref.push_back(seconds_of([&] { shell_run("sha256sum " + archive.string() + " >/dev/null"); }));
    }
    report("sha256", size, ours, ref, "sha256sum");

    ours.clear();
    ref.clear();
    // Extraction is rated by the bytes unpacked, not by the size of the archive.
    const double content = static_cast<double>(PARTS * part_size);
    for (int i = 0; i < rounds; ++i) {
        ours.push_back(seconds_of([&] { (void)models::extract_archive_blocking(archive, work / "ours"); }));
        // Removed outside the timed call, so the deletion does not count against unzip.
        fs::remove_all(work / "unzip");
        ref.push_back(seconds_of([&] { shell_run("unzip -q -o " + archive.string() + " -d " + (work / "unzip").string()); }));
    }
    report("extract", content, ours, ref, "unzip");
    service.stop();
    return 0;
}

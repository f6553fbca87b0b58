// A model server on the fake service: the manifest route and one archive, with the application
// folder and the endpoints pointed at it, and a way to run a download to its end.
#pragma once

#include "models/download.hpp"
#include "models/install.hpp"
#include "net/endpoints.hpp"
#include "util/runtime.hpp"

#include "support/app_env.hpp"
#include "support/fake_service.hpp"
#include "support/fake_shell.hpp"
#include "support/zip_fixture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace test {

inline const std::string ARCHIVE_PATH = "/downloads/models/m.zip";
inline const std::string MANIFEST_PATH = "/downloads/models/manifest.json";

class ModelServer : public ::testing::Test {
protected:
    void SetUp() override {
        // The other two addresses use port 1 on the loopback, where no server is expected, so of
        // these endpoints only the first leads to the fake service.
        net::set_endpoints_for_testing({service.base_url(), "http://127.0.0.1:1", "http://127.0.0.1:1", ""});
        models_dir = appdata.app_dir() / "models";
        tmp = models_dir / ".tmp-m.zip";
        auto zip = appdata.dir() / "m.zip";
        // Big enough for several throttled events.
        std::string weights(3 * 1024 * 1024 + 17, '\0');
        // Varied bytes let a misplaced or repeated chunk change the digest, which a run of zeros
        // would hide. Index 1 gives 7919 >> 5 = 247; index 2 gives 494, of which the cast keeps
        // the low byte, 238.
        for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>((i * 7919) >> 5);
        write_zip(zip, {ZipEntry::file("m/model.bin", weights), ZipEntry::file("m/config.json", "{}"),
                        ZipEntry::file("README", "beside the model")});
        // The served bytes and the digest come from the same file, so the manifest below matches
        // the archive. A test that serves other bytes has to publish a matching manifest too.
        archive = read_bytes(zip);
        digest = *models::sha256_file(zip);
        service.serve_file(ARCHIVE_PATH, archive);
        // The base URL ends in two slashes while the archive's route has one, so the downloads
        // also exercise the joining of a base with surplus slashes.
        manifest(R"({"schema_version": 1, "base_url": ")" + service.base_url() + R"(/downloads/models//", "models": [{"id": "m", "archive": "m.zip", "sha256": ")" +
                 digest + "\"}]}");
        options.timings = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000),
                           std::chrono::milliseconds(500), 524'288};
    }
    // A test may already have stopped the service itself, so stop() has to bear a second call.
    void TearDown() override { service.stop(); }

    // The models folder's free space as `query` tells it, for the downloads that follow.
    void set_available_bytes(models::VolumeQuery query) { options.volume.available_bytes = std::move(query); }

    // Can be called again in mid-test: the new reply takes the place of the one SetUp published.
    void manifest(const std::string& text) { service.route("GET", MANIFEST_PATH, FakeReply::json(200, text)); }

    // Starts the download and waits for its last event and the end of its task.
    std::vector<models::ModelProgress> download(const std::string& id = "m") {
        // Without this, progress() would also return the events of an earlier download.
        shell.clear_events();
        EXPECT_TRUE(models::download_model(shell, id, options).ok());
        return wait_end(id);
    }

    // Polls instead of waiting on an event, for at most 60 seconds. The events are read only after
    // the task has ended, so the last one is among them if it was sent before that.
    std::vector<models::ModelProgress> wait_end(const std::string& id = "m") {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (models::download_in_progress(id) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(models::download_in_progress(id));
        return progress();
    }

    std::vector<models::ModelProgress> progress() {
        std::vector<models::ModelProgress> out;
        for (const auto& e : shell.events(models::PROGRESS_EVENT)) {
            const auto& p = e.payload;
            models::ModelProgress m{p["id"], p["status"], p["downloaded_bytes"], std::nullopt, std::nullopt};
            // A null total or error stays an empty optional; get() on a JSON null would throw.
            if (!p["total_bytes"].is_null()) m.total_bytes = p["total_bytes"].get<std::uint64_t>();
            if (!p["error"].is_null()) m.error = p["error"].get<std::string>();
            out.push_back(m);
        }
        return out;
    }

    std::vector<FakeRequest> archive_requests() {
        std::vector<FakeRequest> out;
        for (auto& r : service.requests())
            if (r.path == ARCHIVE_PATH) out.push_back(r);
        return out;
    }

    template <typename T>
    static boost::asio::awaitable<void> deliver(boost::asio::awaitable<T> a, std::promise<T>* done) {
        done->set_value(co_await std::move(a));
    }
    // Blocks the caller until the coroutine has delivered its value, so another thread must be
    // running the io context. The promise can live in this frame because get() holds the frame
    // until the value is set.
    template <typename T>
    static T run(boost::asio::awaitable<T> a) {
        std::promise<T> done;
        auto result = done.get_future();
        boost::asio::co_spawn(util::runtime::io(), deliver(std::move(a), &done), boost::asio::detached);
        return result.get();
    }

    // Declared first and so destroyed last: the temporary folder outlives the service and the
    // shell.
    support::TempAppData appdata;
    FakeService service;
    fake::FakeShell shell;
    models::DownloadOptions options;  // of the downloads this fixture starts
    std::filesystem::path models_dir, tmp;
    std::string archive, digest;
};

}  // namespace test

// Downloads against a local model server: the event series and its pace, resume with Range,
// restarts, the failure texts, the free-space checks, and what stays on disk after each outcome.
#include "model_server.hpp"

#include "models/state.hpp"

#include "support/small_volume.hpp"

#include <algorithm>

namespace fs = std::filesystem;

namespace {

using test::FakeReply;
using test::FakeRequest;

class Download : public test::ModelServer {
protected:
    std::vector<std::string> statuses(const std::vector<models::ModelProgress>& events) {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.status);
        return out;
    }
    void expect_single_error(const std::vector<models::ModelProgress>& events, const std::string& error) {
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].status, "error");
        EXPECT_EQ(events[0].error, error);
        EXPECT_EQ(events[0].downloaded_bytes, 0u);
        EXPECT_FALSE(events[0].total_bytes);
    }
    void expect_installed() {
        EXPECT_EQ(test::read_bytes(models_dir / "m" / "config.json"), "{}");
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_FALSE(fs::exists(models_dir / ".extract-m"));
        EXPECT_FALSE(fs::exists(models_dir / "README"));
    }
};

TEST_F(Download, FullDownloadInstalls) {
    auto events = download();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    EXPECT_EQ(events.front().status, "downloading");
    EXPECT_EQ(events.front().downloaded_bytes, 0u);
    size_t n = events.size();
    EXPECT_EQ(statuses({events.end() - 4, events.end()}),
              (std::vector<std::string>{"downloading", "verifying", "extracting", "done"}));
    for (size_t i = n - 4; i < n; ++i) {
        EXPECT_EQ(events[i].downloaded_bytes, archive.size());
        EXPECT_EQ(events[i].total_bytes, archive.size());
    }
    // 3 MiB in chunks: at least one throttled event at 512 KiB.
    EXPECT_GE(n, 7u);
    expect_installed();
    EXPECT_EQ(archive_requests().size(), 1u);
    EXPECT_FALSE(archive_requests()[0].header("range"));
    EXPECT_TRUE(fs::exists(models_dir / ".manifest-cache.json"));
    auto log = support::log_messages(appdata.app_dir(), "MODELS");
    EXPECT_EQ(log.back(), "model installed: m");

    auto state = run(models::get_local_models_state());
    EXPECT_EQ(state["models"][0]["id"], "m");
    EXPECT_EQ(state["models"][0]["installed"], true);

    // Downloading an installed model replaces it and leaves no backup.
    test::write_bytes(models_dir / "m" / "stale.txt", "old");
    EXPECT_EQ(download().back().status, "done");
    EXPECT_FALSE(fs::exists(models_dir / "m" / "stale.txt"));
    for (auto& e : fs::directory_iterator(models_dir)) EXPECT_EQ(e.path().string().find(".old-"), std::string::npos);
}

// The transfer reports its progress once per 512 KiB, not once per chunk it receives (the pause
// between two reports is too long here to add any).
TEST_F(Download, ProgressIsReportedAtItsPace) {
    const std::uint64_t pace = 524'288;
    options.timings = {std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::hours(1), pace};
    auto events = download();
    ASSERT_EQ(events.back().status, "done") << events.back().error.value_or("");
    std::vector<std::uint64_t> reported;
    for (const auto& e : events)
        if (e.status == "downloading") reported.push_back(e.downloaded_bytes);
    ASSERT_GE(reported.size(), 2u);
    EXPECT_EQ(reported.front(), 0u);
    EXPECT_EQ(reported.back(), archive.size());
    // Every report but the one at the end comes a full pace after the one before.
    for (size_t i = 1; i + 1 < reported.size(); ++i) EXPECT_GE(reported[i] - reported[i - 1], pace) << i;
    EXPECT_LE(reported.size(), 2 + archive.size() / pace);
    EXPECT_GE(reported.size(), 1 + archive.size() / pace);
}

TEST_F(Download, ResumeAppendsOn206AndRestartsOn200) {
    const size_t part = 1'000'000;
    test::write_bytes(tmp, archive.substr(0, part));
    auto events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    EXPECT_EQ(events.front().downloaded_bytes, part);
    ASSERT_EQ(archive_requests().size(), 1u);
    EXPECT_EQ(archive_requests()[0].header("range"), "bytes=1000000-");
    EXPECT_EQ(events[events.size() - 2].total_bytes, archive.size());
    auto log = support::log_messages(appdata.app_dir(), "MODELS");
    EXPECT_NE(std::find(log.begin(), log.end(), "resuming m download at 1000000 bytes"), log.end());
    expect_installed();

    // A server that ignores the range: the file is written from the start.
    service.route("GET", test::ARCHIVE_PATH, FakeReply{200, {}, archive});
    fs::remove_all(models_dir / "m");
    test::write_bytes(tmp, std::string(part, 'j'));
    events = download();
    EXPECT_EQ(events.back().status, "done");
    EXPECT_EQ(events[0].downloaded_bytes, part);
    EXPECT_LT(events[1].downloaded_bytes, part);
    expect_installed();
}

TEST_F(Download, BrokenTransferKeepsThePartialForTheNextRun) {
    service.intercept([this](const FakeRequest& r) -> std::optional<FakeReply> {
        if (r.path != test::ARCHIVE_PATH || r.header("range")) return std::nullopt;
        return FakeReply{200, {}, archive, FakeReply::Mode::DropMidBody};
    });
    auto events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error->rfind("下载中断: ", 0), 0u) << *events.back().error;
    EXPECT_EQ(fs::file_size(tmp), archive.size() / 2);

    events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    EXPECT_EQ(archive_requests().back().header("range"), "bytes=" + std::to_string(archive.size() / 2) + "-");
    expect_installed();
}

// The idle limit runs from the request on, the answer's head included: the fixture's 2 s, not the
// fraction of a second a busy machine's fake server may take to answer at all.
TEST_F(Download, StalledTransferEndsAtTheIdleLimit) {
    service.route("GET", test::ARCHIVE_PATH, FakeReply{200, {}, archive, FakeReply::Mode::StallMidBody});
    auto events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error, "下载中断: no data received for 2000 ms");
    EXPECT_GT(fs::file_size(tmp), 0u);
    EXPECT_TRUE(models::delete_model("m").ok());
}

TEST_F(Download, RangeNotSatisfiableChecksThePartialFile) {
    // Complete on disk (an earlier attempt failed while unpacking): verified and installed.
    test::write_bytes(tmp, archive);
    auto events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    ASSERT_EQ(archive_requests().size(), 1u);
    expect_installed();

    // Something else of at least that length: downloaded afresh, without a range.
    test::write_bytes(tmp, std::string(archive.size(), 'x'));
    events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    auto requests = archive_requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(requests[1].header("range"));
    EXPECT_FALSE(requests[2].header("range"));
}

TEST_F(Download, PartialContentFromAnotherOffsetRestarts) {
    service.route("GET", test::ARCHIVE_PATH, [this](const FakeRequest& r) {
        if (!r.header("range")) return FakeReply{200, {}, archive};
        return FakeReply{206, {{"Content-Range", "bytes 0-" + std::to_string(archive.size() - 1) + "/" +
                                                     std::to_string(archive.size())}},
                         archive};
    });
    test::write_bytes(tmp, archive.substr(0, 5000));
    auto events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    auto requests = archive_requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("range"));
    expect_installed();
}

TEST_F(Download, FailuresBeforeTheTransfer) {
    expect_single_error(download("other"), "清单中不存在模型: other");

    manifest(R"({"models": [{"id": "m", "sha256": ""}]})");
    expect_single_error(download(), "清单缺少该模型的 sha256 校验信息，无法安全下载");
    EXPECT_TRUE(archive_requests().empty());

    manifest(R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": ")" +
             digest + R"(", "size_bytes": 629145600}]})");
    set_available_bytes([](const fs::path&) -> util::Result<std::uint64_t> { return std::uint64_t{1073741824}; });
    expect_single_error(download(), "磁盘空间不足：需要约 1200 MB，当前可用 1024 MB");
    set_available_bytes([](const fs::path&) -> util::Result<std::uint64_t> { return std::uint64_t{1258291200}; });
    EXPECT_EQ(download().back().status, "done");

    service.route("GET", test::MANIFEST_PATH, FakeReply::empty(404));
    fs::remove(models_dir / ".manifest-cache.json");
    expect_single_error(download(), "模型清单不可用（在线获取失败且无本地缓存）: 获取模型清单失败: HTTP 404 Not Found");

    EXPECT_EQ(models::download_model(shell, "../x").error(), "非法模型 id: ../x");
    EXPECT_FALSE(models::download_in_progress("../x"));
}

TEST_F(Download, ArchiveStatusAndDigestFailures) {
    service.route("*", test::ARCHIVE_PATH, FakeReply::empty(404));
    test::write_bytes(tmp, "part");
    auto events = download();
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"downloading", "error"}));
    EXPECT_EQ(events.back().error, "下载失败: HTTP 404 Not Found");
    EXPECT_EQ(test::read_bytes(tmp), "part");

    service.route("*", test::ARCHIVE_PATH, FakeReply::empty(599));
    EXPECT_EQ(download().back().error, "下载失败: HTTP 599 <unknown status code>");

    service.serve_file(test::ARCHIVE_PATH, archive);
    fs::remove(tmp);
    manifest(R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": " )" +
             digest + "\"}]}");
    events = download();
    EXPECT_EQ(events.back().error, "下载文件校验失败（sha256 不匹配），已删除临时文件");
    EXPECT_FALSE(fs::exists(tmp));

    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    manifest(R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": ")" +
             upper + "\"}]}");
    EXPECT_EQ(download().back().status, "done");
}

// A mirror, a content network or a signed address answers with a redirect: the manifest and the
// archive follow it (a partial download resumes at the mirror), and the digest still decides.
TEST_F(Download, ManifestAndArchiveFollowRedirectsToAMirror) {
    const std::string mirror = "/mirror/m.zip";
    service.serve_file(mirror, archive);
    service.route("GET", "/signed/m.zip", FakeReply{307, {{"Location", mirror + "?sig=1"}}, ""});
    service.route("GET", test::ARCHIVE_PATH, FakeReply{302, {{"Location", "/signed/m.zip"}}, ""});
    service.route("GET", "/mirror/manifest.json",
                  FakeReply::json(200, R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": ")" +
                                           digest + "\"}]}"));
    service.route("GET", test::MANIFEST_PATH, FakeReply{301, {{"Location", "/mirror/manifest.json"}}, ""});
    test::write_bytes(tmp, archive.substr(0, 1000));

    auto events = download();
    EXPECT_EQ(events.back().status, "done") << events.back().error.value_or("");
    expect_installed();
    auto log = service.requests();
    auto at_mirror = std::find_if(log.begin(), log.end(), [&](const auto& r) { return r.path == mirror; });
    ASSERT_NE(at_mirror, log.end());
    EXPECT_EQ(at_mirror->header("range"), "bytes=1000-");

    // A mirror that hands out other bytes is caught by the digest.
    service.serve_file(mirror, archive.substr(0, archive.size() - 1) + "!");
    EXPECT_EQ(download().back().error, "下载文件校验失败（sha256 不匹配），已删除临时文件");

    // A redirect that never ends fails with its reason.
    service.route("GET", test::ARCHIVE_PATH, FakeReply{302, {{"Location", test::ARCHIVE_PATH}}, ""});
    EXPECT_EQ(download().back().error, "下载请求失败: too many redirects (more than 5)");
}

// An archive that arrived whole and verified but whose content is refused would be refused again:
// it goes. One that the disk could not unpack stays for the next attempt, as a cut-off one does.
TEST_F(Download, RefusedArchiveIsRemovedAndOneThatCouldNotBeUnpackedKept) {
    struct Case {
        std::string name;
        std::vector<test::ZipEntry> entries;
        std::string error_start;
    };
    const Case cases[] = {
        {"a name outside the folder", {test::ZipEntry::file("../evil.txt", "x")},
         "解压失败: invalid Zip archive: Invalid file path"},
        {"no folder of the model", {test::ZipEntry::file("other/config.json", "{}")},
         "压缩包内容异常：未找到顶层目录 m"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto zip = appdata.dir() / "refused.zip";
        test::write_zip(zip, c.entries);
        const std::string bytes = test::read_bytes(zip);
        service.serve_file(test::ARCHIVE_PATH, bytes);
        manifest(R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": ")" +
                 *models::sha256_file(zip) + "\"}]}");
        auto events = download();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().error.value_or("").rfind(c.error_start, 0), 0u) << events.back().error.value_or("");
        EXPECT_FALSE(fs::exists(tmp));
        EXPECT_FALSE(fs::exists(models_dir / ".extract-m"));
        auto log = support::log_messages(appdata.app_dir(), "MODELS");
        EXPECT_EQ(log.back(), "refused archive removed: " + tmp.string());
    }

    // An extraction folder that cannot be cleared is no refusal of the archive.
    service.serve_file(test::ARCHIVE_PATH, archive);
    manifest(R"({"base_url": ")" + service.base_url() + R"(/downloads/models", "models": [{"id": "m", "sha256": ")" +
             digest + "\"}]}");
    test::write_bytes(models_dir / ".extract-m", "a file in the extraction folder's place");
    auto events = download();
    EXPECT_EQ(events.back().error.value_or("").rfind("清理解压目录失败: ", 0), 0u) << events.back().error.value_or("");
    EXPECT_EQ(test::read_bytes(tmp), archive);
}

TEST_F(Download, OneTaskPerModelAndNoDeleteWhileItRuns) {
    service.route("GET", test::ARCHIVE_PATH, FakeReply{200, {}, archive, FakeReply::Mode::StallMidBody});
    shell.clear_events();
    ASSERT_TRUE(models::download_model(shell, "m", options).ok());
    ASSERT_TRUE(models::download_model(shell, "m", options).ok());
    EXPECT_EQ(models::delete_model("m").error(), "模型正在下载中，请等待下载结束后再删除");
    auto events = wait_end();
    EXPECT_EQ(service.count("GET", test::MANIFEST_PATH), 1u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](auto& e) { return e.status == "error"; }), 1);
    EXPECT_TRUE(fs::exists(tmp));
}

// Without a declared size the answer's length is checked at its head, before the file is touched;
// a failure for lack of space removes the partial archive instead of keeping it for a resume.
TEST_F(Download, WithoutADeclaredSizeTheAnswersLengthIsChecked) {
    const std::uint64_t need = 2 * archive.size();
    test::write_bytes(tmp, archive.substr(0, 1'000'000));
    set_available_bytes([need](const fs::path&) -> util::Result<std::uint64_t> { return need - 1; });
    auto events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error, "磁盘空间不足：需要约 " + std::to_string(need >> 20) + " MB，当前可用 " +
                                       std::to_string((need - 1) >> 20) + " MB");
    EXPECT_EQ(archive_requests().back().header("range"), "bytes=1000000-");
    EXPECT_FALSE(fs::exists(tmp));

    set_available_bytes([need](const fs::path&) -> util::Result<std::uint64_t> { return need; });
    EXPECT_EQ(download().back().status, "done");
}

// Neither a declared size nor a stated length: the transfer stops as free space falls under the
// margin, and the partial archive goes with it.
TEST_F(Download, WithoutAnySizeItStopsUnderTheMarginAndLeavesNoPartial) {
    service.route("GET", test::ARCHIVE_PATH, FakeReply{200, {}, archive, FakeReply::Mode::NoLength});
    constexpr std::uint64_t margin = 64ull << 20;
    // A folder with one MiB above the margin, filled by the archive as it arrives.
    set_available_bytes([this](const fs::path&) -> util::Result<std::uint64_t> {
        std::error_code ec;
        auto written = fs::file_size(tmp, ec);
        return margin + (1 << 20) - (ec ? 0 : written);
    });
    auto events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error, "磁盘空间不足：当前可用 63 MB，低于须保留的 64 MB");
    EXPECT_GT(events.size(), 2u);  // stopped while receiving
    EXPECT_FALSE(fs::exists(tmp));

    // Already under the margin: refused at the answer's head, and an earlier partial goes too.
    set_available_bytes([](const fs::path&) -> util::Result<std::uint64_t> { return margin - 1; });
    test::write_bytes(tmp, archive.substr(0, 1000));
    events = download();
    EXPECT_EQ(statuses(events), (std::vector<std::string>{"downloading", "error"}));
    EXPECT_EQ(events.back().error, "磁盘空间不足：当前可用 63 MB，低于须保留的 64 MB");
    EXPECT_FALSE(fs::exists(tmp));
}

// A models folder on a small volume that really fills up.
TEST_F(Download, AFullDiskLeavesNoPartial) {
    test::SmallVolume volume(models_dir, 1 << 20);
    SKIP_WITHOUT_VOLUME(volume);
    service.route("GET", test::ARCHIVE_PATH, FakeReply{200, {}, archive, FakeReply::Mode::NoLength});

    // The free-space query says what the volume has: refused before anything is written.
    auto events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error->rfind("磁盘空间不足：当前可用 ", 0), 0u) << *events.back().error;
    EXPECT_FALSE(fs::exists(tmp));

    // A query that promises room the volume does not have: the write fails and takes its partial.
    set_available_bytes([](const fs::path&) -> util::Result<std::uint64_t> { return 1ull << 40; });
    events = download();
    ASSERT_EQ(events.back().status, "error");
    EXPECT_EQ(events.back().error, "写入临时文件失败: No space left on device");
    EXPECT_FALSE(fs::exists(tmp));
}

}  // namespace

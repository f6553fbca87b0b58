// The download task: manifest, archive with resume into .tmp-<id>.zip, digest, extraction and
// the swap into place, with progress events at a throttled pace.
#include "models/download.hpp"

#include "config/log.hpp"
#include "config/store.hpp"
#include "models/install.hpp"
#include "models/manifest.hpp"
#include "models/model_id.hpp"
#include "net/http.hpp"
#include "util/ascii.hpp"
#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <set>

namespace fs = std::filesystem;

namespace models {
namespace {

// Installs a model in a detached task, at most one per id at a time. download_model registers the
// id and spawns download_task, which drives Download::run and passes an error or exception to
// fail. run picks the manifest entry, has fetch complete the temporary archive, checks its digest,
// extracts it and swaps the folder into place. During a request on_head decides whether and where
// the answer is written, on_body writes it, and both leave their verdict in a shared Transfer that
// fetch reads afterwards. The out_of_space_ and refused_ flags tell fail whether the partial
// archive is worth keeping.
constexpr const char* TAG = "MODELS";

std::mutex downloads_mu;
// An id stays here from acceptance until its task has cleaned up, so two tasks cannot write the
// same temporary file. Guarded by downloads_mu.
std::set<std::string> DOWNLOADS_IN_PROGRESS;

// Ignores case, since sha256_file yields lower-case hex while a manifest may spell the digest in
// upper case.
bool same_digest(const std::string& a, const std::string& b) { return util::ascii_iequals(a, b); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
    // The largest 64-bit value has 20 digits, so longer input is refused, leading zeros included.
    if (s.empty() || s.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying. With v at 1844674407370955161 a further 5 just fits and gives
        // the maximum, while a 6 is refused.
        if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The first byte of a "bytes FIRST-LAST/TOTAL" Content-Range.
std::optional<std::uint64_t> content_range_start(const std::optional<std::string>& value) {
    if (!value || value->rfind("bytes ", 0) != 0) return std::nullopt;
    std::string_view rest = std::string_view(*value).substr(6);
    return parse_u64(rest.substr(0, rest.find('-')));
}

std::uint64_t saturating_double(std::uint64_t v) {
    // A wrapped product would be small and pass the space check; the maximum makes it fail
    // instead.
    return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : v * 2;
}

// Free space that a download of unknown size leaves on the volume: it stops once less is left.
constexpr std::uint64_t LOW_SPACE_MARGIN = 64ull << 20;

std::string short_of_space(std::uint64_t need, std::uint64_t avail) {
    // The shift divides by 1048576 and rounds down, so 1572864 bytes show as 1 MB.
    return "磁盘空间不足：需要约 " + std::to_string(need >> 20) + " MB，当前可用 " + std::to_string(avail >> 20) + " MB";
}

std::string under_margin(std::uint64_t avail) {
    return "磁盘空间不足：当前可用 " + std::to_string(avail >> 20) + " MB，低于须保留的 " +
           std::to_string(LOW_SPACE_MARGIN >> 20) + " MB";
}

// A write failed because the volume cannot hold the file: resuming it later would not help.
bool disk_cannot_hold(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG; }

// One download: the entry, the file being written and what the events carry.
class Download {
public:
    // Both temporary names depend on the id alone, so a later download finds the partial archive
    // of an earlier one. The paths are built from id_ and dir_, which must stay declared before
    // them.
    Download(shell::Shell& app, std::string id, DownloadOptions options)
        : app_(app), id_(std::move(id)), dir_(config::models_dir()), tmp_(dir_ / (".tmp-" + id_ + ".zip")),
          extract_(dir_ / (".extract-" + id_)), timings_(options.timings), volume_(std::move(options.volume)) {}

    boost::asio::awaitable<util::Status> run() {
        std::error_code ec;
        fs::create_directories(dir_, ec);
        if (ec) co_return util::err("创建模型目录失败: " + util::error_text(ec));
        auto manifest = co_await obtain_manifest();
        if (!manifest) co_return util::err(manifest.error());
        if (auto s = choose_entry(*manifest); !s) co_return s;
        if (auto s = check_space(); !s) co_return s;

        auto size = fs::file_size(tmp_, ec);
        // A size that cannot be read, as for a missing file, means starting from the first byte.
        std::uint64_t offset = ec ? 0 : size;
        for (;;) {
            auto got = co_await fetch(offset);
            if (!got) co_return util::err(got.error());
            // Repeats the final count, which the throttling in on_body may have held back.
            emit("downloading");
            emit("verifying");
            auto digest = sha256_file(tmp_);
            if (!digest) co_return util::err(digest.error());
            if (same_digest(*digest, *entry_.sha256)) break;
            // A file taken as complete from a 416 answer is downloaded afresh once.
            if (*got == Fetched::FromDisk) {
                // With offset 0 fetch cannot answer FromDisk, so a second mismatch ends in the
                // removal below and the loop cannot run on.
                offset = 0;
                continue;
            }
            // Left in place, the bad bytes would be the start of the next resume.
            fs::remove(tmp_, ec);
            co_return util::err("下载文件校验失败（sha256 不匹配），已删除临时文件");
        }

        emit("extracting");
        if (auto s = co_await extract_archive(tmp_, extract_, {.volume = volume_}); !s) {
            // An extraction that failed for another reason keeps the verified archive, so a later
            // try need not transfer it again.
            refused_ = is_refused_archive(s.error());
            co_return s;
        }
        auto top = find_top_level_dir(extract_, id_);
        if (!top) {
            refused_ = true;
            co_return util::err(top.error());
        }
        // The archive is removed after the swap, so a failed swap still leaves it for the next
        // try.
        if (auto s = replace_model_dir(*top, dir_ / id_); !s) co_return s;
        (void)remove_folder_tree(extract_);
        fs::remove(tmp_, ec);
        emit("done");
        config::log_info(TAG, "model installed: " + id_);
        co_return util::Status{};
    }

    void fail(const std::string& error) {
        config::log_error(TAG, "download " + id_ + " failed: " + error);
        (void)remove_folder_tree(extract_);
        // A partial archive is kept for a resume, but not when the disk is what stopped it, nor a
        // whole one whose content was refused: it would only be refused again.
        if (out_of_space_ || refused_) {
            std::error_code ec;
            // Logged just when a file was really removed and its content was the reason.
            if (fs::remove(tmp_, ec) && refused_) config::log_info(TAG, "refused archive removed: " + tmp_.string());
        }
        // Reports zero bytes and no total, whatever had arrived before the failure.
        emit_progress(app_, id_, "error", 0, std::nullopt, error);
    }

private:
    // Received means this request wrote the file; FromDisk means a 416 answer left the file as it
    // was.
    enum class Fetched { Received, FromDisk };

    void emit(const char* status) { emit_progress(app_, id_, status, count_, total_); }

    boost::asio::awaitable<util::Result<Manifest>> obtain_manifest() {
        auto fetched = co_await fetch_manifest();
        if (fetched) {
            // Each successful fetch renews the copy that the fallback below reads when the
            // manifest cannot be fetched.
            write_manifest_cache(dir_, *fetched);
            co_return std::move(fetched).value();
        }
        if (auto cached = read_manifest_cache(dir_)) co_return std::move(*cached);
        co_return util::err("模型清单不可用（在线获取失败且无本地缓存）: " + fetched.error());
    }

    util::Status choose_entry(const Manifest& manifest) {
        const ManifestModel* entry = nullptr;
        // With duplicate ids the first entry wins.
        for (const auto& m : manifest.models)
            if (m.id == id_) {
                entry = &m;
                break;
            }
        if (!entry) return util::err("清单中不存在模型: " + id_);
        // Without a digest the finished file could not be checked, so this stops before the
        // transfer.
        if (!entry->sha256 || entry->sha256->empty()) return util::err("清单缺少该模型的 sha256 校验信息，无法安全下载");
        entry_ = *entry;
        std::string base = default_download_base(manifest.base_url);
        while (!base.empty() && base.back() == '/') base.pop_back();
        // An entry without an archive name falls back to the id: base "B/" and id "m" give
        // "B/m.zip".
        url_ = base + "/" + (entry_.archive && !entry_.archive->empty() ? *entry_.archive : id_ + ".zip");
        return {};
    }

    // The archive and its unpacked copy need twice its size. Before the request only a declared
    // size is known; without one the answer's length is checked at its head, and without that the
    // transfer stops when free space falls under the margin (checked at the head too, before the
    // file is touched).
    util::Status check_space() {
        auto avail = volume_.available_bytes(dir_);
        if (!avail) {
            config::log_info(TAG, "disk space check unavailable: " + avail.error());
            // A volume that cannot be queried does not block the download; watch_space_ stays
            // false, which turns off the later checks too.
            return {};
        }
        watch_space_ = true;
        // Bytes already in the temporary file are not deducted, so a resumed download must find
        // the same free space as a new one.
        if (entry_.size_bytes) return check_need(saturating_double(*entry_.size_bytes), *avail);
        return {};
    }

    util::Status check_need(std::uint64_t need, std::uint64_t avail) {
        // Exactly enough space passes.
        if (need > avail) return out_of_space(short_of_space(need, avail));
        return {};
    }

    util::Status out_of_space(std::string error) {
        // Makes fail remove the partial archive, which frees the space it took.
        out_of_space_ = true;
        return util::err(std::move(error));
    }

    // While the size is unknown: an error once free space has fallen under the margin.
    util::Status check_margin() {
        auto avail = volume_.available_bytes(dir_);
        if (!avail) {
            config::log_info(TAG, "disk space check unavailable: " + avail.error());
            // One failed query ends the watching for the rest of this download instead of failing
            // at each chunk.
            watch_space_ = false;
            return {};
        }
        if (*avail < LOW_SPACE_MARGIN) return out_of_space(under_margin(*avail));
        return {};
    }

    // What the head of an answer decided, set on the transfer's thread.
    struct Transfer {
        util::UniqueFd fd;
        // Set by the callbacks when they refuse an answer; fetch reports it ahead of the HTTP
        // status.
        std::string error;
        bool restart = false;
        bool watch_margin = false;  // neither a declared size nor the answer's length is known
        std::uint64_t since_event = 0;
        std::chrono::steady_clock::time_point last_event;
    };

    bool on_head(Transfer& t, std::uint64_t offset, long status, const net::Headers& headers) {
        // Compares names exactly, so they have to arrive in lower case; the first match counts.
        auto header = [&](std::string_view name) -> std::optional<std::string> {
            for (const auto& [k, v] : headers)
                if (k == name) return v;
            return std::nullopt;
        };
        // Stays 0 when a resume request is answered with the whole archive (a 200); the file is
        // then truncated and written anew.
        std::uint64_t start = 0;
        if (offset > 0 && status == 206) {
            // Appended only when the part starts where the file ends; anything else starts over.
            if (content_range_start(header("content-range")) != offset) {
                t.restart = true;
                return false;
            }
            start = offset;
        } else if (status < 200 || status > 299) {
            // No error text is set here, so fetch judges the status itself, 416 included.
            return false;
        }
        // The archive's whole length, from the stated length of this answer's part.
        std::optional<std::uint64_t> expected;
        auto length = header("content-length");
        // A part of 1000 bytes starting at 500 gives a total of 1500. A sum that would overflow
        // leaves the total unknown.
        if (auto stated = length ? parse_u64(*length) : std::nullopt;
            stated && *stated <= std::numeric_limits<std::uint64_t>::max() - start)
            expected = *stated + start;
        t.watch_margin = false;
        // With a declared size the check was already made before the request.
        if (watch_space_ && !entry_.size_bytes) {
            if (!expected) {
                t.watch_margin = true;
                // Checked before the file is opened, so a refusal here leaves an earlier partial
                // archive untruncated by this answer.
                if (auto room = check_margin(); !room) {
                    t.error = room.error();
                    return false;
                }
            } else if (auto avail = volume_.available_bytes(dir_); !avail) {
                config::log_info(TAG, "disk space check unavailable: " + avail.error());
            } else if (auto room = check_need(saturating_double(*expected), *avail); !room) {
                t.error = room.error();
                return false;
            }
        }
        if (start > 0) {
            // No O_CREAT: a resume needs the file that gave the offset, and one that has vanished
            // is an error.
            t.fd.reset(::open(tmp_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!t.fd) t.error = "打开临时文件失败: " + util::errno_text(errno);
        } else {
            t.fd.reset(::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!t.fd) t.error = "创建临时文件失败: " + util::errno_text(errno);
        }
        if (!t.fd) return false;
        // May be lower than the offset announced before the request, when the server sent the
        // whole archive.
        count_ = start;
        // The answer's length goes before the manifest's size, which serves when no length was
        // stated.
        total_ = expected ? expected : entry_.size_bytes;
        t.since_event = 0;
        t.last_event = std::chrono::steady_clock::now();
        return true;
    }

    bool on_body(Transfer& t, std::string_view chunk) {
        // watch_space_ is tested too because check_margin clears it once the query fails.
        if (t.watch_margin && watch_space_) {
            if (auto room = check_margin(); !room) {
                t.error = room.error();
                return false;
            }
        }
        const char* p = chunk.data();
        size_t left = chunk.size();
        // write may take part of the data; the loop passes on the remainder until the chunk is
        // stored.
        while (left > 0) {
            ssize_t w = ::write(t.fd.get(), p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                // A write that returns 0 sets no errno, so an I/O error stands in for it.
                const int e = w < 0 ? errno : EIO;
                if (disk_cannot_hold(e)) out_of_space_ = true;
                t.error = "写入临时文件失败: " + util::errno_text(e);
                return false;
            }
            p += w;
            left -= static_cast<size_t>(w);
        }
        count_ += chunk.size();
        t.since_event += chunk.size();
        auto now = std::chrono::steady_clock::now();
        // Whichever limit is reached first triggers the event. It is tested as data arrives, so a
        // stalled transfer sends none.
        if (t.since_event >= timings_.progress_bytes || now - t.last_event >= timings_.progress_interval) {
            emit("downloading");
            t.since_event = 0;
            t.last_event = now;
        }
        return true;
    }

    // Brings the temporary file to its full length, resuming from `offset`.
    boost::asio::awaitable<util::Result<Fetched>> fetch(std::uint64_t offset) {
        // Repeats just for a restart, with a new request and a new Transfer.
        for (;;) {
            if (offset > 0)
                config::log_info(TAG, "resuming " + id_ + " download at " + std::to_string(offset) + " bytes");
            count_ = offset;
            total_ = entry_.size_bytes;
            emit("downloading");

            net::Request req;
            req.url = url_;
            req.connect_timeout = timings_.connect_timeout;
            req.idle_timeout = timings_.idle_timeout;
            req.max_redirects = MAX_REDIRECTS;
            if (auto range = range_header(offset)) req.headers.emplace_back("Range", *range);
            // The callbacks share ownership of it. They also hold this, which stays valid because
            // download_task keeps the Download in its frame while it waits.
            auto t = std::make_shared<Transfer>();
            req.on_head = [this, t, offset](long status, const net::Headers& h) { return on_head(*t, offset, status, h); };
            req.on_body = [this, t](std::string_view chunk) { return on_body(*t, chunk); };
            auto r = co_await net::async_send(std::move(req));
            // The close reports the file's last write.
            int close_result = t->fd ? ::close(t->fd.release()) : 0;
            // Saved at once, since later calls may change errno before the close result is
            // examined.
            int close_errno = errno;
            if (!r) co_return util::err("下载请求失败: " + r.error());
            if (!t->error.empty()) co_return util::err(t->error);
            if (t->restart) {
                // on_head asks for a restart just when the offset is above 0, so this happens once
                // at most.
                offset = 0;
                continue;
            }
            // Must come before the success test, which would report 416 as a failed download.
            if (r->status == 416 && offset > 0) {
                // The file may already hold the whole archive; the digest decides.
                count_ = offset;
                co_return Fetched::FromDisk;
            }
            if (!r->success()) co_return util::err("下载失败: HTTP " + net::status_text(r->status));
            // The bytes written so far stay in the file, and the next download resumes after them.
            if (!r->body_error.empty()) co_return util::err("下载中断: " + r->body_error);
            if (close_result != 0) {
                // Some file systems report a full disk or quota first at close, so this is treated
                // like a failed write.
                if (disk_cannot_hold(close_errno)) out_of_space_ = true;
                co_return util::err("写入临时文件失败: " + util::errno_text(close_errno));
            }
            co_return Fetched::Received;
        }
    }

    // Held by reference across the whole detached task, so the shell must outlive it.
    shell::Shell& app_;
    std::string id_;
    fs::path dir_, tmp_, extract_;
    DownloadTimings timings_;
    VolumeQueries volume_;
    ManifestModel entry_;
    std::string url_;
    // Bytes of the archive on disk, the resumed part included.
    std::uint64_t count_ = 0;
    std::optional<std::uint64_t> total_;
    bool watch_space_ = false;   // the free-space query answers
    bool out_of_space_ = false;  // the failure is the disk's
    bool refused_ = false;       // the verified archive's content was refused
};

}  // namespace

nlohmann::json to_json(const ModelProgress& p) {
    // Absent values become explicit nulls, so a receiver finds the same five keys in each event.
    return nlohmann::json{{"id", p.id},
                          {"status", p.status},
                          {"downloaded_bytes", p.downloaded_bytes},
                          {"total_bytes", p.total_bytes ? nlohmann::json(*p.total_bytes) : nlohmann::json(nullptr)},
                          {"error", p.error ? nlohmann::json(*p.error) : nlohmann::json(nullptr)}};
}

std::optional<std::string> range_header(std::uint64_t offset) {
    if (offset == 0) return std::nullopt;
    // Open-ended: offset 1048576 gives "bytes=1048576-", the rest of the file from that byte on.
    return "bytes=" + std::to_string(offset) + "-";
}

void emit_progress(shell::Shell& app, const std::string& id, const std::string& status, std::uint64_t downloaded,
                   std::optional<std::uint64_t> total, std::optional<std::string> error) {
    app.emit(PROGRESS_EVENT, to_json(ModelProgress{id, status, downloaded, total, std::move(error)}));
}

bool download_in_progress(const std::string& id) {
    std::lock_guard lock(downloads_mu);
    // A snapshot: the download may end right after the lock is released.
    return DOWNLOADS_IN_PROGRESS.count(id) != 0;
}

util::Status download_model(shell::Shell& app, const std::string& id, DownloadOptions options) {
    // The id becomes part of file and folder names, so it is checked before anything is built from
    // it.
    if (!is_valid_model_id(id)) return util::err("非法模型 id: " + id);
    {
        std::lock_guard lock(downloads_mu);
        // A repeated request for a running download succeeds without starting another; its
        // progress events serve both callers.
        if (!DOWNLOADS_IN_PROGRESS.insert(id).second) return {};
    }
    // Success means the task was accepted; later failures reach the caller as "error" events.
    boost::asio::co_spawn(util::runtime::io(), download_task(app, id, std::move(options)), boost::asio::detached);
    return {};
}

boost::asio::awaitable<void> download_task(shell::Shell& app, std::string id, DownloadOptions options) {
    Download d(app, id, std::move(options));
    util::Status result = util::err("");
    try {
        result = co_await d.run();
    } catch (const std::exception& e) {
        // Turns an exception into an ordinary failure, so the clean-up and the release of the id
        // below still happen.
        result = util::err(e.what());
    }
    if (!result) d.fail(result.error());
    // Released after fail has removed its files; earlier, a new download of the same id could lose
    // its files to that clean-up.
    std::lock_guard lock(downloads_mu);
    DOWNLOADS_IN_PROGRESS.erase(id);
}

}  // namespace models

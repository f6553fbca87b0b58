// The confined zip extractor on libzip: entry names become paths relative to the extraction
// folder, and every write is checked against that folder's real path, so neither "..", a root,
// nor a chain of links made by earlier entries can reach outside it.
#include "models/install.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/runtime.hpp"
#include "util/utf8.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <optional>
#include <vector>

namespace fs = std::filesystem;

namespace models {
namespace {

constexpr size_t COPY_BLOCK = 1 << 20;
// What one name costs in the folder that lists it: a fixed part and the name (as on ext4).
constexpr std::uint64_t DIRECTORY_RECORD = 12;
// These prefixes carry meaning beyond the text: is_refused_archive searches the finished message
// for INVALID or UNSUPPORTED to tell an archive that was turned down from a failure under IO.
// Changing one, or moving an error from one prefix to another, changes that answer.
const std::string INVALID = "invalid Zip archive: ";
const std::string UNSUPPORTED = "unsupported Zip archive: ";
const std::string IO = "i/o error: ";

// Maps a libzip error to one of the three prefixes. The text is copied into a std::string at once,
// so the result stays valid after the caller finishes the zip_error_t.
std::string zip_fault(zip_error_t* e) {
    std::string text = zip_error_strerror(e);
    switch (zip_error_code_zip(e)) {
        // A checksum mismatch goes under IO, so is_refused_archive returns false for it, unlike
        // for the structural faults below.
        case ZIP_ER_CRC: return IO + "Invalid checksum";
        case ZIP_ER_NOZIP:
        case ZIP_ER_INCONS:
        case ZIP_ER_COMPRESSED_DATA:
        case ZIP_ER_MULTIDISK:
        case ZIP_ER_EOF: return INVALID + text;
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD: return UNSUPPORTED + "Password required to decrypt file";
        case ZIP_ER_COMPNOTSUPP:
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_OPNOTSUPP: return UNSUPPORTED + text;
        default: return IO + text;
    }
}

// Owns the open archive. zip_discard closes it without writing anything back, on every return path
// of extract_archive_blocking.
struct Archive {
    zip_t* za = nullptr;
    ~Archive() {
        if (za) zip_discard(za);
    }
};

// The entry name as components relative to the extraction folder; nothing when it is refused.
std::optional<std::vector<std::string>> relative_components(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
    // Any second character ':' is enough, so "C:x" and a plain "a:b" are both refused.
    if (name.size() >= 2 && name[1] == ':') return std::nullopt;  // a drive
    std::vector<std::string> out;
    size_t start = 0;
    // The loop runs one step past the end so that the last part is flushed like the others:
    // "a/./b//c" gives a, b, c.
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        // ".." is resolved on the text alone, before any disk access: "a/../b" becomes just b and
        // no folder a is made for it, while "a/../../b" climbs past the start and is refused.
        if (part == "..") {
            if (out.empty()) return std::nullopt;
            out.pop_back();
            continue;
        }
        out.push_back(std::move(part));
    }
    // May be empty without being refused, as for "./" or "a/.."; callers have to handle that case
    // apart from nullopt.
    return out;
}

// Compares whole components, so "/m/ab" is not inside "/m/a", and a folder counts as inside
// itself. It never touches the disk: both paths must already be resolved, or a link or ".." in
// them would go unnoticed.
bool is_inside(const fs::path& p, const fs::path& folder) {
    auto [f, q] = std::mismatch(folder.begin(), folder.end(), p.begin(), p.end());
    return f == folder.end();
}

// Unpacks one archive in a single run(). The zip_t is borrowed and must outlive the object; root
// must exist and be canonical, because resolved paths are compared with it component by component.
class Extractor {
public:
    Extractor(zip_t* za, fs::path root, ExtractOptions options) : za_(za), root_(std::move(root)), options_(options) {}

    // Both checks come before the first write, so an unreadable method or too little space leaves
    // the folder empty. Entries then go in archive order, since later ones may pass through
    // folders and links made by earlier ones. The first failure stops the run and leaves what was
    // written so far.
    util::Status run() {
        zip_int64_t n = zip_get_num_entries(za_, 0);
        if (auto s = check_methods(n); !s) return s;
        if (auto s = check_space(n); !s) return s;
        for (zip_int64_t i = 0; i < n; ++i)
            if (auto s = entry(static_cast<zip_uint64_t>(i)); !s) return s;
        return links_stay_inside();
    }

private:
    // Every entry's compression method is one this build can read, before anything is written:
    // an archive made with Deflate64 or PPMd is refused with the method's name.
    util::Status check_methods(zip_int64_t n) {
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS, &st) != 0)
                return util::err(zip_fault(zip_get_error(za_)));
            // The 0 asks about decompression rather than compression. An entry with no recorded
            // method passes here and is left for zip_fopen_index to accept or reject.
            if (!(st.valid & ZIP_STAT_COMP_METHOD) || zip_compression_method_supported(st.comp_method, 0)) continue;
            return util::err(UNSUPPORTED + "entry " + (st.name ? util::to_utf8_lossy(st.name) : std::string("?")) +
                             " is compressed with " + method_name(st.comp_method) +
                             ", which this program cannot read");
        }
        return {};
    }

    static std::string method_name(zip_int32_t method) {
        switch (method) {
            case ZIP_CM_DEFLATE64: return "Deflate64";
            case ZIP_CM_PKWARE_IMPLODE: return "Implode";
            case ZIP_CM_LZMA: return "LZMA";
            case ZIP_CM_LZMA2: return "LZMA2";
            case ZIP_CM_XZ: return "XZ";
            case ZIP_CM_BZIP2: return "bzip2";
            case ZIP_CM_PPMD: return "PPMd";
            default: return "method " + std::to_string(method);
        }
    }

    // What the entries take on disk, not the sum of their sizes: every file and link in whole
    // blocks, every folder (the extraction folder included) in whole blocks for the names it
    // lists, one block at least. Names that will be refused count for nothing.
    util::Status check_space(zip_int64_t n) {
        auto avail = options_.volume.available_bytes(root_);
        // With the free space unknown the check is skipped; a full disk then shows up as a write
        // error.
        if (!avail) return {};
        auto block_bytes = options_.volume.block_size(root_);
        // An unknown or zero block size becomes 1, which counts plain bytes and keeps the
        // divisions below valid.
        const std::uint64_t block = block_bytes ? std::max<std::uint64_t>(*block_bytes, 1) : 1;
        // Sums stick at the maximum instead of wrapping, so huge declared sizes cannot add up to a
        // small need.
        auto add = [](std::uint64_t& sum, std::uint64_t v) {
            sum = v > std::numeric_limits<std::uint64_t>::max() - sum ? std::numeric_limits<std::uint64_t>::max() : sum + v;
        };
        // Rounds up without the overflow that adding block - 1 first could cause: with 4096-byte
        // blocks, 4097 bytes take 2 and 0 bytes take none.
        auto in_blocks = [block](std::uint64_t bytes) { return bytes / block + (bytes % block != 0); };
        std::uint64_t blocks = 0;
        std::map<std::string, std::uint64_t> listed;  // folder (relative, "" for the root) -> bytes of its names
        // The extraction folder is listed from the start, so it costs its one block even when the
        // archive has no entries.
        listed[""];
        for (zip_int64_t i = 0; i < n; ++i) {
            zip_stat_t st;
            if (zip_stat_index(za_, static_cast<zip_uint64_t>(i), 0, &st) != 0) return util::err(zip_fault(zip_get_error(za_)));
            const std::string name = st.name ? st.name : "";
            auto parts = relative_components(name);
            if (!parts || parts->empty()) continue;
            const bool is_folder = name.back() == '/' || name.back() == '\\';
            std::string folder;
            // Visits every prefix of the path, so folders that have no entry of their own are
            // counted too. With 4096-byte blocks, a lone "m/a.bin" of 5000 bytes takes 2 blocks
            // for the file, 1 for m (a 17-byte record) and 1 for the root (a 13-byte record):
            // 16384 bytes.
            for (size_t k = 0; k < parts->size(); ++k) {
                const std::string& part = (*parts)[k];
                std::string child = folder.empty() ? part : folder + "/" + part;
                const bool last = k + 1 == parts->size();
                if (last && !is_folder) {
                    // A file name that occurs twice is counted twice although the later entry
                    // overwrites the earlier, so the estimate can only err upwards here.
                    add(listed[folder], DIRECTORY_RECORD + part.size());
                    if (st.valid & ZIP_STAT_SIZE) add(blocks, in_blocks(st.size));
                } else if (listed.try_emplace(child, 0).second) {
                    add(listed[folder], DIRECTORY_RECORD + part.size());
                }
                folder = std::move(child);
            }
        }
        for (const auto& [folder, bytes] : listed) add(blocks, std::max<std::uint64_t>(in_blocks(bytes), 1));
        // Tested by division before multiplying, so an oversized need becomes the maximum and
        // fails the comparison instead of wrapping.
        const std::uint64_t need = blocks > std::numeric_limits<std::uint64_t>::max() / block
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : blocks * block;
        if (need > *avail)
            return util::err(IO + "not enough free space: the entries need " + std::to_string(need) + " bytes, " +
                             std::to_string(*avail) + " available");
        return {};
    }

    // Each link's target was checked when it was made, but later entries may still turn a folder
    // its ".." steps over into a link (m/x -> a/b/../.., then m/a -> ., m/b -> .). Where the links
    // lead is decided by the whole tree, so every one is resolved again once all entries stand;
    // one leading out is removed and the archive refused.
    util::Status links_stay_inside() {
        bool out = false;
        // Goes on after a bad link, so that each one found leading out is removed, not just the
        // first.
        for (const auto& [link, own] : links_) {
            std::error_code ec;
            // In the example above, m/x first resolves to m, since a and b do not exist yet. Once
            // m/a and m/b both lead to m, a/b is m itself, and the two ".." climb to the root and
            // then above it.
            fs::path real = fs::weakly_canonical(link, ec);
            if (ec || is_inside(real, own)) continue;
            // Removes the link itself, not what it points to.
            fs::remove(link, ec);
            out = true;
        }
        return out ? util::err(INVALID + "Invalid file path") : util::Status{};
    }

    // Walks (and creates) the folders of `parts`, each one's real path inside the root; the real
    // path of the last.
    util::Result<fs::path> folders(const std::vector<std::string>& parts, size_t count) {
        fs::path cur = root_;
        for (size_t k = 0; k < count; ++k) {
            fs::path next = cur / parts[k];
            std::error_code ec;
            // symlink_status does not follow links, so a dangling link counts as existing and
            // reaches the link branch instead of mkdir.
            auto st = fs::symlink_status(next, ec);
            if (!fs::exists(st)) {
                if (::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) return util::err(IO + util::errno_text(errno));
                st = fs::symlink_status(next, ec);
            }
            if (fs::is_symlink(st)) {
                // A link made by an earlier entry may serve as a folder if it leads inside the
                // root. The walk continues from its real path, so later parts are checked from
                // where they truly land; a dangling link fails in canonical and is refused.
                fs::path real = fs::canonical(next, ec);
                if (ec || !is_inside(real, root_)) return util::err(INVALID + "Invalid file path");
                if (!fs::is_directory(real, ec)) return util::err(IO + util::errno_text(ENOTDIR));
                cur = real;
            } else if (fs::is_directory(st)) {
                cur = next;
            } else {
                return util::err(IO + util::errno_text(ENOTDIR));
            }
        }
        std::error_code ec;
        fs::path real = fs::canonical(cur, ec);
        if (ec) return util::err(IO + util::error_text(ec));
        if (!is_inside(real, root_)) return util::err(INVALID + "Invalid file path");
        return real;
    }

    util::Status entry(zip_uint64_t i) {
        zip_stat_t st;
        if (zip_stat_index(za_, i, ZIP_FL_ENC_GUESS, &st) != 0) return util::err(zip_fault(zip_get_error(za_)));
        std::string name = st.name ? st.name : "";
        auto parts = relative_components(name);
        // One refused name ends the whole extraction, whereas check_space merely leaves it out of
        // the sum.
        if (!parts) return util::err(INVALID + "Invalid file path");
        bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
        if (is_folder) {
            auto f = folders(*parts, parts->size());
            return f ? util::Status{} : util::err(f.error());
        }
        // Names such as "a/.." end up here. Without this return, parts->size() - 1 below would
        // wrap around and back() would be undefined.
        if (parts->empty()) return util::err(INVALID + "Invalid file path");
        if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
            return util::err(UNSUPPORTED + "Password required to decrypt file");
        auto parent = folders(*parts, parts->size() - 1);
        if (!parent) return util::err(parent.error());
        fs::path dest = *parent / parts->back();
        // An entry without a recorded size is held to 0 bytes, so read() refuses it as soon as it
        // yields any content.
        std::uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        // Unix archives keep st_mode in the upper 16 bits of the attributes. If the call fails,
        // opsys stays 0, which is not ZIP_OPSYS_UNIX, and the entry is written as an ordinary
        // file.
        bool is_link = zip_file_get_external_attributes(za_, i, 0, &opsys, &attributes) == 0 &&
                       opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
        if (is_link) return link(i, declared, *parent, dest);
        // Of the stored permissions only the owner's execute bit is used: 0755 stays 0755, 0700
        // becomes 0755 and 0640 becomes 0644, each before the umask. Set-user-ID and similar bits
        // are dropped.
        const bool executable = options_.keep_executable_bit && opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IXUSR);
        return file(i, declared, dest, executable ? 0755 : 0644);
    }

    // The entry's content through `sink`, at most `declared` bytes, its checksum verified.
    template <typename Sink>
    util::Status read(zip_uint64_t i, std::uint64_t declared, Sink&& sink) {
        zip_file_t* zf = zip_fopen_index(za_, i, 0);
        if (!zf) return util::err(zip_fault(zip_get_error(za_)));
        struct Closer {
            zip_file_t* f;
            ~Closer() { zip_fclose(f); }
        } closer{zf};
        // Allocates on the first entry only; later calls reuse the block. The sink must use or
        // copy the bytes before it returns.
        buffer_.resize(COPY_BLOCK);
        std::uint64_t total = 0;
        for (;;) {
            // Must be read until it returns 0, because libzip compares the checksum at the end of
            // the data. The sink has therefore already received bytes by the time a mismatch is
            // reported.
            zip_int64_t got = zip_fread(zf, buffer_.data(), buffer_.size());
            if (got < 0) return util::err(zip_fault(zip_file_get_error(zf)));
            if (got == 0) return {};
            total += static_cast<std::uint64_t>(got);
            // Checked before the sink is called, so the block that goes over the limit is never
            // written.
            if (total > declared) return util::err(INVALID + "entry larger than its declared size");
            if (auto s = sink(buffer_.data(), static_cast<size_t>(got)); !s) return s;
        }
    }

    util::Status file(zip_uint64_t i, std::uint64_t declared, const fs::path& dest, mode_t mode) {
        // O_NOFOLLOW makes the open fail if an earlier entry left a link under this name, instead
        // of writing through it. The folders above were already resolved by folders(). A repeated
        // file name truncates and replaces the earlier content.
        util::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!out) return util::err(IO + util::errno_text(errno));
        auto s = read(i, declared, [&](const unsigned char* p, size_t len) -> util::Status {
            while (len > 0) {
                ssize_t w = ::write(out.get(), p, len);
                if (w < 0 && errno == EINTR) continue;
                // A write of 0 bytes sets no errno; it is reported as EIO so the loop cannot spin
                // forever.
                if (w <= 0) return util::err(IO + util::errno_text(w < 0 ? errno : EIO));
                p += w;
                len -= static_cast<size_t>(w);
            }
            return {};
        });
        if (!s) return s;
        // The close reports a failed write-back; the guard would drop that error.
        if (::close(out.release()) != 0) return util::err(IO + util::errno_text(errno));
        return {};
    }

    // A link whose target, taken from the link's real folder, stays inside the top-level folder
    // that holds it (the model's own folder).
    util::Status link(zip_uint64_t i, std::uint64_t declared, const fs::path& parent, const fs::path& dest) {
        std::string target;
        // The content of a link entry is its target path, so it gets the same size limit and
        // checksum as a file.
        auto s = read(i, declared, [&](const unsigned char* p, size_t len) -> util::Status {
            target.append(reinterpret_cast<const char*>(p), len);
            return {};
        });
        if (!s) return s;
        if (!util::is_valid_utf8(target)) return util::err(INVALID + "Invalid UTF-8 as symlink target");
        auto rel = parent.lexically_relative(root_);
        // A link directly in the extraction folder has no top-level folder to be confined to, so
        // it is refused.
        if (rel.empty() || rel == ".") return util::err(INVALID + "Invalid file path");
        // For a parent of root/m/sub the relative path is m/sub and `own` is root/m. The parent is
        // a real path, so this is the folder the link truly lies in, even if its name went through
        // another link.
        fs::path own = root_ / *rel.begin();
        std::error_code ec;
        // The weak form accepts a target that does not exist yet, so a link may precede its file.
        // From m/sub, "../x" gives root/m/x and passes, while "../../n/x" gives root/n/x and is
        // refused. An absolute target replaces the parent and must itself lie in `own`.
        fs::path resolved = fs::weakly_canonical(parent / target, ec);
        // An empty target needs its own test: joined to the parent it would resolve to the parent,
        // which is inside.
        if (target.empty() || ec || !is_inside(resolved, own)) return util::err(INVALID + "Invalid file path");
        // symlink() fails on an existing name, so an earlier file or link is removed first; a
        // folder is not replaced.
        auto st = fs::symlink_status(dest, ec);
        if (fs::exists(st)) {
            if (fs::is_directory(st)) return util::err(IO + util::errno_text(EISDIR));
            fs::remove(dest, ec);
        }
        if (::symlink(target.c_str(), dest.c_str()) != 0) return util::err(IO + util::errno_text(errno));
        // The target is stored as text and followed afresh on each use, so the link is kept for
        // links_stay_inside to resolve again.
        links_.emplace_back(dest, std::move(own));
        return {};
    }

    zip_t* za_;
    fs::path root_;
    ExtractOptions options_;
    std::vector<unsigned char> buffer_;
    std::vector<std::pair<fs::path, fs::path>> links_;  // each link made, with its model's folder
};

}  // namespace

// Starts from an emptied folder, so nothing from an earlier attempt mixes with this one. Each
// failure gets a prefix for its step, with the zip or I/O prefix kept inside the text where there
// is one. It blocks for the whole extraction; coroutines go through extract_archive.
util::Status extract_archive_blocking(const fs::path& archive, const fs::path& folder, ExtractOptions options) {
    if (auto s = remove_folder_tree(folder); !s) return util::err("清理解压目录失败: " + s.error());
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return util::err("创建解压目录失败: " + util::error_text(ec));
    util::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::err("打开压缩包失败: " + util::errno_text(errno));
    int code = 0;
    // zip_fdopen takes over the descriptor only on success. Until then the UniqueFd still owns it,
    // so the release must come after the null check: earlier it would leak on failure, and without
    // it the descriptor would be closed twice.
    Archive a{zip_fdopen(fd.get(), ZIP_RDONLY, &code)};
    if (!a.za) {
        zip_error_t e;
        zip_error_init_with_code(&e, code);
        std::string text = zip_fault(&e);
        zip_error_fini(&e);
        return util::err("读取压缩包失败: " + text);
    }
    (void)fd.release();  // the archive closes it now
    // canonical needs an existing path, hence after create_directories. If the root kept a link in
    // it, resolved entry paths would not match it in is_inside.
    fs::path root = fs::canonical(folder, ec);
    if (ec) return util::err("解压失败: " + IO + util::error_text(ec));
    if (auto s = Extractor(a.za, root, options).run(); !s) return util::err("解压失败: " + s.error());
    return {};
}

// Searches anywhere in the text, since the step prefixes come before the zip one. A full disk or a
// checksum mismatch gives false.
bool is_refused_archive(const std::string& extract_error) {
    return extract_error.find(INVALID) != std::string::npos || extract_error.find(UNSUPPORTED) != std::string::npos;
}

boost::asio::awaitable<util::Status> extract_archive(fs::path archive, fs::path folder, ExtractOptions options) {
    namespace asio = boost::asio;
    // The completion signature holds only a Status, so failures reach the awaiting coroutine as a
    // value and not as an exception.
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(util::Status)>(
        [](auto handler, fs::path a, fs::path f, ExtractOptions o) {
            // Keeps the coroutine's executor from running out of work while the extraction
            // occupies a thread elsewhere.
            auto work = asio::make_work_guard(asio::get_associated_executor(handler));
            asio::post(util::runtime::blocking(), [handler = std::move(handler), work = std::move(work), a = std::move(a),
                                                   f = std::move(f), o = std::move(o)]() mutable {
                util::Status result;
                // Filesystem and allocation exceptions become a Status here; escaping, they would
                // leave the handler uncalled and the coroutine waiting.
                try {
                    result = extract_archive_blocking(a, f, o);
                } catch (const std::exception& e) {
                    result = util::err(std::string("解压任务失败: ") + e.what());
                }
                auto ex = work.get_executor();
                // Completes on the coroutine's own executor, so the code after co_await does not
                // continue on the blocking thread.
                asio::post(ex, [handler = std::move(handler), result = std::move(result)]() mutable {
                    std::move(handler)(std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(archive), std::move(folder), std::move(options));
}

}  // namespace models

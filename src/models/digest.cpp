// SHA-256 of a file through OpenSSL's EVP interface, one reused 64 KiB buffer.
#include "models/install.hpp"

#include "util/fd.hpp"
#include "util/fs.hpp"
#include "util/hex.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace models {

// Hashes a file piece by piece, so memory use does not grow with its size, and returns the digest
// as hex text, or an error when opening, digest setup or reading fails. An empty file is no error
// and yields the digest of zero bytes.
util::Result<std::string> sha256_file(const std::filesystem::path& path) {
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::err("打开文件失败: " + util::errno_text(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return util::err("读取文件失败: digest unavailable");
    std::vector<unsigned char> buf(65536);
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0) {
            // A signal interrupted the read before it delivered data; the same read is tried
            // again.
            if (errno == EINTR) continue;
            return util::err("读取文件失败: " + util::errno_text(errno));
        }
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    return util::hex_lower(md, len);
}

}  // namespace models

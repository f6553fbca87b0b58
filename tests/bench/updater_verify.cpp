// Signature check of a 50 MB update package: the updater's verification beside Debian's
// `minisign -V` on the same file and signature, alternating in one run.
#include "updater/minisign.hpp"

#include "util/fs.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

namespace fs = std::filesystem;

// The scratch folder both benchmarks read from; the constructor fills it with random data, a fresh
// key pair and a signature made by the minisign command, and the destructor removes it.
struct Package {
    fs::path dir, file, pub, sig;
    Package() {
        char tmpl[] = "/tmp/tessivane-bench-verify-XXXXXX";
        dir = ::mkdtemp(tmpl);
        file = dir / "package.zip";
        pub = dir / "k.pub";
        sig = dir / "package.zip.minisig";
        std::mt19937_64 rng(7);
        std::ofstream out(file, std::ios::binary);
        std::vector<std::uint64_t> block(1 << 16);
        // A block is 65536 words of 8 bytes, 524288 bytes, so 100 rounds give exactly 52428800
        // bytes.
        for (int i = 0; i < 50 * 1024 * 1024 / static_cast<int>(block.size() * 8); ++i) {
            for (auto& v : block) v = rng();
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
        }
        // Flushes what is still buffered, since minisign reads the file by its path next and would
        // otherwise sign a shorter one.
        out.close();
        const std::string d = dir.string();
        // -W makes a key without a password, so that key generation does not stop at a prompt.
        std::system(("minisign -G -W -p " + d + "/k.pub -s " + d + "/k.key >/dev/null 2>&1 && minisign -S -s " + d +
                     "/k.key -m " + file.string() + " >/dev/null 2>&1")
                        .c_str());
    }
    ~Package() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Built on the first call and shared until exit. Both benchmarks call it before their timed loop,
// so writing and signing the package is not measured.
Package& package() {
    static Package p;
    return p;
}

void BM_UpdaterVerify(benchmark::State& state) {
    auto& p = package();
    auto key = updater::minisign::parse_public_key(*util::read_file(p.pub));
    auto sig = updater::minisign::parse_signature(*util::read_file(p.sig));
    if (!key || !sig) {
        state.SkipWithError("no key or signature (is minisign installed?)");
        return;
    }
    for (auto _ : state)
        if (!updater::minisign::verify_file(*key, *sig, p.file)) state.SkipWithError("verification failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p.file)));
}

// Each iteration also pays for a shell and a new process. The command names no signature: minisign
// looks for the file's name with .minisig added.
void BM_MinisignCli(benchmark::State& state) {
    auto& p = package();
    const std::string cmd = "minisign -Vq -p " + p.pub.string() + " -m " + p.file.string() + " >/dev/null 2>&1";
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("minisign -V failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(p.file)));
}

// Wall time, because the command's work happens in a child process that this process's CPU time
// leaves out.
BENCHMARK(BM_UpdaterVerify)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_MinisignCli)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The pieces of crash reporting that need no signal: the address rules, reading a crash file
// back, frame resolution against this very process, and the envelope.
#include "diagnostics/crash_envelope.hpp"
#include "diagnostics/crash_file.hpp"
#include "diagnostics/crash_symbols.hpp"
#include "diagnostics/sentry_dsn.hpp"

#include <gtest/gtest.h>

#include <csignal>

using namespace diagnostics;
using nlohmann::json;

namespace {

TEST(SentryDsn, ParsesAndDerivesTheEnvelopeAddress) {
    struct Row {
        const char* dsn;
        const char* url;  // null: does not parse
        const char* key;
    };
    const Row rows[] = {
        {"https://abc@o1.ingest.example.invalid/42", "https://o1.ingest.example.invalid/api/42/envelope/", "abc"},
        {"http://k:s@127.0.0.1:4318/7", "http://127.0.0.1:4318/api/7/envelope/", "k"},
        {"https://k@host.invalid/sub/path/9/", "https://host.invalid/sub/path/api/9/envelope/", "k"},
        {"http://k@[::1]:9000/3", "http://[::1]:9000/api/3/envelope/", "k"},
        {"not a dsn", nullptr, nullptr},
        {" https://k@host.invalid/1", nullptr, nullptr},
        {"https://host.invalid/1", nullptr, nullptr},
        {"https://@host.invalid/1", nullptr, nullptr},
        {"ftp://k@host.invalid/1", nullptr, nullptr},
        {"https://k@host.invalid", nullptr, nullptr},
        {"https://k@host.invalid/abc", nullptr, nullptr},
        {"https://k@/1", nullptr, nullptr},
        {"https://k@host.invalid/1?x=1", nullptr, nullptr},
    };
    for (const Row& r : rows) {
        auto d = parse_dsn(r.dsn);
        if (!r.url) {
            EXPECT_FALSE(d.ok()) << r.dsn;
            if (!d.ok()) {
                EXPECT_EQ(d.error().find(r.dsn), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(d.ok()) << r.dsn << ": " << d.error();
        EXPECT_EQ(d->envelope_url(), r.url);
        EXPECT_EQ(d->public_key, r.key);
    }
    EXPECT_EQ(parse_dsn("http://k:s@127.0.0.1:1/7")->auth_header(),
              "Sentry sentry_version=7, sentry_client=tessivane-desktop/0.4.53, sentry_key=k, sentry_secret=s");
}

TEST(CrashFile, ReadsWhatTheHandlerWrites) {
    const std::string text =
        "tessivane-crash 1\nsignal 11\ncode 1\naddress 0x10\ntime 1700000000\nthread 4242\nlog_size 77\n"
        "frame 0x7f0000001234\nframe 0x555500002000\nmaps\n"
        "555500000000-555500001000 r--p 00000000 08:01 1234 /usr/bin/prog\n"
        "555500001000-555500003000 r-xp 00001000 08:01 1234 /usr/bin/prog\n"
        "7f0000000000-7f0000002000 r-xp 00000000 08:01 99 /lib/libc.so.6\n"
        "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0                          [stack]\n";
    auto crash = parse_crash_file(text);
    ASSERT_TRUE(crash.ok()) << crash.error();
    EXPECT_EQ(crash->signal, 11);
    EXPECT_EQ(crash->code, 1);
    EXPECT_EQ(crash->address, 0x10u);
    EXPECT_EQ(crash->time, 1700000000u);
    EXPECT_EQ(crash->thread, 4242u);
    EXPECT_EQ(crash->log_size, 77u);
    EXPECT_EQ(crash->frames, (std::vector<std::uint64_t>{0x7f0000001234, 0x555500002000}));
    ASSERT_EQ(crash->maps.size(), 4u);
    EXPECT_EQ(crash->maps[3].path, "[stack]");

    const auto images = images_of(crash->maps);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].path, "/usr/bin/prog");
    EXPECT_EQ(images[0].start, 0x555500000000u);
    EXPECT_EQ(images[0].end, 0x555500003000u);

    const auto frames = resolve_frames(*crash, {});
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].module, "/usr/bin/prog");
    EXPECT_EQ(frames[1].image_addr, 0x555500000000u);
    EXPECT_TRUE(frames[1].function.empty());

    EXPECT_FALSE(parse_crash_file("garbage").ok());
    EXPECT_FALSE(parse_crash_file("tessivane-crash 1\nframe 0x1\n").ok());
    auto cut = parse_crash_file("tessivane-crash 1\nsignal 6\nframe 0x1\nfra");
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->frames.size(), 1u);
}

__attribute__((noinline)) std::uint64_t here_address() {
    return reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
}

TEST(CrashSymbols, NamesFramesOfAnImageLoadedAtAnotherAddress) {
    // This process stands in for the crashed one, its executable mapped 16 MiB higher.
    const std::uint64_t shift = 16 << 20;
    const std::vector<Image> current = current_images();
    CrashFile crash;
    std::string maps;
    {
        std::FILE* f = std::fopen("/proc/self/maps", "r");
        ASSERT_NE(f, nullptr);
        char line[4096];
        while (std::fgets(line, sizeof line, f)) maps += line;
        std::fclose(f);
    }
    for (Mapping m : parse_maps(maps)) {
        m.start += shift;
        m.end += shift;
        crash.maps.push_back(m);
    }
    const std::uint64_t caller = here_address();  // a return address inside this test's body
    crash.frames = {0x1, 0x2, caller + shift};
    const auto frames = resolve_frames(crash, current);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_TRUE(frames[0].module.empty());
    EXPECT_NE(frames[2].module.find("unit_diagnostics"), std::string::npos) << frames[2].module;
    EXPECT_NE(frames[2].function.find("NamesFramesOfAnImageLoadedAtAnotherAddress"), std::string::npos)
        << frames[2].function;
    EXPECT_NE(frames[2].file.find("crash_report_test.cpp"), std::string::npos) << frames[2].file;
}

TEST(CrashEnvelope, OneEventWithReleaseStackAndBreadcrumbs) {
    CrashEvent e;
    e.event_id = new_event_id();
    e.crash.signal = SIGSEGV;
    e.crash.code = 1;
    e.crash.time = 1700000000;
    e.crash.thread = 7;
    e.frames = {{0x10, "/usr/bin/prog", 0x0, "inner()", "a.cpp", 3}, {0x20, "/usr/bin/prog", 0x0, "main", "", 0}};
    e.images = {{"/usr/bin/prog", 1, 0x0, 0x1000}};
    std::string log;
    for (int i = 0; i < 120; ++i) log += "2026-01-02 03:04:05\n[APP] INFO\nrecord " + std::to_string(i) + "\n";
    log += "2026-01-02 03:04:06\n[AUTH] INFO\ndesktop login finished successfully: email=\"ann@h.invalid\"\n";
    log += "2026-01-02 03:04:06\n[LICENSE] ERROR\ncall failed with api_key=sk-1\n";
    e.breadcrumbs = breadcrumbs_from_log(log);
    e.os = os_info_from("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "6.1.0");

    const std::string envelope = crash_envelope(e, "2026-01-02T03:04:05Z");
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = envelope.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(envelope.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 3u);
    const json header = json::parse(lines[0]), item = json::parse(lines[1]), event = json::parse(lines[2]);
    EXPECT_EQ(header["event_id"], e.event_id);
    EXPECT_EQ(e.event_id.size(), 32u);
    EXPECT_EQ(item["type"], "event");
    EXPECT_EQ(item["length"], lines[2].size());
    EXPECT_EQ(event["release"], "tessivane-desktop@0.4.53");
    EXPECT_EQ(event["level"], "fatal");
    const json& ex = event["exception"]["values"][0];
    EXPECT_EQ(ex["type"], "SIGSEGV");
    EXPECT_EQ(ex["mechanism"]["handled"], false);
    const json& frames = ex["stacktrace"]["frames"];
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["function"], "main");  // outermost first
    EXPECT_EQ(frames[1]["instruction_addr"], "0x10");
    EXPECT_EQ(frames[1]["lineno"], 3);
    const json& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 100u);
    EXPECT_EQ(crumbs[0]["message"], "record 22");
    EXPECT_EQ(crumbs[98]["message"], "desktop login finished successfully: email=\"[REDACTED]\"");
    EXPECT_EQ(crumbs[99]["level"], "error");
    EXPECT_EQ(crumbs[99]["category"], "LICENSE");
    EXPECT_EQ(crumbs[99]["message"], "call failed with api_key=[REDACTED]");
    EXPECT_EQ(event["contexts"]["os"]["kernel_version"], "6.1.0");
}

}  // namespace

// /proc scans: the process list with owners and command lines, and listening-socket ownership.
#include "platform/process.hpp"

#include "util/fd.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

namespace process {
namespace {

namespace fs = std::filesystem;

// Answers questions about other processes from /proc, and finds which sockets listen on a port.
// Ownership of a port takes two steps: listening_socket_inodes turns the port into socket inodes,
// then process_holds_socket or group_holds_socket looks for such an inode among open descriptors.
// Listeners come from netlink socket diagnostics, with the text tables in /proc/net as the
// fallback. Nothing is cached, and a process may vanish between two reads, so an unreadable entry
// counts as no answer and not as an error.
std::optional<pid_t> as_pid(const std::string& name) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) return std::nullopt;
    return pid;
}

// Reads until end of file instead of asking for the size first, since files in /proc generally
// report a size of zero.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<uid_t> real_uid(pid_t pid) {
    auto status = read_file(fs::path("/proc") / std::to_string(pid) / "status");
    if (!status) return std::nullopt;
    std::istringstream in(*status);
    std::string line;
    while (std::getline(in, line)) {
        // The line lists the real, effective, saved and filesystem ids in that order, so the first
        // number is the real one.
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream fields(line.substr(4));
            uid_t uid;
            if (fields >> uid) return uid;
        }
    }
    return std::nullopt;
}

// The fields of /proc/<pid>/stat after the command name in parentheses: state, ppid, pgrp...
std::optional<std::string> stat_fields(pid_t pid) {
    auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    if (!stat) return std::nullopt;
    // The command name may itself contain parentheses and spaces, so the last ")" is the one that
    // ends it: "42 (a) b) S 1 42" yields "S 1 42". The bounds check below guarantees a non-empty
    // result, which state_of needs for front().
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return stat->substr(close + 2);
}

std::optional<char> state_of(pid_t pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    return fields->front();
}

std::optional<pid_t> group_of(pid_t pid) {
    auto fields = stat_fields(pid);
    if (!fields) return std::nullopt;
    std::istringstream in(*fields);
    char state;
    pid_t ppid, pgrp;
    if (!(in >> state >> ppid >> pgrp)) return std::nullopt;
    return pgrp;
}

bool hex_all(std::string_view s, char c) {
    for (char x : s)
        if (x != c) return false;
    return true;
}

// Local addresses of /proc/net/tcp{,6} (hex as the kernel prints them) that 127.0.0.1 reaches.
bool reachable_from_loopback(std::string_view addr) {
    // The address is a 32-bit word printed in host order, so on a little-endian machine the bytes
    // 7F 00 00 01 appear as 0100007F.
    if (addr.size() == 8) return addr == "0100007F" || addr == "00000000";
    if (addr.size() == 32) {
        if (hex_all(addr, '0')) return true;  // ::
        // ::ffff:127.0.0.1 as four host-order words
        return addr == "0000000000000000FFFF00000100007F";
    }
    return false;
}

// One TCP listener as the kernel's socket diagnostics report it.
struct DiagListener {
    uint64_t inode = 0;
    bool loopback_reaches = false;  // 127.0.0.1 connects to it (127.0.0.1, 0.0.0.0, dual-stack ::, ::ffff:127.0.0.1)
};

// The family's TCP listeners on the port, from the kernel's socket diagnostics. Asking for the
// LISTEN state alone has the kernel walk only its listening sockets, where /proc/net/tcp walks
// the whole connection table (milliseconds on a machine with a large one). nullopt when the
// kernel does not answer.
std::optional<std::vector<DiagListener>> diag_listeners(uint8_t family, uint16_t port) {
    const util::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.req.sdiag_family = family;
    request.req.sdiag_protocol = IPPROTO_TCP;
    // The field is a bit mask with one bit per TCP state; LISTEN is state 10, so this sets bit 10.
    request.req.idiag_states = 1u << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    std::vector<DiagListener> out;
    alignas(nlmsghdr) std::array<char, 32768> buf;
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buf.data(), buf.size(), 0);
        // A dump can span several datagrams, and only NLMSG_DONE marks it complete. If receiving
        // fails earlier, the listeners gathered so far are dropped, so that the caller never takes
        // a partial list for the whole.
        if (got <= 0) return std::nullopt;
        int left = static_cast<int>(got);
        // NLMSG_OK compares the header's unsigned length with the signed count it needs (NLMSG_NEXT
        // may take it below zero): clang's -Wsign-compare sees into the macro.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
#pragma GCC diagnostic pop
            if (h->nlmsg_type == NLMSG_DONE) return out;
            if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
            // The port arrives in network order. An inode of 0 could not be matched to any
            // descriptor, so such an entry is of no use.
            if (ntohs(m->id.idiag_sport) != port || m->idiag_inode == 0) continue;
            bool v6only = false;
            // What remains of the message after the fixed inet_diag_msg is a run of attributes;
            // this is their total length.
            int attrs = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *m));
            for (auto* a = reinterpret_cast<const rtattr*>(m + 1); RTA_OK(a, attrs); a = RTA_NEXT(a, attrs))
                if (a->rta_type == INET_DIAG_SKV6ONLY && RTA_PAYLOAD(a) >= 1)
                    v6only = *static_cast<const std::uint8_t*>(RTA_DATA(a)) != 0;
            const auto& w = m->id.idiag_src;  // network order, as the socket holds it
            bool reaches;
            if (family == AF_INET) {
                reaches = w[0] == htonl(INADDR_LOOPBACK) || w[0] == htonl(INADDR_ANY);
            } else {
                const bool any = w[0] == 0 && w[1] == 0 && w[2] == 0 && w[3] == 0;
                const bool mapped_loopback = w[0] == 0 && w[1] == 0 && w[2] == htonl(0xffff) &&
                                             w[3] == htonl(INADDR_LOOPBACK);
                reaches = (any && !v6only) || mapped_loopback;
            }
            out.push_back({m->idiag_inode, reaches});
        }
    }
}

void scan_listeners(const char* table, uint16_t port, std::vector<uint64_t>& out) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
        // The inode is the tenth column, so the nine before it are read only to get past them; a
        // shorter line is skipped.
        if (!(f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
        if (state != "0A") continue;  // LISTEN
        auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        unsigned p = 0;
        auto port_hex = std::string_view(local).substr(colon + 1);
        // The port is in hexadecimal: "0100007F:1F90" gives 1F90, which is 8080. If parsing fails,
        // p stays 0.
        std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), p, 16);
        if (p != port || !reachable_from_loopback(std::string_view(local).substr(0, colon))) continue;
        uint64_t ino = 0;
        std::from_chars(inode.data(), inode.data() + inode.size(), ino);
        if (ino != 0) out.push_back(ino);
    }
}

}  // namespace

std::vector<ProcessInfo> list_processes() {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = as_pid(it->path().filename().string());
        if (!pid) continue;
        auto uid = real_uid(*pid);
        // No owner usually means the process ended after the directory was listed, so it is left
        // out.
        if (!uid) continue;
        ProcessInfo info{*pid, *uid, {}};
        if (auto cmdline = read_file(it->path() / "cmdline")) {
            std::string arg;
            // Arguments are separated by NUL bytes: "ls\0-l\0" becomes two entries, and two NULs
            // in a row keep an empty argument. A process with an empty command line, such as a
            // kernel thread, is still listed, with an empty argv.
            for (char c : *cmdline) {
                if (c == '\0') {
                    info.argv.push_back(std::move(arg));
                    // A moved-from string has unspecified contents, so it is cleared before the
                    // next argument is built.
                    arg.clear();
                } else {
                    arg.push_back(c);
                }
            }
            // Text after the last NUL still counts as an argument.
            if (!arg.empty()) info.argv.push_back(std::move(arg));
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<std::string> environment_value(pid_t pid, std::string_view name) {
    auto env = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    if (!env) return std::nullopt;
    std::string_view rest = *env;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // Requiring "=" right after the name keeps PATH from matching "PATHEXT=x". An entry
        // "NAME=" yields an empty string, unlike a variable that is not set, which yields nullopt.
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return std::string(entry.substr(name.size() + 1));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

bool process_alive(pid_t pid) {
    auto state = state_of(pid);
    // A zombie (Z) still has its /proc entry until its parent reaps it, but it no longer runs, so
    // it counts as ended, as does a dead one (X).
    return state && *state != 'Z' && *state != 'X';
}

std::vector<uint64_t> listening_socket_inodes(uint16_t port) {
    std::vector<uint64_t> out;
    auto v4 = diag_listeners(AF_INET, port);
    auto v6 = v4 ? diag_listeners(AF_INET6, port) : std::nullopt;
    // Both families must have answered; if either query fails, the results of the other are
    // discarded and both tables are read instead, so no listener is added twice.
    if (v4 && v6) {
        for (const auto* family : {&*v4, &*v6})
            for (const auto& l : *family)
                if (l.loopback_reaches) out.push_back(l.inode);
        return out;
    }
    // Without the socket diagnostics the tables in /proc tell the same, except that an IPv6-only
    // listener on :: shows there like a dual-stack one.
    scan_listeners("/proc/net/tcp", port, out);
    scan_listeners("/proc/net/tcp6", port, out);
    return out;
}

bool process_holds_socket(pid_t pid, uint64_t inode) {
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    std::error_code ec;
    for (fs::directory_iterator it(fs::path("/proc") / std::to_string(pid) / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
        // The wanted text is at most 29 characters, 8 for "socket:[", up to 20 digits and the
        // bracket, so a longer link cut off by the buffer cannot match. readlink adds no
        // terminator, hence the explicit length in the comparison.
        std::array<char, 64> buf{};
        ssize_t n = ::readlink(it->path().c_str(), buf.data(), buf.size() - 1);
        if (n > 0 && std::string_view(buf.data(), static_cast<size_t>(n)) == want) return true;
    }
    return false;
}

bool group_holds_socket(pid_t pgid, uint64_t inode) {
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        auto pid = as_pid(it->path().filename().string());
        // The group test comes first because it costs one small read, while the socket test walks
        // every descriptor of the process. A process whose group cannot be read compares unequal
        // and is passed over.
        if (pid && group_of(*pid) == pgid && process_holds_socket(*pid, inode)) return true;
    }
    return false;
}

}  // namespace process

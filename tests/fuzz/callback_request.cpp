// Fuzz target: one connection to the sign-in callback server carrying the input as its request
// (the peer then closes its sending side), served and answered as the server does.
#include "auth/oauth.hpp"
#include "own_app_folder.hpp"  // the server logs every request

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace asio = boost::asio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    for (std::size_t off = 0; off < size;) {
        const ssize_t n = ::write(fds[1], data + off, size - off);
        if (n <= 0) std::abort();
        off += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.assign(asio::ip::tcp::v4(), fds[0]);
    auth::oauth::CallbackRun run{"fuzz-state", std::make_shared<auth::oauth::LoginResultSlot>()};
    run.limits.read = std::chrono::milliseconds(2000);
    run.port = 1455;
    asio::co_spawn(io, auth::oauth::serve_connection(socket, run), asio::detached);
    io.run();
    ::close(fds[1]);
    return 0;
}

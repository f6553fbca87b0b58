// The runner: the remote checks progress together inside the one task, the local ones follow.
#include "diagnostics/runner.hpp"

#include "diagnostics/local_checks.hpp"
#include "diagnostics/remote_checks.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace diagnostics {

boost::asio::awaitable<std::pair<CheckResult, CheckResult>> run_remote_checks() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [backend, network] = co_await (check_backend() && check_network());
    co_return std::pair{std::move(backend), std::move(network)};
}

boost::asio::awaitable<std::vector<nlohmann::json>> run_diagnostic_checks(std::shared_ptr<const ipc::LinkState> link) {
    auto [backend, network] = co_await run_remote_checks();
    const CheckResult ipc = check_ipc(*link);
    const CheckResult audio = check_audio();
    const CheckResult asr = check_asr(*link);
    const CheckResult translation = check_translation();
    co_return std::vector<nlohmann::json>{to_json(backend),     to_json(ipc),        to_json(audio),
                                          to_json(asr),         to_json(translation), to_json(network)};
}

}  // namespace diagnostics

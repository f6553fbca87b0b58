// The diagnostic check runner: both remote checks together, then the four local checks, six
// results in the fixed order backend, ipc, audio, asr, translation, network.
#pragma once

#include "diagnostics/check_result.hpp"
#include "ipc/link_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <utility>
#include <vector>

namespace diagnostics {

// The backend result first, then the network result.
boost::asio::awaitable<std::pair<CheckResult, CheckResult>> run_remote_checks();

// Never fails; every problem is a check's own result. The local checks read the link.
boost::asio::awaitable<std::vector<nlohmann::json>> run_diagnostic_checks(std::shared_ptr<const ipc::LinkState> link);

}  // namespace diagnostics

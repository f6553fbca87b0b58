// Command get_diagnostics_report: a fresh check run written as the report text, posted to the
// account service when the caller asks and a token is stored.
#pragma once

#include "ipc/link_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

namespace diagnostics {

// The upload's outcome is dropped; the text is always the answer.
boost::asio::awaitable<std::string> get_diagnostics_report(std::shared_ptr<const ipc::LinkState> link, bool upload);

}  // namespace diagnostics

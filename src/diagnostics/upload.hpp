// Sending the structured report to the account service: feedback and the automatic report.
#pragma once

#include "ipc/link_state.hpp"
#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace diagnostics {

// "[category] comment", "[category]", the comment alone, or nothing, from the trimmed parts.
std::optional<std::string> compose_user_comment(const std::string& comment, const std::optional<std::string>& category);

// Builds a report of the kind and posts it (bearer token when one is stored, 30 s limit). The
// automatic kind is skipped, as a success, while crash reports are switched off; an explicit
// request ("manual") is always sent. The report reads the link's usage figures.
boost::asio::awaitable<util::Status> upload_report(std::shared_ptr<const ipc::LinkState> link, std::string kind,
                                                   std::optional<std::string> user_comment);

// Command submit_feedback: "反馈已提交" once the report went out, else the upload's error text.
boost::asio::awaitable<util::Result<std::string>> submit_feedback(std::shared_ptr<const ipc::LinkState> link,
                                                                  std::string comment,
                                                                  std::optional<std::string> category);

}  // namespace diagnostics

// The report upload: the comment composition and the POST of a report with its error texts.
#include "diagnostics/upload.hpp"

#include "auth/api.hpp"
#include "config/log.hpp"
#include "config/tokens.hpp"
#include "diagnostics/crash_reports.hpp"
#include "diagnostics/report.hpp"
#include "diagnostics/timings.hpp"
#include "net/http.hpp"
#include "util/json_write.hpp"
#include "util/utf8.hpp"

namespace diagnostics {
namespace {

// An error answer's body is read for the message up to this size.
constexpr std::size_t ERROR_BODY_MAX = 64 * 1024;

}  // namespace

std::optional<std::string> compose_user_comment(const std::string& comment, const std::optional<std::string>& category) {
    const std::string text(util::trim_white_space(comment));
    const std::string cat = category ? std::string(util::trim_white_space(*category)) : std::string();
    if (cat.empty()) return text.empty() ? std::nullopt : std::optional<std::string>(text);
    if (text.empty()) return "[" + cat + "]";
    return "[" + cat + "] " + text;
}

// GCC 12 pairs the coroutine frame's aligned_alloc, which it inlines from Asio's recycling
// operator new, with the frame's operator delete, which frees it through the same recycler, and
// warns of a mismatch that is not there (-Wmismatched-new-delete) at this function's end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
boost::asio::awaitable<util::Status> upload_report(std::shared_ptr<const ipc::LinkState> link, std::string kind,
                                                   std::optional<std::string> user_comment) {
    if (kind != "manual" && !crash_reports_enabled()) {
        config::log_info("DIAG", "crash reports disabled by user setting, skipping report upload");
        co_return util::Status{};
    }
    auto report = build_report(*link, kind, std::move(user_comment));
    if (!report) co_return util::err(report.error());
    const std::string token = config::load_auth_token();
    auto value = report_to_json(*report);
    if (!value) co_return util::err("serialize report: " + value.error());
    auto body = util::json::write_compact(*value);
    if (!body) co_return util::err("serialize report: " + body.error());

    // Not the authorized request rule: a token only when one is stored, and no renewal on 401.
    net::Request request = auth::ApiClient::make().request("POST", "/api/v1/feedback/diagnostic");
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*body);
    if (!token.empty()) request.headers.push_back(auth::bearer_header(token));
    request.total_timeout = timings().upload_total;
    request.body_only_on_success = false;
    request.max_body = ERROR_BODY_MAX;

    auto answer = co_await net::async_send(std::move(request));
    if (!answer) co_return util::err("feedback upload error: " + answer.error());
    if (!answer->success()) {
        const std::string body_text = answer->body_error.empty() ? answer->body : std::string();
        co_return util::err("feedback upload failed: " + net::status_text(answer->status) + " " + body_text);
    }
    config::log_info("DIAG", "report uploaded: " + std::to_string(report->report_size_bytes) + " bytes");
    co_return util::Status{};
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

boost::asio::awaitable<util::Result<std::string>> submit_feedback(std::shared_ptr<const ipc::LinkState> link,
                                                                  std::string comment,
                                                                  std::optional<std::string> category) {
    util::Status sent = co_await upload_report(std::move(link), "manual", compose_user_comment(comment, category));
    if (!sent) co_return util::err(sent.error());
    co_return std::string("反馈已提交");
}

}  // namespace diagnostics

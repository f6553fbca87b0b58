// The report command: settings, a fresh check run, the text, and the upload when asked.
#include "diagnostics/report_command.hpp"

#include "auth/diagnostics_upload.hpp"
#include "config/store.hpp"
#include "diagnostics/report_text.hpp"
#include "diagnostics/runner.hpp"

namespace diagnostics {
namespace {

// The stored token when the caller asked for the upload; empty when not asked or none is stored.
std::string upload_token(bool upload) {
    if (!upload) return {};
    auto token = auth::require_token();
    return token ? std::move(token).value() : std::string();
}

}  // namespace

boost::asio::awaitable<std::string> get_diagnostics_report(std::shared_ptr<const ipc::LinkState> link, bool upload) {
    const config::Settings settings = config::load_settings();
    const std::vector<nlohmann::json> results = co_await run_diagnostic_checks(std::move(link));
    std::string text = format_report_text(settings, results);
    const std::string token = upload_token(upload);
    if (!token.empty()) (void)co_await auth::upload_diagnostics_report(token, text);
    co_return text;
}

}  // namespace diagnostics

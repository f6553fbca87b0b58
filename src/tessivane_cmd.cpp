// tessivane-cmd: runs one command through the program's dispatcher and bodies against the
// application folder, without windows. Prints the JSON answer on standard output and exits 0, or
// the error text on standard error and exits 1. For a command that starts background work it then
// waits for that work to end, printing the events it emits as JSON lines on standard error
// ({"event": ..., "payload": ...}), and exits 0 when the work succeeded, 1 with its error text.
//   tessivane-cmd COMMAND [ARGS-JSON-OBJECT]
// "plugin:updater|check" runs the updater's check against the configured feed.
#include "app/dispatcher.hpp"
#include "platform/shell/headless.hpp"
#include "updater/plugin.hpp"
#include "util/runtime.hpp"

#include <csignal>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace {

// Background work a command starts: the event that reports it, and whether a payload ends the
// work (success, or the error text).
struct BackgroundWork {
    std::string event;
    std::function<std::optional<util::Status>(const nlohmann::json& args, const nlohmann::json& payload)> ends;
};

const std::map<std::string, BackgroundWork>& background_work() {
    static const std::map<std::string, BackgroundWork> table = {
        {"download_model",
         {"model-download-progress",
          [](const nlohmann::json& args, const nlohmann::json& p) -> std::optional<util::Status> {
              if (!p.is_object() || p.value("id", "") != args.value("id", "")) return std::nullopt;
              std::string status = p.value("status", "");
              if (status == "done") return util::Status{};
              if (status == "error") return util::err(p.value("error", "download failed"));
              return std::nullopt;
          }}},
    };
    return table;
}

// Prints every event as a JSON line on standard error and tells when the awaited work ended.
class CommandLineShell : public shell::Headless {
public:
    void await(const nlohmann::json& args, const BackgroundWork* work) {
        std::lock_guard lock(mu_);
        args_ = args;
        work_ = work;
    }
    std::future<util::Status> ended() { return ended_.get_future(); }

    void emit(std::string_view event, const nlohmann::json& payload) override {
        std::lock_guard lock(mu_);
        nlohmann::ordered_json line;
        line["event"] = event;
        line["payload"] = payload;
        std::cerr << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        if (!work_ || done_ || event != work_->event) return;
        if (auto end = work_->ends(args_, payload)) {
            done_ = true;
            ended_.set_value(std::move(*end));
        }
    }

private:
    std::mutex mu_;
    nlohmann::json args_;
    const BackgroundWork* work_ = nullptr;
    bool done_ = false;
    std::promise<util::Status> ended_;
};

}  // namespace

int main(int argc, char** argv) {
    // A reader of the output that goes away (a closed pipe) must not end the tool by a signal: the
    // writes fail, and the exit status stays the command's own.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: tessivane-cmd COMMAND [ARGS-JSON-OBJECT]\n";
        return 2;
    }
    std::string name = argv[1];
    nlohmann::json args = nlohmann::json::object();
    if (argc == 3) {
        // Not the strict reader: the tool takes its argument as the page's bridge would hand it on.
        args = nlohmann::json::parse(argv[2], nullptr, false);
        if (!args.is_object()) {
            std::cerr << "arguments must be one JSON object\n";
            return 2;
        }
    }
    if (name.starts_with("plugin:updater|")) {
        updater::Plugin plugin;
        auto r = plugin.run_command(name.substr(15), args, [](const nlohmann::json& event) {
            std::cerr << event.dump() << '\n';
        });
        if (!r) {
            std::cerr << r.error() << '\n';
            return 1;
        }
        std::cout << r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        return 0;
    }
    // Owned by a shared pointer like every shell: work a command starts may keep a share of it.
    const auto shell_owner = std::make_shared<CommandLineShell>();
    CommandLineShell& shell = *shell_owner;
    const auto work = background_work().find(name);
    if (work != background_work().end()) shell.await(args, &work->second);
    auto ended = shell.ended();
    app::Dispatcher dispatcher(shell, nullptr);
    app::register_all(dispatcher);

    std::promise<util::Result<nlohmann::ordered_json>> answer;
    auto result = answer.get_future();
    bool handled = dispatcher.invoke(name, args, nullptr,
                                     [&answer](util::Result<nlohmann::ordered_json> r) { answer.set_value(std::move(r)); });
    int status = 1;
    if (!handled) {
        std::cerr << "Command " << name << " not found\n";
    } else if (auto r = result.get(); r) {
        std::cout << r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
        status = 0;
        if (work != background_work().end()) {
            auto outcome = ended.get();
            if (!outcome) {
                std::cerr << outcome.error() << '\n';
                status = 1;
            }
        }
    } else {
        std::cerr << r.error() << '\n';
    }
    util::runtime::shutdown();
    return status;
}

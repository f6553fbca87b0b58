// tessivane-cmd: runs one command through the program's dispatcher and bodies against the
// application folder, without windows. Prints the JSON answer on standard output and exits 0, or
// the error text on standard error and exits 1.
//   tessivane-cmd COMMAND [ARGS-JSON-OBJECT]
#include "app/dispatcher.hpp"
#include "platform/shell/headless.hpp"
#include "util/runtime.hpp"

#include <future>
#include <iostream>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::cerr << "usage: tessivane-cmd COMMAND [ARGS-JSON-OBJECT]\n";
        return 2;
    }
    std::string name = argv[1];
    nlohmann::json args = nlohmann::json::object();
    if (argc == 3) {
        args = nlohmann::json::parse(argv[2], nullptr, false);
        if (!args.is_object()) {
            std::cerr << "arguments must be one JSON object\n";
            return 2;
        }
    }
    shell::Headless shell;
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
        std::cout << r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
        status = 0;
    } else {
        std::cerr << r.error() << '\n';
    }
    util::runtime::shutdown();
    return status;
}

// The fixture of the diagnostics tests against the fake account service: a private application
// folder, the service's address as the build's, short time limits, and a way to run a task.
#pragma once

#include "config/store.hpp"
#include "diagnostics/timings.hpp"
#include "ipc/link_state.hpp"
#include "net/endpoints.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_service.hpp"
#include "util/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace diagtest {

class DiagnosticsFixture : public ::testing::Test {
protected:
    DiagnosticsFixture() {
        net::set_endpoints_for_testing({service.base_url(), service.base_url(), service.base_url(), ""});
        diagnostics::Timings t;
        t.remote_check_limit = std::chrono::milliseconds(400);
        t.upload_total = std::chrono::milliseconds(400);
        t.auto_report_delay = std::chrono::milliseconds(20);
        diagnostics::set_timings_for_testing(t);
    }
    ~DiagnosticsFixture() override {
        service.stop();
        diagnostics::set_timings_for_testing({});
    }

    // Runs the task on the runtime and waits for it (its value need not be default-constructible).
    template <typename T>
    static T run(boost::asio::awaitable<T> op) {
        if constexpr (std::is_void_v<T>) {
            boost::asio::co_spawn(util::runtime::io(), std::move(op), boost::asio::use_future).get();
        } else {
            return *boost::asio::co_spawn(util::runtime::io(), wrap(std::move(op)), boost::asio::use_future).get();
        }
    }
    template <typename T>
    static boost::asio::awaitable<std::optional<T>> wrap(boost::asio::awaitable<T> op) {
        co_return co_await std::move(op);
    }

    void set_extra(const std::string& key, nlohmann::json value) {
        auto lock = config::lock_settings();
        auto s = config::read_settings_file();
        s.extra[key] = std::move(value);
        ASSERT_TRUE(config::write_settings_file(s).ok());
    }

    test::ConfigSandbox sandbox;
    test::FakeService service;
    std::shared_ptr<ipc::LinkState> link = std::make_shared<ipc::LinkState>();
};

}  // namespace diagtest

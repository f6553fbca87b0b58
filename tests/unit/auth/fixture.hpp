// The account tests' sandbox: a private application folder with an in-memory credential store,
// the fake service standing in for the account and authentication services, short time limits,
// and the check that no secret of the test reached the log.
#pragma once

#include "auth/async.hpp"
#include "auth/timings.hpp"
#include "config/tokens.hpp"
#include "net/endpoints.hpp"
#include "support/app_env.hpp"
#include "support/config_sandbox.hpp"
#include "support/fake_service.hpp"
#include "util/base64url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace authtest {

inline const std::string CLIENT_KEY = "eyJhbGciOiJIUzI1NiJ9.test-client-key-value.c2lnbmF0dXJl";

class AccountTest : public ::testing::Test {
protected:
    void SetUp() override {
        build_endpoints = net::endpoints();
        net::set_endpoints_for_testing({svc.base_url(), svc.base_url(), svc.base_url() + "/desktop-auth", CLIENT_KEY});
        auth::Timings t;
        t.api_total = std::chrono::milliseconds(1500);
        t.refresh_total = std::chrono::milliseconds(1500);
        t.preflight = std::chrono::milliseconds(1500);
        auth::set_timings_for_testing(t);
        secrets = {CLIENT_KEY};
    }

    void TearDown() override {
        const std::string log = sandbox.log_text();
        for (const auto& s : secrets)
            if (!s.empty()) {
                EXPECT_EQ(log.find(s), std::string::npos) << "a secret reached the log";
            }
        auth::set_timings_for_testing({});
        net::set_endpoints_for_testing(build_endpoints);
    }

    // Stores both tokens and remembers them as secrets the log must not hold.
    void store_tokens(const std::string& access, const std::string& refresh) {
        if (!access.empty()) {
            ASSERT_TRUE(config::set_auth_token(access));
        }
        if (!refresh.empty()) {
            ASSERT_TRUE(config::store_refresh_token(refresh));
        }
        secret(access);
        secret(refresh);
    }
    void secret(const std::string& s) { secrets.push_back(s); }

    std::vector<std::string> messages(const std::string& tag) { return support::log_messages(sandbox.app_dir(), tag); }
    std::vector<support::LogRecord> records() { return support::read_log(sandbox.app_dir()); }

    test::ConfigSandbox sandbox;
    test::FakeService svc;
    std::vector<std::string> secrets;
    net::Endpoints build_endpoints;  // put back for the tests that do not use the fake
};

// An access token of the account `subject`, shaped as the authentication service issues them (a
// JSON Web Token; the signature is never checked here).
inline std::string account_token(const std::string& subject) {
    return "eyJhbGciOiJIUzI1NiJ9." +
           util::base64url_encode(R"({"iss":"https://auth.invalid/auth/v1","sub":")" + subject + R"(","role":"authenticated"})") +
           ".c2lnbmF0dXJlLW9mLXRoZS10ZXN0";
}

// A token answer of the authentication service.
inline test::FakeReply token_reply(const std::string& access, const std::string& refresh = "") {
    std::string body = "{\"access_token\":\"" + access + "\"";
    if (!refresh.empty()) body += ",\"refresh_token\":\"" + refresh + "\"";
    return test::FakeReply::json(200, body + ",\"token_type\":\"bearer\"}");
}

}  // namespace authtest

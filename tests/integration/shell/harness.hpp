// One desktop shell per test program, with the two windows of the manifest serving a small test
// page; helpers to pump the event loop until a condition holds, and to read X11 window state.
#pragma once

#include "app/manifest.hpp"
#include "platform/shell/desktop.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace harness {

// A command call from a test page, as the harness's command handler saw it.
struct Report {
    std::string window;
    std::string what;
    nlohmann::json data;
};

// The shell, created on first use on the calling (test) thread.
shell::Desktop& desktop();

// Reports received through the test page's "report" command.
std::vector<Report> reports(const std::string& what = "");
void clear_reports();

// Runs the event loop until pred holds or the limit passes; returns pred's last value.
bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Runs the event loop for a while.
void pump_for(std::chrono::milliseconds span);
// Both test pages have loaded and reported.
void wait_pages_ready();

// Output of a command line (stdout), empty when it fails.
std::string run(const std::string& command);
std::string xid(const std::string& label);

}  // namespace harness

// The document-start script that gives a page window.__TESSIVANE__ (label, invoke, listen,
// _dispatch, holdFirstShow, viewReady), and the script that delivers one event to it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace shell {

std::string bridge_script(std::string_view label);
// window.__TESSIVANE__._dispatch(event, payload) as script text; safe for any payload.
std::string event_script(std::string_view event, const nlohmann::json& payload);

}  // namespace shell

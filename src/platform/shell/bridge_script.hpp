// The document-start script that gives a page window.__TESSIVANE__ (label, invoke, listen,
// _dispatch, holdFirstShow, viewReady, composited, paintedRegion), and the scripts that deliver one
// event to it and tell it whether the screen composites windows.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace shell {

std::string bridge_script(std::string_view label, bool composited);
// window.__TESSIVANE__._dispatch(event, payload) as script text; safe for any payload.
std::string event_script(std::string_view event, const nlohmann::json& payload);
std::string composited_script(bool composited);

}  // namespace shell

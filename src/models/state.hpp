// The installed-models list of the speech tab and the deletion of one model with its leftovers.
#pragma once

#include "util/result.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <string>

namespace models {

// ModelsState: {"models_dir": ..., "models": [ModelState, ...]} in declaration order.
boost::asio::awaitable<nlohmann::ordered_json> get_local_models_state();
// Refuses an invalid id and an id whose download runs; removes <id>, .tmp-<id>.zip, .extract-<id>.
util::Status delete_model(const std::string& id);

}  // namespace models

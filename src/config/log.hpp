// The rotating desktop.log: one function writes every record; the wrappers add the level.
#pragma once

#include <string_view>

namespace config {

void write_log_record(std::string_view level, std::string_view tag, std::string_view message);
void log_info(std::string_view tag, std::string_view message);
void log_error(std::string_view tag, std::string_view message);
void log_debug(std::string_view tag, std::string_view message);

}  // namespace config

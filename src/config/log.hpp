// The rotating desktop.log: one function writes every record (also echoed to standard error);
// the wrappers add the level. Logging never fails towards the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace config {

inline constexpr std::uintmax_t LOG_ROTATE_SIZE = 10'485'760;
inline constexpr int LOG_BACKUP_COUNT = 5;

// Three lines: local time, "[TAG] LEVEL", the message.
void write_log_record(std::string_view level, std::string_view tag, std::string_view message);
void log_info(std::string_view tag, std::string_view message);
void log_error(std::string_view tag, std::string_view message);
void log_debug(std::string_view tag, std::string_view message);

// The log folder (application folder / logs); not created.
std::filesystem::path log_dir();

}  // namespace config

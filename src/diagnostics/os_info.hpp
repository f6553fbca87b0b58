// What the machine runs: the distribution's name and version from os-release, and the kernel's
// release from uname.
#pragma once

#include <string>
#include <string_view>

namespace diagnostics {

struct OsInfo {
    std::string name;            // os-release NAME ("Debian GNU/Linux"), else "Linux"
    std::string version_id;      // os-release VERSION_ID ("12"); may be empty
    std::string pretty_name;     // os-release PRETTY_NAME, else NAME and VERSION_ID, else uname
    std::string kernel_release;  // uname release ("6.1.0-18-amd64"); may be empty
};

// Read once per process from /etc/os-release (or /usr/lib/os-release) and uname.
const OsInfo& os_info();

// Parses an os-release text (KEY=value lines, values optionally quoted) plus a kernel release.
OsInfo os_info_from(std::string_view os_release, std::string kernel_release);

}  // namespace diagnostics

// The autostart entry: written with a quoted Exec line, seen, and removed.
#include "platform/shell/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

// XDG_CONFIG_HOME points to a private directory, so the user's real autostart folder is not
// touched.
TEST(Autostart, EnableDisable) {
    fs::path dir = fs::temp_directory_path() / ("tessivane-autostart-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    const std::string id = "com.tessivane.desktop";
    EXPECT_EQ(shell::autostart::entry_path(id), dir / "autostart" / "com.tessivane.desktop.desktop");
    EXPECT_FALSE(shell::autostart::is_enabled(id));
    ASSERT_TRUE(shell::autostart::enable(id, "Tessivane", "/opt/my apps/te$ss\"ivane").ok());
    EXPECT_TRUE(shell::autostart::is_enabled(id));
    std::ifstream in(shell::autostart::entry_path(id));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path is escaped twice: the quoted Exec argument needs a backslash before $ and the
    // double quote, and the desktop file's string rules then double that backslash. In the file, $
    // therefore stands after two backslashes.
    EXPECT_NE(text.find("Exec=\"/opt/my apps/te\\\\$ss\\\\\"ivane\"\n"), std::string::npos) << text;
    ASSERT_TRUE(shell::autostart::disable(id).ok());
    EXPECT_FALSE(shell::autostart::is_enabled(id));
    // Removing an entry that is already gone counts as success.
    EXPECT_TRUE(shell::autostart::disable(id).ok());
    fs::remove_all(dir);
}

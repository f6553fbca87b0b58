// Build tool: writes the C++ source holding the page's files.
//   embed_assets OUT.cpp DIST_DIR KEY...   (each KEY a path below DIST_DIR, such as /index.html)
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string mime_of(const std::string& key) {
    auto ends = [&](const char* s) {
        std::string e(s);
        return key.size() >= e.size() && key.compare(key.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".html")) return "text/html";
    if (ends(".css")) return "text/css";
    if (ends(".js")) return "text/javascript";
    return "application/octet-stream";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: embed_assets OUT.cpp DIST_DIR KEY...\n";
        return 2;
    }
    std::ostringstream out;
    out << "// Generated from the built page; do not edit.\n#include \"ui_assets.hpp\"\n\nnamespace ui_assets {\nnamespace {\n\n";
    std::vector<std::string> keys(argv + 3, argv + argc);
    for (size_t i = 0; i < keys.size(); ++i) {
        std::ifstream in(std::string(argv[2]) + keys[i], std::ios::binary);
        if (!in) {
            std::cerr << "embed_assets: missing " << argv[2] << keys[i] << "\n";
            return 1;
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out << "const char data" << i << "[] =\n\"";
        size_t col = 0;
        for (unsigned char c : bytes) {
            char buf[8];
            // Octal escapes have at most three digits, so no escape runs into the next byte.
            std::snprintf(buf, sizeof buf, "\\%o", c);
            out << buf;
            if (++col == 40) {
                out << "\"\n\"";
                col = 0;
            }
        }
        out << "\";\nconstexpr std::size_t size" << i << " = " << bytes.size() << ";\n\n";
    }
    out << "const File files[] = {\n";
    for (size_t i = 0; i < keys.size(); ++i)
        out << "    {\"" << keys[i] << "\", \"" << mime_of(keys[i]) << "\", {reinterpret_cast<const unsigned char*>(data"
            << i << "), size" << i << "}},\n";
    out << "};\n\n}  // namespace\n\nstd::span<const File> all() { return files; }\n\n"
           "std::optional<File> find(std::string_view path) {\n"
           "    for (const File& f : files)\n        if (f.path == path) return f;\n    return std::nullopt;\n}\n\n"
           "}  // namespace ui_assets\n";
    std::string text = out.str();
    // Leave an unchanged source alone, so nothing recompiles.
    std::ifstream old(argv[1], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (previous == text) return 0;
    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << text;
    return file ? 0 : 1;
}

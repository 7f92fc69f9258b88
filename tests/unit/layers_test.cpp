// The folders under src/ are layers: each may include only the folders below it (main, which
// assembles the program and starts the shell, is left out).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quindal {
namespace {

namespace fs = std::filesystem;

const fs::path source_root = fs::path(TEZMAR_SOURCE_DIR) / "src";

// Our own folders, as named in quoted includes ("devices/apps.hpp" names "devices").
std::set<std::string> our_folders()
{
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(source_root))
        if (entry.is_directory()) folders.insert(entry.path().filename().string());
    return folders;
}

// Every "<folder>/..." include of ours in the C++ files under `folder`, as "file: include".
std::vector<std::string> includes_outside(const std::string& folder, const std::set<std::string>& allowed)
{
    const std::set<std::string> ours = our_folders();
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(source_root / folder)) {
        const auto extension = entry.path().extension();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".hpp")) continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            const std::string_view text = line;
            const auto start = text.find_first_not_of(" \t");
            if (start == std::string_view::npos || !text.substr(start).starts_with("#include \"")) continue;
            const std::string_view named = text.substr(start + 10);
            const auto slash = named.find('/');
            if (slash == std::string_view::npos || named.substr(0, slash).find('"') != std::string_view::npos) continue;
            const std::string folder(named.substr(0, slash));
            if (ours.contains(folder) && !allowed.contains(folder))
                found.push_back(fs::relative(entry.path(), source_root).string() + ": " + line);
        }
    }
    return found;
}

// Guards against an OS wrapper that reaches up into the program (the keyboard reader once used
// the UTF-8 check of common/).
TEST(Layers, platform_common_records_and_subsystems_include_only_the_folders_below_them)
{
    const std::set<std::string> folders = our_folders();
    ASSERT_TRUE(folders.contains("platform")) << source_root;
    const std::set<std::string> base = {"platform", "common", "records", "main", "shell"};
    std::set<std::string> subsystems;
    std::ranges::set_difference(folders, base, std::inserter(subsystems, subsystems.end()));
    std::set<std::string> below_main = subsystems;
    below_main.insert({"platform", "common", "records"});

    struct Case {
        std::string folder;
        std::set<std::string> allowed;
    };
    std::vector<Case> cases = {
        {"platform", {"platform"}},
        {"common", {"platform", "common"}},
        {"records", {"platform", "common", "records"}},
    };
    // A subsystem may use another subsystem's header, never main or shell.
    for (const auto& subsystem : subsystems) cases.push_back({subsystem, below_main});
    for (const auto& c : cases) {
        ASSERT_TRUE(folders.contains(c.folder)) << c.folder;
        EXPECT_EQ(includes_outside(c.folder, c.allowed), std::vector<std::string>{}) << c.folder;
    }
}

} // namespace
} // namespace quindal

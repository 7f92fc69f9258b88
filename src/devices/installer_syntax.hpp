#pragma once
// Which option syntax an ideviceinstaller file speaks. Debian ships 1.1.1, whose options differ
// from 1.2's and where "-a" archives an app instead of naming an attribute, so anything not known
// to be 1.2 or later is spoken to in the older syntax. Blocking (it may run the tool once); safe
// from any thread.
#include <filesystem>
#include <string_view>

namespace quindal {

enum class InstallerSyntax {
    // -u UDID list --user --xml -a ATTRIBUTE...; -u UDID install PACKAGE
    Current,
    // 1.1.1: -u UDID -l -o list_user -o xml; -u UDID -i PACKAGE
    Legacy,
};

// "ideviceinstaller 1.2.0" → Current from 1.2 on; anything else → Legacy.
InstallerSyntax syntax_of_version(std::string_view text);

// Asks the tool's "--version" once per tool file (a file replaced while the program runs is asked
// again; a tool that cannot answer is Legacy and asked again next time).
InstallerSyntax installer_syntax(const std::filesystem::path& tool);

} // namespace quindal

#pragma once
// Semantic Versioning 2.0 versions as the self-update compares them: major, minor and patch
// numerically, then the pre-release by SemVer precedence (none ranks above any), and the build
// metadata as a last tie-break (none first, then identifier by identifier, numbers below words and
// compared as numbers). Pure; safe from any thread.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quindal::app_update {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;
    std::vector<std::string> build;

    // The whole text must be one version: no leading "v", no spaces.
    static std::optional<Version> parse(std::string_view text);

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// The running program's version, "0.14.43".
inline constexpr std::string_view PACKAGE_VERSION = TEZMAR_VERSION;
const Version& package_version();

} // namespace quindal::app_update

#pragma once
// The self-update's answers to the page: the state snapshot of `app_update_state` and the payload
// of "app-update-progress". Absent values are written as null, never left out.
#include <cstdint>
#include <optional>
#include <string>

#include "common/json.hpp"

namespace quindal {

struct UpdateState {
    // The version of the installer that waits to be started.
    std::optional<std::string> version;
    bool enabled = true;
    bool required = false;
    std::optional<std::string> found;
    std::uint64_t downloaded = 0;
    // The announced size of the current download; none when not announced.
    std::optional<std::uint64_t> total;
    bool failed = false;
    bool no_release = false;

    bool operator==(const UpdateState&) const = default;
};

struct UpdateProgress {
    std::string version;
    std::uint64_t downloaded = 0;
    std::optional<std::uint64_t> total;

    bool operator==(const UpdateProgress&) const = default;
};

json::Json to_json(const UpdateState& state);
json::Json to_json(const UpdateProgress& progress);

} // namespace quindal

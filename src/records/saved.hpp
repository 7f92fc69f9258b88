#pragma once
// The main window's placement as "WindowState.json" keeps it. Pure and safe from any thread.
#include <string>

#include "common/json.hpp"

namespace quindal {

struct Saved {
    double x = 0;      // left edge of the outer window, logical pixels
    double y = 0;      // top edge of the outer window
    double width = 0;  // width of the inner area
    double height = 0; // height of the inner area
    bool maximized = false;

    // Compact, all five keys in order, every number with a fraction or exponent (1320 as
    // 1320.0), a number that is not finite as null (which the reader refuses again).
    std::string write_json() const;
};

// Any JSON number for the four edges and sizes; "maximized" true or false, false when absent.
json::Read<void> read_json(const json::Value& value, Saved& out);
json::Json to_json(const Saved& saved);

} // namespace quindal

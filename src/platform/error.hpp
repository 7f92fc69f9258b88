#pragma once
// The error every platform call answers: which call failed and the errno it left.
#include <string>

namespace quindal::platform {

struct PlatformError {
    std::string call;
    int code = 0;

    std::string text() const;
};

} // namespace quindal::platform

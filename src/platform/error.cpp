/*
 * Joins the failed call's name and its errno's description, "open: ..." style.
 */
#include "platform/error.hpp"

#include <cstring>

namespace quindal::platform {

std::string PlatformError::text() const
{
    return call + ": " + std::strerror(code);
}

} // namespace quindal::platform

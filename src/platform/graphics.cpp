/*
 * Chooses a renderer from cheap evidence: two environment variables read on each call, then the
 * device folder. The variables are tested first, so a forced software driver wins even on a
 * machine with a graphics device.
 */
#include "platform/graphics.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quindal::platform {
namespace {

bool switched_on(const char* value)
{
    if (value == nullptr) return false;
    std::string_view text(value);
    return !text.empty() && text != "0" && text != "false";
}

bool software_driver(const char* value)
{
    if (value == nullptr) return false;
    std::string_view name(value);
    return name == "llvmpipe" || name == "softpipe" || name == "swrast";
}

// A DRM render node (Mesa's drivers and NVIDIA's with its DRM module) or NVIDIA's own device.
bool has_gpu_device(const std::filesystem::path& devices)
{
    std::error_code error;
    // A missing dri folder sets the error and skips the loop, so the NVIDIA device is still looked
    // for; a node such as renderD128 ends the search at once.
    for (std::filesystem::directory_iterator it(devices / "dri", error), end; !error && it != end; it.increment(error))
        if (it->path().filename().string().starts_with("renderD")) return true;
    return std::filesystem::exists(devices / "nvidia0", error);
}

} // namespace

Renderer window_renderer(const std::filesystem::path& devices)
{
    if (switched_on(std::getenv("LIBGL_ALWAYS_SOFTWARE")) || software_driver(std::getenv("GALLIUM_DRIVER")))
        return Renderer::Software;
    return has_gpu_device(devices) ? Renderer::Hardware : Renderer::Software;
}

} // namespace quindal::platform

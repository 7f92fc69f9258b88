#pragma once
// What draws the program's window: a graphics device, or only a software rasterizer on the CPU.
// Safe from any thread.
#include <filesystem>

namespace quindal::platform {

enum class Renderer { Hardware, Software };

// Software when Mesa is told to rasterize on the CPU (LIBGL_ALWAYS_SOFTWARE, or GALLIUM_DRIVER
// naming llvmpipe, softpipe or swrast) or when no device a GL driver could use is there: no DRM
// render node under `devices`/dri and no NVIDIA device. Asks no GL library: loading one costs the
// start tens of milliseconds and megabytes.
// `devices` is the device folder, another one only in tests.
Renderer window_renderer(const std::filesystem::path& devices = "/dev");

} // namespace quindal::platform

#pragma once
// A focus ring as the person sees it: the pixels the X server shows where the page says the
// control's outline is drawn (probe_kit.js's ringPixels), against the colour the outline is given.
// An opacity on the control or around it fades the ring it draws, though the page's style still
// names it in full: only the pixels tell.
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>

#include "common/json.hpp"

namespace quindal::test {

// The red, green and blue the display shows at (x, y) of `window`, in the window's pixels.
inline std::optional<std::array<int, 3>> shown_pixel(::Window window, int x, int y)
{
    struct DisplayClose {
        void operator()(Display* display) const { XCloseDisplay(display); }
    };
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display) return std::nullopt;
    const ::Window root = DefaultRootWindow(display.get());
    int at_x = 0, at_y = 0;
    ::Window child = 0;
    if (!XTranslateCoordinates(display.get(), window, root, x, y, &at_x, &at_y, &child)) return std::nullopt;
    XImage* image = XGetImage(display.get(), root, at_x, at_y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    const unsigned long pixel = XGetPixel(image, 0, 0);
    const auto channel = [pixel](unsigned long mask) {
        if (mask == 0) return 0;
        int shift = 0;
        while (((mask >> shift) & 1) == 0) ++shift;
        const unsigned long top = mask >> shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / top);
    };
    const std::array<int, 3> colour{channel(image->red_mask), channel(image->green_mask), channel(image->blue_mask)};
    XDestroyImage(image);
    return colour;
}

// A stop of the focus whose outline the window must show whole: on each side, the middle of the
// band it draws holds the outline's own colour (within a little for a ring drawn at a fraction of a
// pixel).
inline void expect_ring_shown(const json::Value& stop, ::Window window)
{
    const json::Value& at = stop["pixels"];
    ASSERT_TRUE(at.is_object()) << "an outline is drawn: " << json::dump(stop);
    const json::Value& colour = at["colour"];
    for (const char* side : {"top", "bottom", "left", "right"}) {
        const auto shown = shown_pixel(window, at["sides"][side]["x"].get<int>(), at["sides"][side]["y"].get<int>());
        ASSERT_TRUE(shown) << "no pixels from the display";
        bool whole = true;
        // A ring faded by an opacity of .55 is off by more than 60 in a channel.
        for (int i = 0; i < 3; ++i) whole = whole && std::abs((*shown)[i] - colour[i].get<int>()) <= 24;
        EXPECT_TRUE(whole) << "its ring drawn in full on its " << side << " side: the outline's colour " << json::dump(colour)
                           << ", the window shows " << (*shown)[0] << "," << (*shown)[1] << "," << (*shown)[2] << "; "
                           << json::dump(stop);
    }
}

} // namespace quindal::test

// What the window tests read off the screen, on either backend: a screenshot's pixels and the
// measured checks made on them (the bar's animation frame, a drawn button's image).
#pragma once

#include <cstdint>
#include <vector>

#include "Downloader/MainDlgControls.h"

namespace skvtest {

struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// The frame (0..18) whose picture the screen shows for the progress bar at this percentage, for a
// window whose top-left corner is at left, top; -1 when none matches exactly.
inline int ShownFrame(const Shot& shot, int left, int top, int percent) {
    CMyProgressBarCtrl bar;
    Image fill;
    if (!LoadBitmapResource(201, fill)) return -1;
    bar.SetFill(fill);
    bar.SetRange(0, 100);
    bar.SetPos(percent);
    for (int frame = 0; frame < CMyProgressBarCtrl::kFrames; ++frame) {
        bar.frame = frame;
        Image expected = bar.Compose(315, 12);
        bool same = true;
        for (int y = 0; y < 12 && same; ++y)
            for (int x = 0; x < 315 && same; ++x)
                same = shot.At(left + 121 + x, top + 91 + y) == (expected.At(x, y) & 0xFFFFFF);
        if (same) return frame;
    }
    return -1;
}

// True when the drawn Cancel shows this button bitmap, judged by the left end of its face (away
// from the caption).
inline bool ShowsButtonImage(const Shot& shot, int left, int top, int bitmap) {
    Image image;
    if (!LoadBitmapResource(bitmap, image)) return false;
    for (int y = 3; y < 12; ++y)
        for (int x = 2; x < 8; ++x)
            if (shot.At(left + 346 + x, top + 113 + y) != (image.At(x, y) & 0xFFFFFF)) return false;
    return true;
}

}  // namespace skvtest

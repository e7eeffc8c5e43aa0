// What the window tests read off the screen, on either backend: a screenshot's pixels and the
// measured checks made on them (the skin's shape, the bar's animation frame, a drawn button's image).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Downloader/MainDlgControls.h"

namespace skvtest {

struct Shot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0xRRGGBB
    uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Empty when the window whose top-left corner is at left, top shows its skin as drawn: the skin's
// magenta is cut away, so the desktop as shot before the window came shows there (over 40 pixels of
// rounded corners), and the header's top 48 rows are the skin alone (over 10,000 pixels); otherwise
// the first place that differs.
inline std::string SkinMismatch(const Image& skin, const Shot& shot, const Shot& desktop, int left, int top) {
    int cut = 0, painted = 0;
    for (int y = 0; y < skin.height; ++y)
        for (int x = 0; x < skin.width; ++x) {
            const uint32_t wanted = skin.At(x, y) & 0xFFFFFF, screen = shot.At(left + x, top + y);
            auto at = [x, y] { return std::to_string(x) + "," + std::to_string(y); };
            if (wanted == 0xFF00FF) {
                ++cut;
                if (screen != desktop.At(left + x, top + y))
                    return "the desktop does not show through at " + at();
            } else if (y < 48) {
                ++painted;
                if (screen != wanted) return "the header is not the skin at " + at();
            }
        }
    if (cut <= 40) return "the rounded corners are not cut";
    if (painted <= 10000) return "the header is not painted";
    return "";
}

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

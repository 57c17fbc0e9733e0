#pragma once

#include <string>
#include <vector>

namespace kavri_host {

struct BannerBox {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    bool operator==(const BannerBox&) const = default;
};

// Where everything of the banner goes at a screen's pixel density: the window in screen pixels, the
// rest in the window's own pixels.
struct BannerLayout {
    BannerBox window;
    BannerBox text;  // the main line, cut with an ellipsis
    BannerBox hint;  // "Ctrl Alt F12"
    BannerBox stop;  // the Stop button
    int textPixels = 0;  // font sizes
    int hintPixels = 0;
};

// `value` logical pixels (96 per inch) at `dpi`, rounded to the nearest pixel.
int scaledForDpi(int value, int dpi);

// The banner centred in the work area, 12 logical pixels below its top.
BannerLayout bannerLayout(const BannerBox& workArea, int dpi);

// "<name> is controlling this PC", "Your phone …" when the phone gave no name.
std::string bannerText(const std::string& viewerName);

// The pixel density Xft.dpi names in an X resource database text; 96 when it names none usable.
int xftDpi(const std::string& resources);

// The window's visible shape, fully round ends: one span per pixel row.
std::vector<BannerBox> pillShape(int width, int height);

}  // namespace kavri_host

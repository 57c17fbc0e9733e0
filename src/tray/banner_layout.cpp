/*
 * Computes the banner's geometry, text and outline from plain numbers and strings, without drawing
 * anything or keeping state. Lengths are written for 96 dpi and scaled one by one, while fonts are
 * scaled from points.
 */
#include "tray/banner_layout.h"

#include <cmath>
#include <cstdlib>
#include <sstream>

namespace kavri_host {

// Adding half the divisor rounds to nearest: 5 at 144 dpi is (720 + 48) / 96 = 8. The product is
// taken in long long so that it cannot overflow int.
int scaledForDpi(int value, int dpi) { return static_cast<int>((static_cast<long long>(value) * dpi + 48) / 96); }

BannerLayout bannerLayout(const BannerBox& workArea, int dpi) {
    const auto px = [dpi](int value) { return scaledForDpi(value, dpi); };
    BannerLayout layout;
    const int width = px(560);
    const int height = px(48);
    layout.window = {workArea.x + (workArea.width - width) / 2, workArea.y + px(12), width, height};
    // At 96 dpi the text spans x 20 to 360, the hint 364 to 472 and the button 480 to 552 of 560,
    // so none overlap.
    layout.text = {px(20), 0, width - px(200) - px(20), height};
    layout.hint = {width - px(196), 0, px(196) - px(88), height};
    layout.stop = {width - px(80), px(6), px(80) - px(8), height - 2 * px(6)};
    // Font heights given in points, 72 per inch.
    layout.textPixels = static_cast<int>((10LL * dpi + 36) / 72);
    layout.hintPixels = static_cast<int>((9LL * dpi + 36) / 72);
    return layout;
}

std::string bannerText(const std::string& viewerName) {
    return (viewerName.empty() ? std::string("Your phone") : viewerName) + " is controlling this PC";
}

int xftDpi(const std::string& resources) {
    std::istringstream lines(resources);
    std::string line;
    int dpi = 96;
    while (std::getline(lines, line)) {
        if (!line.starts_with("Xft.dpi:")) continue;
        const char* value = line.c_str() + 8;
        char* end = nullptr;
        // strtod skips the blanks after the colon and leaves `end` at `value` when there is no
        // number.
        const double parsed = std::strtod(value, &end);
        // Later lines win, as in the resource database; nonsense keeps what was there.
        if (end != value && parsed >= 24 && parsed <= 960) dpi = static_cast<int>(std::lround(parsed));
    }
    return dpi;
}

std::vector<BannerBox> pillShape(int width, int height) {
    std::vector<BannerBox> rows;
    const double radius = height / 2.0;
    for (int y = 0; y < height; ++y) {
        // Measured at the row's centre. For height 48 the top row has dy -23.5 and dx about 4.87,
        // which gives an inset of 19 on both sides.
        const double dy = (y + 0.5) - radius;
        const double dx = std::sqrt(std::max(0.0, radius * radius - dy * dy));
        const int inset = static_cast<int>(std::lround(radius - dx));
        // Rows whose insets use up the width are left out, so no span is empty or negative.
        if (width - 2 * inset > 0) rows.push_back({inset, y, width - 2 * inset, 1});
    }
    return rows;
}

}  // namespace kavri_host

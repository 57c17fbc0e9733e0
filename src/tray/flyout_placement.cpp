/*
 * Computes the flyout's rectangle from a work area, the pointer and a scale.
 */
#include "tray/flyout_placement.h"

#include <algorithm>
#include <cmath>

namespace kavri_host::tray {

platform::Rect placeFlyout(const platform::Rect& workArea, int pointerX, int pointerY, double scale) {
    const auto scaled = [scale](int length) { return static_cast<int>(std::lround(length * scale)); };
    const int width = scaled(360);
    const int height = scaled(500);
    const int margin = scaled(12);
    const int right = workArea.x + workArea.width;
    const int bottom = workArea.y + workArea.height;
    // The left margin wins over the right one. In a 1920 wide work area at 0, scale 1, pointer at
    // 1900: min(1548, 1720) gives x = 1548.
    const int x = std::max(std::min(right - margin - width, pointerX - width / 2), workArea.x + margin);
    const bool panelAtTop = pointerY < workArea.y + workArea.height / 2;
    const int y = panelAtTop ? workArea.y + margin : bottom - margin - height;
    return {x, y, width, height};
}

}  // namespace kavri_host::tray

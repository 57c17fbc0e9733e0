#include "media/jpeg.h"

#include "platform/windows/windows_platform.h"

namespace kavri_host {

// Windows encodes with its own imaging component rather than a bundled JPEG library.
std::string jpegDataUrl(const uint8_t* pixels, int rowPitch, int width, int height, int maxWidth, float quality) {
    return platform::windows::wicJpegDataUrl(pixels, rowPitch, width, height, maxWidth, quality);
}

}  // namespace kavri_host

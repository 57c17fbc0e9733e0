#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri_host {

// A BGRA picture (top-down) as "data:image/jpeg;base64,…", scaled down to at most maxWidth pixels
// wide by an exact area average; quality 0 to 1. Empty on any failure.
std::string jpegDataUrl(const uint8_t* pixels, int rowPitch, int width, int height, int maxWidth, float quality);

// The area-average downscale on its own: a BGRX picture of outWidth x outHeight (4 bytes a pixel,
// rows packed), each pixel the mean of the source area it covers, partly covered pixels weighted
// by how much of them it covers.
std::vector<uint8_t> areaAverage(const uint8_t* pixels, int rowPitch, int width, int height, int outWidth, int outHeight);

}  // namespace kavri_host

/*
 * Scans Annex-B bytes for start codes and uses the resulting type mask to decide whether an access
 * unit needs its header prepended.
 */
#include "media/nal_units.h"

namespace kavri_host {

uint32_t nalTypeMask(std::span<const uint8_t> stream) {
    uint32_t mask = 0;
    if (stream.size() < 4) return 0;
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        // The low five bits hold the type: a byte 0x65 gives 5 and sets 0x20.
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) mask |= 1u << (stream[i + 3] & 0x1f);
    }
    return mask;
}

bool isUsableSequenceHeader(std::span<const uint8_t> header) {
    if (header.size() > 4 && header[0] == 0 && header[1] == 0 && header[2] == 0 && header[3] == 1) return true;
    return header.size() > 3 && header[0] == 0 && header[1] == 0 && header[2] == 1;
}

bool prependSequenceHeader(std::vector<uint8_t>& accessUnit, std::span<const uint8_t> header) {
    const uint32_t mask = nalTypeMask(accessUnit);
    // Bits 5 and 7 are tested together: only 0x20, an IDR slice without a parameter set, passes.
    if ((mask & 0xA0) != 0x20 || !isUsableSequenceHeader(header)) return false;
    accessUnit.insert(accessUnit.begin(), header.begin(), header.end());
    return true;
}

}  // namespace kavri_host

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavri_host {

// NAL unit types of an H.264 Annex-B stream that the media code looks at.
constexpr uint32_t kNalIdrSlice = 5;
constexpr uint32_t kNalSequenceParameterSet = 7;

// Bit n is set when the stream holds a NAL unit of type n (found after each 00 00 01 start code).
// Streams shorter than four bytes give 0.
uint32_t nalTypeMask(std::span<const uint8_t> stream);

inline bool hasNalType(uint32_t mask, uint32_t type) { return (mask & (1u << type)) != 0; }

// A sequence header is usable only when it starts with a start code and carries something after it.
bool isUsableSequenceHeader(std::span<const uint8_t> header);

// Puts the sequence header in front of an access unit that has an IDR slice but no sequence
// parameter set, so that every key frame decodes on its own. Returns true when it did.
bool prependSequenceHeader(std::vector<uint8_t>& accessUnit, std::span<const uint8_t> header);

}  // namespace kavri_host

// settings.json is written by us but lives in the user's folder, where anything can end up in it.
// Whatever it holds, loading must give a record, and that record must survive its own round trip.
#include "app/settings.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const kavri_host::Settings settings = kavri_host::parseSettings(text);
    if (kavri_host::parseSettings(kavri_host::serializeSettings(settings)) != settings) std::abort();
    return 0;
}

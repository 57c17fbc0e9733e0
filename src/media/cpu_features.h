#pragma once

namespace kavri_host {

// Whether this processor runs AVX2 code; asked once, because the answer cannot change while we run.
bool cpuHasAvx2();

}  // namespace kavri_host

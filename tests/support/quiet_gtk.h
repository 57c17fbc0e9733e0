#pragma once

#include <cstdlib>

namespace kavri_host::testing {

// GTK in a test: no accessibility bridge and no session bus, so that nothing it starts outlives the test.
inline void quietGtkEnvironment() {
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
}

}  // namespace kavri_host::testing

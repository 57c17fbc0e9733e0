# An X client whose window reports what the X server delivers to it.
find_package(X11 REQUIRED)
add_executable(kavri-e2e-xwindow x_window.cpp)
target_link_libraries(kavri-e2e-xwindow PRIVATE X11::X11)
target_include_directories(kavri-e2e-xwindow PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# A GTK client whose text entry reports what it receives.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(kavri-e2e-gtk-entry gtk_entry.cpp)
target_link_libraries(kavri-e2e-gtk-entry PRIVATE PkgConfig::GTK3)
target_include_directories(kavri-e2e-gtk-entry PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# What the screen or one window shows, as a PNG file (the tray's suite reads its QR code from it).
add_executable(kavri-e2e-xshot x_shot.cpp)
target_link_libraries(kavri-e2e-xshot PRIVATE PkgConfig::GTK3)

# The real kavri-host on a private two-monitor desktop: what the phone sees, picking a source, the
# quality, the control switch and a restarted channel service.
if(TARGET kavri-platform)
  add_test(NAME e2e_sharing
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run ${CMAKE_BINARY_DIR} sharing.test.js)
  set_tests_properties(e2e_sharing PROPERTIES LABELS e2e TIMEOUT 300)
endif()

# The control banner on the real kavri-host while a phone controls it, and its Stop button.
if(TARGET kavri-platform)
  add_test(NAME e2e_banner
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/run ${CMAKE_BINARY_DIR} banner.test.js)
  set_tests_properties(e2e_banner PROPERTIES LABELS e2e TIMEOUT 180)
endif()

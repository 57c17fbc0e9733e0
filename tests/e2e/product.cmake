# An X client whose window reports what the X server delivers to it.
find_package(X11 REQUIRED)
add_executable(kavri-e2e-xwindow x_window.cpp)
target_link_libraries(kavri-e2e-xwindow PRIVATE X11::X11)
# A GTK client whose text entry reports what it receives.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(kavri-e2e-gtk-entry gtk_entry.cpp)
target_link_libraries(kavri-e2e-gtk-entry PRIVATE PkgConfig::GTK3)

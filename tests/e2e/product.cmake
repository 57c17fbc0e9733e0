# An X client whose window reports what the X server delivers to it.
find_package(X11 REQUIRED)
add_executable(kavri-e2e-xwindow x_window.cpp)
target_link_libraries(kavri-e2e-xwindow PRIVATE X11::X11)

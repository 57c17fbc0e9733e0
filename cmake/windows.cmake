# The Windows build: the Windows platform layer, the portable parts above it that need no outside
# library, GoogleTest from Debian's sources, and the Windows tests, which ctest runs under Wine
# (scripts/test-windows prepares the prefix and the X server).

# nlohmann JSON is header-only: its headers alone join the include path, not the host's /usr/include.
set(KAVRI_WINDOWS_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${KAVRI_WINDOWS_HEADERS})
if(NOT EXISTS ${KAVRI_WINDOWS_HEADERS}/nlohmann)
  file(CREATE_LINK /usr/include/nlohmann ${KAVRI_WINDOWS_HEADERS}/nlohmann SYMBOLIC)
endif()
add_library(kavri_json_headers INTERFACE)
target_include_directories(kavri_json_headers SYSTEM INTERFACE ${KAVRI_WINDOWS_HEADERS})

# Windows 10 and later.
add_compile_definitions(WINVER=0x0A00 _WIN32_WINNT=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)

add_library(kavri_platform STATIC
  src/platform/windows/clipboard.cpp
  src/platform/windows/credential_protector.cpp
  src/platform/windows/desktop.cpp
  src/platform/windows/duplication_grabber.cpp
  src/platform/windows/gdi_grabber.cpp
  src/platform/windows/gdi_picture.cpp
  src/platform/windows/input.cpp
  src/platform/windows/main_loop.cpp
  src/platform/windows/paths.cpp
  src/platform/windows/single_instance.cpp
  src/platform/windows/wic_jpeg.cpp
  src/platform/windows/win_text.cpp
  src/platform/windows/window_geometry.cpp
)
target_include_directories(kavri_platform PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kavri_platform PUBLIC
  user32 gdi32 shell32 ole32 oleaut32 uuid advapi32 crypt32 dwmapi windowscodecs d3d11 dxgi)

# What runs unchanged on both systems: the parts of app, control, media and files that need no
# outside library (the rest of them rests on OpenSSL, x264, Opus or libturbojpeg, see README).
add_library(kavri_portable STATIC
  src/app/deployment.cpp
  src/app/json_limits.cpp
  src/app/log.cpp
  src/app/quit_request.cpp
  src/app/served_files.cpp
  src/control/clipboard_sync.cpp
  src/control/input_command.cpp
  src/control/input_injector.cpp
  src/control/input_queue.cpp
  src/control/key_table.cpp
  src/control/utf16.cpp
  src/files/file_names.cpp
  src/media/bitrate_adapter.cpp
  src/media/capture.cpp
  src/media/cpu_features.cpp
  src/media/jpeg_windows.cpp
  src/media/nal_units.cpp
  src/media/nv12_convert.cpp
  src/media/nv12_convert_avx2.cpp
  src/media/pacing_clock.cpp
  src/media/share_listing.cpp
)
target_include_directories(kavri_portable PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(kavri_portable PUBLIC kavri_platform kavri_json_headers)
# localtime_r and the other reentrant C functions of POSIX, which mingw-w64 declares on request.
target_compile_definitions(kavri_portable PRIVATE _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

if(KAVRI_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  enable_testing()
  add_subdirectory(tests/windows)
endif()

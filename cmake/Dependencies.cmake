find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)

if(PELLORA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(PELLORA_BUILD_BENCH)
  find_package(benchmark QUIET)
endif()

# The desktop UI (tray and panel window): on by default where its libraries are found; asked for
# and missing is an error. macOS always has AppKit and WebKit.
if(APPLE)
  set(DESKTOP_UI_FOUND ON)
else()
  pkg_check_modules(DESKTOP_UI QUIET IMPORTED_TARGET gtk+-3.0 ayatana-appindicator3-0.1 webkit2gtk-4.1)
endif()
option(PELLORA_DESKTOP_UI "Build the tray and panel window" ${DESKTOP_UI_FOUND})
if(PELLORA_DESKTOP_UI AND NOT DESKTOP_UI_FOUND)
  message(FATAL_ERROR "PELLORA_DESKTOP_UI is on but gtk+-3.0, ayatana-appindicator3-0.1 or webkit2gtk-4.1 "
                      "is missing: run scripts/install-deps.sh, or configure with -DPELLORA_DESKTOP_UI=OFF")
endif()

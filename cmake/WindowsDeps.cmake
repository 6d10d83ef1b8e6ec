# The dependencies of the Windows build (included by the top CMakeLists.txt when cross-building):
# the DLLs from scripts/windows-deps.sh, and the header-only libraries and GoogleTest from the
# Debian packages of the build machine, taken without the rest of its /usr/include.
if(NOT SELVO_WINDOWS_DEPS OR NOT EXISTS ${SELVO_WINDOWS_DEPS}/include/libavformat)
  message(FATAL_ERROR "SELVO_WINDOWS_DEPS must name the folder made by scripts/windows-deps.sh")
endif()
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SDL2 REQUIRED PATHS ${SELVO_WINDOWS_DEPS} NO_DEFAULT_PATH)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
# libsoxr's build writes no pkg-config file on Windows: the same target, made by hand.
find_library(SELVO_SOXR_LIB NAMES libsoxr.dll.a soxr PATHS ${SELVO_WINDOWS_DEPS}/lib REQUIRED NO_DEFAULT_PATH)
add_library(PkgConfig::SOXR INTERFACE IMPORTED)
target_include_directories(PkgConfig::SOXR INTERFACE ${SELVO_WINDOWS_DEPS}/include)
target_link_libraries(PkgConfig::SOXR INTERFACE ${SELVO_SOXR_LIB})

set(host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir nlohmann CLI)
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${host_headers})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${host_headers})

# Every DLL the programs load, copied beside them so that they run from the build folder.
file(GLOB SELVO_WINDOWS_DLLS ${SELVO_WINDOWS_DEPS}/bin/*.dll)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
file(COPY ${SELVO_WINDOWS_DLLS} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})

# Compiles the core libraries (src/base, src/dsp, src/engine) for 64-bit ARM with Debian's
# g++-aarch64-linux-gnu, warnings as errors. Compile only: nothing is linked or run, so the
# library headers are the build machine's (SDL's configuration header included).
#   cmake -DSRC=<source dir> -DOUT=<scratch dir> -P check_aarch64.cmake
cmake_minimum_required(VERSION 3.25)
find_program(CXX aarch64-linux-gnu-g++ REQUIRED)
# ccache, when present, spares a second run on the same machine the whole compile.
find_program(CCACHE ccache)
set(launcher)
if(CCACHE)
  set(launcher ${CCACHE})
endif()
get_filename_component(SRC "${SRC}" ABSOLUTE)

# SDL's headers reach their configuration through the multiarch folder of the build machine.
execute_process(COMMAND pkg-config --cflags sdl2 OUTPUT_VARIABLE sdl OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(sdl UNIX_COMMAND "${sdl}")
file(GLOB_RECURSE config /usr/include/*/SDL2/_real_SDL_config.h)
list(GET config 0 config)
get_filename_component(configDir "${config}" DIRECTORY)
file(MAKE_DIRECTORY ${OUT}/include)
file(CREATE_LINK ${configDir} ${OUT}/include/SDL2 SYMBOLIC)

file(GLOB sources ${SRC}/base/*.cpp ${SRC}/dsp/*.cpp ${SRC}/engine/*.cpp)
# That configuration names x86's intrinsics header, which SDL lets a build leave out.
set(flags -std=c++20 -O2 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion -Werror
          -I${SRC} ${sdl} -DSDL_DISABLE_IMMINTRIN_H -idirafter ${OUT}/include)
foreach(f IN LISTS sources)
  file(RELATIVE_PATH name ${SRC} ${f})
  execute_process(COMMAND ${launcher} ${CXX} ${flags} -c ${f} -o ${OUT}/out.o RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name} does not compile for aarch64")
  endif()
endforeach()
list(LENGTH sources n)
message(STATUS "${n} sources of src/base, src/dsp and src/engine compile for aarch64")

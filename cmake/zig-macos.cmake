# Cross-compiling for macOS with Zig's toolchain (clang, macOS's libc
# headers and libSystem stubs, libc++ built from source, and a Mach-O
# linker): scripts/macos-build.sh builds vemra-installer with it for x86-64
# and arm64. docs/release.md says why this toolchain.
#
#   -DVEMRA_ZIG=/path/to/zig        the zig executable
#   -DVEMRA_MACOS_ARCH=x86_64|arm64
#
# The header-only libraries (Boost.Beast and Asio, nlohmann/json) are
# Debian's, but /usr/include must not reach the compiler: its C library
# headers are Linux's. So the build sees a staging folder that holds links to
# just those libraries' headers and CMake files, at the same paths as on the
# host (their CMake files find the headers relative to themselves).

set(CMAKE_SYSTEM_NAME Darwin)
set(VEMRA_MACOS_MINIMUM 11.0)
set(CMAKE_SYSTEM_VERSION 20)

# Kept for the compiler checks CMake runs in projects of their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VEMRA_ZIG VEMRA_MACOS_ARCH)
if(NOT VEMRA_ZIG OR NOT VEMRA_MACOS_ARCH)
  message(FATAL_ERROR "zig-macos.cmake: set VEMRA_ZIG (the zig executable) and VEMRA_MACOS_ARCH (x86_64 or arm64)")
endif()
if(VEMRA_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
elseif(VEMRA_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
else()
  message(FATAL_ERROR "zig-macos.cmake: VEMRA_MACOS_ARCH is x86_64 or arm64, not ${VEMRA_MACOS_ARCH}")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VEMRA_MACOS_ARCH})

set(zig_target -target ${zig_arch}-macos.${VEMRA_MACOS_MINIMUM})
set(CMAKE_C_COMPILER ${VEMRA_ZIG} cc ${zig_target})
set(CMAKE_CXX_COMPILER ${VEMRA_ZIG} c++ ${zig_target})
# Zig's ar writes the archive format of the objects it is given (Mach-O's).
set(CMAKE_AR ${VEMRA_ZIG})
set(CMAKE_RANLIB ${VEMRA_ZIG})
set(CMAKE_CXX_ARCHIVE_CREATE "<CMAKE_AR> ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "<CMAKE_AR> ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "<CMAKE_RANLIB> ranlib <TARGET>")

# The staging folder of the header-only libraries.
set(staging ${CMAKE_BINARY_DIR}/macos-staging)
foreach(dir /usr/include/boost /usr/include/nlohmann)
  if(NOT EXISTS ${staging}${dir})
    get_filename_component(parent ${staging}${dir} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${dir} ${staging}${dir} SYMBOLIC)
  endif()
endforeach()
file(GLOB package_dirs LIST_DIRECTORIES true
  /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/Boost-*
  /usr/lib/${CMAKE_HOST_SYSTEM_PROCESSOR}-linux-gnu/cmake/boost_headers-*
  /usr/share/cmake/nlohmann_json)
foreach(dir ${package_dirs})
  file(GLOB files ${dir}/*.cmake)
  file(MAKE_DIRECTORY ${staging}${dir})
  foreach(file ${files})
    get_filename_component(name ${file} NAME)
    if(NOT EXISTS ${staging}${dir}/${name})
      file(CREATE_LINK ${file} ${staging}${dir}/${name} SYMBOLIC)
    endif()
  endforeach()
  get_filename_component(name ${dir} NAME)
  if(name MATCHES "^Boost-")
    set(Boost_DIR ${staging}${dir} CACHE PATH "")
  elseif(name STREQUAL "nlohmann_json")
    set(nlohmann_json_DIR ${staging}${dir} CACHE PATH "")
  endif()
endforeach()

set(CMAKE_FIND_ROOT_PATH ${staging})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

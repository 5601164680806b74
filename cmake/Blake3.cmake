# BLAKE3: the official C implementation with its SIMD back ends and runtime
# dispatch. Debian 13 ships it as libblake3-dev; on Debian 12 the same C
# sources and x86-64 assembly come with librust-blake3-dev and are compiled
# here into a static library. The sources are never copied into this tree.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(BLAKE3 QUIET IMPORTED_TARGET libblake3)
endif()

add_library(kova_blake3 INTERFACE)
if(BLAKE3_FOUND)
  message(STATUS "BLAKE3: system libblake3 ${BLAKE3_VERSION}")
  target_link_libraries(kova_blake3 INTERFACE PkgConfig::BLAKE3)
else()
  file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
  list(SORT _blake3_dirs)
  list(REVERSE _blake3_dirs)
  list(GET _blake3_dirs 0 BLAKE3_C_DIR)
  if(NOT BLAKE3_C_DIR OR NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
    message(FATAL_ERROR "BLAKE3 C sources not found: install libblake3-dev or librust-blake3-dev")
  endif()
  message(STATUS "BLAKE3: building C sources from ${BLAKE3_C_DIR}")
  add_library(kova_blake3_impl STATIC
    ${BLAKE3_C_DIR}/blake3.c
    ${BLAKE3_C_DIR}/blake3_dispatch.c
    ${BLAKE3_C_DIR}/blake3_portable.c
    ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
    ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S
    # Short documents hashed with more shared SIMD lanes: it calls BLAKE3's
    # internal compression functions, which only a build from sources has.
    ${CMAKE_CURRENT_SOURCE_DIR}/src/core/blake3_oneshot.c)
  set_target_properties(kova_blake3_impl PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  target_compile_options(kova_blake3_impl PRIVATE -O3)
  target_include_directories(kova_blake3_impl SYSTEM PUBLIC ${BLAKE3_C_DIR})
  target_include_directories(kova_blake3_impl PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(kova_blake3 INTERFACE kova_blake3_impl)
  target_compile_definitions(kova_blake3 INTERFACE KOVA_BLAKE3_ONESHOT=1)
endif()

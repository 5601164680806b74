# The Git revision embedded in the module. A development build embeds forty
# zeros, which cannot impersonate a reviewed revision; a release build embeds
# `git rev-parse HEAD` and refuses to configure from a dirty worktree.
set(KOVA_REVISION "0000000000000000000000000000000000000000")
if(KOVA_RELEASE_BUILD)
  find_package(Git REQUIRED)
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _dirty RESULT_VARIABLE _rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "release build: not a Git worktree")
  endif()
  if(NOT _dirty STREQUAL "")
    message(FATAL_ERROR "release build refused: the Git worktree has uncommitted changes")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE KOVA_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(LENGTH "${KOVA_REVISION}" _revision_length)
  if(NOT KOVA_REVISION MATCHES "^[0-9a-f]+$" OR NOT _revision_length EQUAL 40)
    message(FATAL_ERROR "release build: unexpected revision '${KOVA_REVISION}'")
  endif()
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/revision.h.in ${CMAKE_CURRENT_BINARY_DIR}/generated/kova_revision.h @ONLY)
add_library(kova_revision INTERFACE)
target_include_directories(kova_revision INTERFACE ${CMAKE_CURRENT_BINARY_DIR}/generated)

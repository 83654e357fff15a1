# Project-wide settings carried by one interface target.
add_library(tarnwick_settings INTERFACE)
target_compile_features(tarnwick_settings INTERFACE cxx_std_20)
target_compile_options(tarnwick_settings INTERFACE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wpedantic)
if(TARNWICK_WERROR)
  target_compile_options(tarnwick_settings INTERFACE -Werror)
endif()
target_compile_definitions(tarnwick_settings INTERFACE
  QT_NO_CAST_FROM_ASCII
  QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
  QT_NO_KEYWORDS)

if(TARNWICK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Appends the platform file of each named pair (name_posix.cpp / name_win.cpp)
# to the list `out`; listing the pair by name keeps a missing file a configure
# error instead of a silently smaller library.
function(tarnwick_platform_sources out)
  set(_files ${${out}})
  foreach(name ${ARGN})
    if(WIN32)
      list(APPEND _files ${name}_win.cpp)
    else()
      list(APPEND _files ${name}_posix.cpp)
    endif()
  endforeach()
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# libFuzzer builds: the project's code gets coverage instrumentation and the
# sanitizers too, so the fuzzer is guided by (and checks) the library itself.
if(TARNWICK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/Windows.cmake)
endif()

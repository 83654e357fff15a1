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

# Adds every source of a folder, leaving out the platform files of other
# platforms (name_posix.cpp / name_win.cpp pairs).
function(tarnwick_glob_sources out dir)
  file(GLOB _all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.h")
  if(WIN32)
    list(FILTER _all EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER _all EXCLUDE REGEX "_win\\.cpp$")
  endif()
  set(${out} ${_all} PARENT_SCOPE)
endfunction()

# libFuzzer builds: the project's code gets coverage instrumentation and the
# sanitizers too, so the fuzzer is guided by (and checks) the library itself.
if(TARNWICK_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Windows parts of the programs: the icon and version resource.

# tarnwick_windows_resource(target description): gives the program the
# application icon and a version resource. The description is plain ASCII
# (windres reads the file in the ANSI code page).
function(tarnwick_windows_resource target description)
  set(TARNWICK_ICON_FILE "${CMAKE_SOURCE_DIR}/data/icons/tarnwick-agent.ico")
  set(TARNWICK_RESOURCE_NAME "${target}")
  set(TARNWICK_RESOURCE_DESCRIPTION "${description}")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}.rc")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/windows-resource.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
endfunction()

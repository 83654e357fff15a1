# What `cmake --install` puts where, and the Debian package CPack makes of it
# (scripts/package.sh).
include(GNUInstallDirs)

install(TARGETS tarnwick-agent tarnwick-agent-cli tarnwick-devserver RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Found by the programs at ../libexec/tarnwick/ from their own folder.
install(TARGETS tarnwick-command-keeper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tarnwick)
install(FILES data/tarnwick-agent.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES data/icons/tarnwick-agent.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size IN ITEMS 16 32 48 64 128 256)
  install(FILES data/icons/tarnwick-agent-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME tarnwick-agent.png)
endforeach()
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnwick-agent)
# systemd looks for user units under lib/ of the prefix, whatever the
# architecture's library folder is.
install(FILES data/tarnwick-agent-cli@.service DESTINATION lib/systemd/user)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnwick-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Tarnwick")
set(CPACK_PACKAGE_CONTACT "Tarnwick Local Agent developers <agent@tarnwick.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Lets a remote server work inside one folder of this machine")
set(CPACK_PACKAGE_DESCRIPTION "A desktop agent (tarnwick-agent) and its headless twin \
(tarnwick-agent-cli) that connect a folder of this machine to a server over a WebSocket and serve \
the server's file and command requests inside that folder. tarnwick-devserver is a reference \
server to try it with.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Workspace tokens live in a Secret Service keyring.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)

# Desktop integration for `cmake --install`: the executable (installed by the top-level file),
# a .desktop entry and the application icon, named after the application id the shell sets.
include(GNUInstallDirs)
set(TAMSEL_APP_ID org.tamsel.Tamsel)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/data/tamsel.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
  RENAME ${TAMSEL_APP_ID}.desktop)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/data/tamsel.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${TAMSEL_APP_ID}.svg)

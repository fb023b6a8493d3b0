# Desktop integration for `cmake --install` and the package: the executable (installed by the
# top-level file), the menu entry, the application icon in the hicolor theme (the SVG, and PNGs
# rendered from it at build time), the AppStream metainfo and the manual page, named after the
# application id the shell registers.
include(GNUInstallDirs)
# Installing (and so packaging) takes what was built; it does not build every test first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(TAMSEL_APP_ID org.tamsel.Tamsel)
set(TAMSEL_DATA ${CMAKE_CURRENT_LIST_DIR}/data)
set(TAMSEL_ICON_SIZES 16 24 32 48 64 128 256 512)

install(FILES ${TAMSEL_DATA}/${TAMSEL_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${TAMSEL_DATA}/${TAMSEL_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${TAMSEL_DATA}/tamsel.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
  RENAME ${TAMSEL_APP_ID}.svg)

find_program(RSVG_CONVERT rsvg-convert)
find_program(GZIP gzip)
set(TAMSEL_DESKTOP_FILES "")
if(RSVG_CONVERT)
  foreach(size IN LISTS TAMSEL_ICON_SIZES)
    set(png ${CMAKE_BINARY_DIR}/icons/${size}x${size}/${TAMSEL_APP_ID}.png)
    add_custom_command(
      OUTPUT ${png}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --keep-aspect-ratio
        --output ${png} ${TAMSEL_DATA}/tamsel.svg
      DEPENDS ${TAMSEL_DATA}/tamsel.svg
      COMMENT "Rendering the ${size}x${size} icon")
    list(APPEND TAMSEL_DESKTOP_FILES ${png})
    install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
else()
  # Building needs no renderer; installing or packaging without the icons would be a broken menu entry.
  install(CODE "message(FATAL_ERROR \"rsvg-convert (Debian package librsvg2-bin) is needed to install the icons\")")
endif()

# Debian's manual pages are compressed, without a time stamp so that builds repeat.
set(TAMSEL_MAN_PAGE ${CMAKE_BINARY_DIR}/man/tamsel.1.gz)
add_custom_command(
  OUTPUT ${TAMSEL_MAN_PAGE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
  COMMAND ${GZIP} -9 -n -c ${TAMSEL_DATA}/tamsel.1 > ${TAMSEL_MAN_PAGE}
  DEPENDS ${TAMSEL_DATA}/tamsel.1
  COMMENT "Compressing the manual page")
list(APPEND TAMSEL_DESKTOP_FILES ${TAMSEL_MAN_PAGE})
install(FILES ${TAMSEL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

add_custom_target(tamsel_desktop_files ALL DEPENDS ${TAMSEL_DESKTOP_FILES})

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)

# What `cmake --install` lays out, and the Debian package that CPack makes of it
# (scripts/package.sh drives both).
include(GNUInstallDirs)

set(MORVANTILE_DATA_DIR ${PROJECT_SOURCE_DIR}/data)
set(MORVANTILE_SHARE_DIR ${PROJECT_BINARY_DIR}/share)

# An installed program is started from PATH.
set(MORVANTILE_TRYEXEC morvantile)
set(MORVANTILE_EXEC morvantile)
configure_file(${MORVANTILE_DATA_DIR}/morvantile.desktop.in ${MORVANTILE_SHARE_DIR}/morvantile.desktop @ONLY)

# The manual page and the changelog compressed the Debian way: best compression, no name and
# no time stamp in the header, so that the same sources give the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(compressed)
foreach(source IN ITEMS ${PROJECT_SOURCE_DIR}/docs/morvantile.1 ${MORVANTILE_DATA_DIR}/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${MORVANTILE_SHARE_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${MORVANTILE_SHARE_DIR}/${name}
    COMMAND ${GZIP_PROGRAM} -9nf ${MORVANTILE_SHARE_DIR}/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${MORVANTILE_SHARE_DIR}/${name}.gz)
endforeach()
add_custom_target(morvantile_share ALL DEPENDS ${compressed})
add_dependencies(morvantile morvantile_share)

install(TARGETS morvantile RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${MORVANTILE_SHARE_DIR}/morvantile.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${MORVANTILE_DATA_DIR}/morvantile.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME morvantile)
install(FILES ${MORVANTILE_SHARE_DIR}/morvantile.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${MORVANTILE_DATA_DIR}/morvantile.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
install(FILES ${MORVANTILE_DATA_DIR}/morvantile.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${MORVANTILE_DATA_DIR}/copyright ${MORVANTILE_SHARE_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Installed straight into a live prefix (not staged for a package, whose installation runs
# the system's own triggers), the desktop caches are brought up to date.
install(CODE [[
  if("$ENV{DESTDIR}" STREQUAL "" AND NOT CMAKE_INSTALL_PREFIX MATCHES "/_CPack_Packages/")
    find_program(update_mime update-mime-database)
    find_program(update_desktop update-desktop-database)
    if(update_mime)
      execute_process(COMMAND ${update_mime} "${CMAKE_INSTALL_PREFIX}/share/mime" OUTPUT_QUIET)
    endif()
    if(update_desktop)
      execute_process(COMMAND ${update_desktop} -q "${CMAKE_INSTALL_PREFIX}/share/applications")
    endif()
  endif()
]])

# CPack does not build: scripts/package.sh builds the program first, and the install step
# must not wait for every test program of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(MORVANTILE_MAINTAINER "Morvantile developers <maintainers@morvantile.example>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvantile)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Morvantile developers")
set(CPACK_PACKAGE_CONTACT ${MORVANTILE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "post-quantum encrypted containers, carried as video")
# Lines of the extended description stay within 80 columns.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "Morvantile seals a file into a .mrvt container, under a passphrase or to a"
  "hybrid X25519 and ML-KEM-768 identity, and carries the container as an H.264"
  "video of grey cells that survives the re-encoding of video platforms. A"
  "browser interface on the loopback interface does the same from a web page.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, yt-dlp")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# What `make install` (cmake --install) puts where, and the Debian package that
# `make package` (CPack) makes of the same files.
#
#   <bindir>/ombrix                         the program
#   <sysconfdir>/ombrix/ombrix.json         the configuration (a conffile in the package)
#   <unitdir>/ombrix.service                the systemd unit
#   <mandir>/man1/ombrix.1.gz               the manual page
#   <datadir>/bash-completion/completions/ombrix   completion for bash
#   <docdir>/README.md, copyright, changelog.gz
#
# With CMAKE_INSTALL_PREFIX=/usr (the package) sysconfdir is /etc and unitdir
# /lib/systemd/system; with any other prefix both sit under the prefix.
include(GNUInstallDirs)

# Empty: derived from the prefix at every configure, so that a new PREFIX moves it.
set(OMBRIX_SYSTEMD_UNIT_DIR "" CACHE PATH "Where the systemd unit is installed (empty: from the prefix)")
if(OMBRIX_SYSTEMD_UNIT_DIR)
  set(unit_dir "${OMBRIX_SYSTEMD_UNIT_DIR}")
elseif(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

# The unit names the installed program and configuration, wherever they went.
configure_file(${PROJECT_SOURCE_DIR}/packaging/ombrix.service.in ${CMAKE_BINARY_DIR}/packaging/ombrix.service @ONLY)

# Debian wants the manual page and the changelog compressed, reproducibly (-n).
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)
add_custom_command(OUTPUT ${packaging_out}/ombrix.1.gz ${packaging_out}/changelog.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/ombrix.1 > ${packaging_out}/ombrix.1.gz
  COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${packaging_out}/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/ombrix.1 ${PROJECT_SOURCE_DIR}/packaging/changelog)
add_custom_target(ombrix_docs ALL DEPENDS ${packaging_out}/ombrix.1.gz ${packaging_out}/changelog.gz)

install(TARGETS ombrix RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES packaging/ombrix.json DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/ombrix)
install(FILES ${packaging_out}/ombrix.service DESTINATION ${unit_dir})
install(FILES ${packaging_out}/ombrix.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/ombrix.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ombrix)
install(FILES README.md packaging/copyright ${packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package. Its dependencies are worked out from the libraries the
# program links (dpkg-shlibdeps), so they name runtime libraries only.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "ombrix")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "Ombrix maintainers <maintainers@ombrix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one-time, end-to-end encrypted file drop")
set(CPACK_PACKAGE_FILE_NAME "ombrix_${PROJECT_VERSION}_amd64")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The long description; CPack puts the summary line above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Ombrix hands a file from a sender to a recipient exactly once. The sender
seals the file on their own machine with AES-256-GCM under a fresh key and
uploads the sealed text; the recipient fetches it once with the key, and the
server deletes it at that moment. The server never sees a key or a plaintext.
Items nobody fetches are removed after a retention time.
.
This package holds the ombrix program (server, send and get) and a hardened
systemd unit that runs the server on the loopback interface.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

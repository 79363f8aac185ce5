# The Debian package: `cmake --build build --target package` writes
# kova-decrypt_<version>_<arch>.deb from what `cmake --install` installs,
# under /usr, with the binary stripped and its dependencies read from it.

set(KOVA_PACKAGE_MAINTAINER "kova-decrypt maintainers <maintainers@kova-decrypt.example>"
    CACHE STRING "The Maintainer field of the Debian package")

# The files Debian policy asks for beside the binary.
string(TIMESTAMP KOVA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
kova_gzip(${PROJECT_BINARY_DIR}/packaging/changelog)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kova-decrypt)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kova-decrypt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KOVA_PACKAGE_MAINTAINER})
string(CONCAT CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "export an encrypted Kova notes vault to plain markdown\n"
  "kova-decrypt reads a Kova vault directory or a .kova-backup file, unlocks\n"
  "it with the master password or the recovery phrase, and writes every note\n"
  "as a markdown file, with its attachments and, on request, its history.\n"
  "It never writes into the vault and never overwrites anything.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)

# The Debian package, made by scripts/package.sh with CPack. Its runtime dependencies are read
# from the libraries the binary really links (dpkg-shlibdeps), not written by hand.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvix)
set(CPACK_PACKAGE_VENDOR "The Tarvix developers")
set(CPACK_PACKAGE_CONTACT "The Tarvix developers <tarvix@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${TARVIX_SUMMARY}")
set(CPACK_PACKAGE_DESCRIPTION
  "Tarvix drives a 16550-class UART's registers directly, sends a Modbus RTU frame with DTR raised around\n"
  "it and shows the answer; without a legacy UART it runs on its own emulated one.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${TARVIX_HOMEPAGE}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

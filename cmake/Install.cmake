# What `cmake --install` puts under the prefix (and DESTDIR), and the Debian
# package CPack makes of the same files:
#
#   bin/xps-watermark, bin/xps-ticket        the tools
#   lib/libxpswatermark.so, libxpsspooler.so the module (../lib of the tool) and
#                                            the spooler library both load
#   lib/cups/filter/xps-watermark            link to the tool, for the print server
#   share/cups/mime/xps-watermark.types      types XPS jobs
#   share/ppd/xpswatermark/xps-watermark.ppd a generic XPS printer running the filter
#   share/man/man1/xps-watermark.1, xps-ticket.1
#
# The print server's own folders (lib/cups, share/cups) do not follow the
# multiarch library folder, so plain paths under the prefix are used
# throughout; binaries find their libraries through $ORIGIN.

install(TARGETS xps-watermark xps-ticket RUNTIME DESTINATION bin)
install(TARGETS xpswatermark platform_spooler LIBRARY DESTINATION lib)
install(CODE [[
  set(filter_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/cups/filter")
  file(MAKE_DIRECTORY "${filter_dir}")
  file(CREATE_LINK ../../../bin/xps-watermark "${filter_dir}/xps-watermark" SYMBOLIC)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${filter_dir}/xps-watermark")
]])
install(FILES data/cups/xps-watermark.types DESTINATION share/cups/mime)
install(FILES ${CMAKE_BINARY_DIR}/generated/data/cups/xps-watermark.ppd DESTINATION share/ppd/xpswatermark)
install(FILES tools/xps-watermark/xps-watermark.1 tools/xps-ticket/xps-ticket.1 DESTINATION share/man/man1)

configure_file(data/cups/xps-watermark.ppd.in ${CMAKE_BINARY_DIR}/generated/data/cups/xps-watermark.ppd @ONLY)

set(CPACK_PACKAGE_NAME xpswatermark)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "xpswatermark maintainers <xpswatermark@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Text watermark filter for XPS print jobs, with a print-server filter")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Dependencies of the libraries used, found by dpkg-shlibdeps; our own two
# libraries are in the package itself.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# The watermark needs a font, and a queue needs the server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-liberation2, cups-daemon")
include(CPack)

# What `cmake --install` puts in place, and the Debian package that `cpack -G DEB` makes of it.
include(GNUInstallDirs)

install(TARGETS orva orva-nullmodem RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Debian ships man pages compressed; -n keeps the archive free of the build's time stamp.
set(ORVA_MAN_PAGES orva.1 orva-nullmodem.1)
set(ORVA_MAN_OUTPUTS)
foreach(page ${ORVA_MAN_PAGES})
    set(source ${CMAKE_SOURCE_DIR}/man/${page})
    set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${output}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND gzip -9n -c ${source} > ${output}
        DEPENDS ${source}
        VERBATIM)
    list(APPEND ORVA_MAN_OUTPUTS ${output})
endforeach()
add_custom_target(orva_man_pages ALL DEPENDS ${ORVA_MAN_OUTPUTS})
install(FILES ${ORVA_MAN_OUTPUTS} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME orva)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ORVA developers <orva@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch file transfer over a serial line")
set(CPACK_PACKAGE_DESCRIPTION
    "orva sends and receives batches of files over a serial line, a pseudo-terminal, an RFC 2217 \
server or a raw TCP socket. orva-nullmodem is a virtual null-modem cable for trying it out.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binaries really link (libc; the C++ runtime is linked in), from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)

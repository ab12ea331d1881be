# Install layout (cmake --install) and the Debian package (cpack -G DEB).
#
#   bin/murl, bin/murl-server
#   share/man/man1/murl.1.gz, murl-server.1.gz
#   share/man/man5/murl-server.conf.5.gz
#   share/doc/murl/examples/murl-server.conf
#   share/bash-completion/completions/murl, murl-server
#   share/zsh/vendor-completions/_murl, _murl-server
#   share/doc/murl/*.md
include(GNUInstallDirs)

foreach(program murl murl-server)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# Manual pages are installed compressed, as man-db and Debian policy expect;
# -n keeps the name and time stamp out so that rebuilds are byte-identical.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(murl_man_pages)
foreach(page murl.1 murl-server.1 murl-server.conf.5)
  set(src ${PROJECT_SOURCE_DIR}/man/${page})
  if(NOT EXISTS ${src})
    continue()
  endif()
  set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${GZIP_PROGRAM} -9n -c ${src} > ${out}
    DEPENDS ${src}
    COMMENT "Compressing manual page ${page}"
    VERBATIM)
  list(APPEND murl_man_pages ${out})
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(murl-man ALL DEPENDS ${murl_man_pages})

install(FILES ${PROJECT_SOURCE_DIR}/completions/murl.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME murl)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_murl
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completions/murl-server.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME murl-server)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_murl-server
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

file(GLOB murl_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  list(APPEND murl_docs ${PROJECT_SOURCE_DIR}/README.md)
endif()
install(FILES ${murl_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The server's configuration, every keyword commented out: a starting point
# for /etc/murl-server/murl-server.conf, which the package does not own.
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.conf
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package. Its dependencies are computed from the programs'
# shared libraries by dpkg-shlibdeps, so they name runtime libraries only
# (libssl3, libtss2-*, ...), never -dev packages.
set(CPACK_PACKAGE_NAME murl)
set(CPACK_PACKAGE_VENDOR "The murl developers")
set(CPACK_PACKAGE_CONTACT "The murl developers <murl@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "stateless client for an encrypted remote shell")
set(CPACK_PACKAGE_DESCRIPTION
    "murl opens an interactive shell on a remote server through an encrypted channel\n\
of its own over TCP. Every credential is derived on each run from one master\n\
secret, so the client keeps no keys: only a bootstrap file that holds the\n\
derived master mnemonic, or records that it was split into Shamir share files\n\
or sealed to the machine's TPM 2.0.\n\
\n\
This package also contains murl-server, the reference knock and shell server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # murl_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_GENERATOR DEB)
include(CPack)

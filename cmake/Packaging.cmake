# Install layout (cmake --install) and the Debian packages (cpack -G DEB),
# one per install component. Every destination is relative to the install
# prefix P, so that "cmake --install build --prefix P" writes nothing outside
# P; the package build (the "deb" preset: "cmake --workflow --preset deb")
# sets the system paths instead: CMAKE_INSTALL_SYSCONFDIR=/etc and
# MURL_SYSTEMD_UNIT_DIR=/lib/systemd/system, with the prefix /usr.
#
#   murl (component "client")
#     bin/murl
#     share/man/man1/murl.1.gz
#     share/bash-completion/completions/murl, share/zsh/vendor-completions/_murl
#     share/doc/murl/*.md
#   murl-server (component "server")
#     sbin/murl-server
#     share/man/man1/murl-server.1.gz, share/man/man5/murl-server.conf.5.gz
#     share/bash-completion/completions/murl-server,
#     share/zsh/vendor-completions/_murl-server
#     share/doc/murl-server/examples/murl-server.conf
#     MURL_SYSTEMD_UNIT_DIR/murl-server.service    (lib/systemd/system)
#     lib/sysusers.d/murl-server.conf              (the account _murl)
#     SYSCONFDIR/pam.d/murl-server                 (etc; conffile)
#     SYSCONFDIR/murl-server/murl-server.conf      (etc; conffile)
#     SYSCONFDIR/murl-server/enrolled/             (etc; mode 0700)
include(GNUInstallDirs)
set(MURL_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Where the systemd unit is installed (relative: under the install prefix)")
set(MURL_SYSUSERS_DIR "lib/sysusers.d"
    CACHE STRING "Where the sysusers.d file is installed (relative: under the install prefix)")
set(murl_etc ${CMAKE_INSTALL_SYSCONFDIR})

if(TARGET murl)
  install(TARGETS murl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
endif()
if(TARGET murl-server)
  # A system daemon that only root starts.
  install(TARGETS murl-server RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
endif()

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
  if(page MATCHES "^murl-server")
    set(component server)
  else()
    set(component client)
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endforeach()
add_custom_target(murl-man ALL DEPENDS ${murl_man_pages})

foreach(program_component murl:client murl-server:server)
  string(REPLACE ":" ";" pc ${program_component})
  list(GET pc 0 program)
  list(GET pc 1 component)
  install(FILES ${PROJECT_SOURCE_DIR}/completions/${program}.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME ${program} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/completions/_${program}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions COMPONENT ${component})
endforeach()

file(GLOB murl_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
if(EXISTS ${PROJECT_SOURCE_DIR}/README.md)
  list(APPEND murl_docs ${PROJECT_SOURCE_DIR}/README.md)
endif()
install(FILES ${murl_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT client)

# The server's system integration. The configuration, every keyword
# commented out, is the package's conffile; a pristine copy stays beside the
# documentation for comparison once it has been edited.
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.conf
        DESTINATION ${murl_etc}/murl-server COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/murl-server/examples COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.service
        DESTINATION ${MURL_SYSTEMD_UNIT_DIR} COMPONENT server)
# The privilege separation account, created by postinst with
# systemd-sysusers from this file (or with adduser where it is missing).
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.sysusers
        DESTINATION ${MURL_SYSUSERS_DIR} RENAME murl-server.conf COMPONENT server)
install(FILES ${PROJECT_SOURCE_DIR}/data/murl-server.pam
        DESTINATION ${murl_etc}/pam.d RENAME murl-server COMPONENT server)
# The enrolment files are secrets of root's: their directory is root's alone.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/enrolled)
install(DIRECTORY ${PROJECT_BINARY_DIR}/packaging/enrolled
        DESTINATION ${murl_etc}/murl-server
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        COMPONENT server)

# The Debian packages. Their dependencies are computed from the programs'
# shared libraries by dpkg-shlibdeps, so they name runtime libraries only
# (libssl3, libtss2-*, ...), never -dev packages; the server's package adds
# what its PAM service file includes and loads.
set(CPACK_PACKAGE_NAME murl)
set(CPACK_PACKAGE_VENDOR "The murl developers")
set(CPACK_PACKAGE_CONTACT "The murl developers <murl@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # <package>_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CPACK_PACKAGE_CONTACT})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME murl)
set(CPACK_DEBIAN_CLIENT_DESCRIPTION
    "stateless client for an encrypted remote shell\n\
murl opens an interactive shell on a remote server through an encrypted channel\n\
of its own over TCP. Every credential is derived on each run from one master\n\
secret, so the client keeps no keys: only a bootstrap file that holds the\n\
derived master mnemonic, or records that it was split into Shamir share files\n\
or sealed to the machine's TPM 2.0.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME murl-server)
# postinst creates the privilege separation account with systemd-sysusers
# or, where that is missing, with adduser.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libpam-runtime, libpam-modules, adduser | systemd-sysusers")
# Up to 0.1.0 one package "murl" held the server's files too.
set(CPACK_DEBIAN_SERVER_PACKAGE_BREAKS "murl (<< 0.2.0)")
set(CPACK_DEBIAN_SERVER_PACKAGE_REPLACES "murl (<< 0.2.0)")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
    "knock and shell server for murl clients\n\
murl-server answers murl clients: a knock server that opens the shell port\n\
for an address and user, and a shell server that runs each user's shell in a\n\
pseudo-terminal behind murl's encrypted channel. Served from the users'\n\
enrolment files, it holds no master secret.\n\
\n\
The package installs a systemd unit, enabled but started only once\n\
/etc/murl-server/murl-server.conf and the login password are in place.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/murl-server/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/murl-server/postinst
    ${PROJECT_SOURCE_DIR}/packaging/deb/murl-server/postrm)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The packages' conffiles and scripts name /etc and /lib/systemd/system: a
# build configured for an install under a prefix is refused by cpack rather
# than packaged with /usr/etc.
set(murl_cpack_checks ${PROJECT_BINARY_DIR}/murl-cpack-checks.cmake)
file(
  WRITE ${murl_cpack_checks}
  "if(NOT \"${CMAKE_INSTALL_SYSCONFDIR}\" STREQUAL \"/etc\" OR
      NOT \"${MURL_SYSTEMD_UNIT_DIR}\" STREQUAL \"/lib/systemd/system\")
  message(FATAL_ERROR \"the Debian packages need the system paths: build them with \"
                      \"'cmake --workflow --preset deb' (this build installs to \"
                      \"${CMAKE_INSTALL_SYSCONFDIR} and ${MURL_SYSTEMD_UNIT_DIR})\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${murl_cpack_checks})
include(CPack)

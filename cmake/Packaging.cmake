# What an installation holds besides the programs and the library, and the Debian package built
# from it by CPack:
#
#   cmake --build --preset release --target package    # build/release/mavlen-agent_<v>_<arch>.deb
#
# The package installs under /usr (programs, libmavlen.so.<soversion> with its header and
# pkg-config file, the systemd units) plus /etc/mavlen/agent.yml, a conffile. Its maintainer
# scripts (packaging/debian) create the system user mavlen that owns /var/lib/mavlen and enable
# the units. Dependencies come from the shared libraries the binaries use (dpkg-shlibdeps).

set(MAVLEN_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

# The configuration lives in /etc when the prefix is /usr (the package), otherwise under the
# prefix (a staging or /usr/local installation, which must not touch the host's /etc). Decided at
# install time, because CPack installs with its own prefix.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(_mavlen_etc \"/etc\")
  else()
    set(_mavlen_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  endif()
  file(INSTALL DESTINATION \"\${_mavlen_etc}/mavlen\" TYPE FILE
       FILES \"${MAVLEN_PACKAGING_DIR}/agent.yml\")
")

install(FILES ${MAVLEN_PACKAGING_DIR}/mavlen-agent.service ${MAVLEN_PACKAGING_DIR}/mavlen-agent.socket
        DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# pkg-config file of libmavlen, written at install time for the prefix actually installed to.
install(CODE "
  set(MAVLEN_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(MAVLEN_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(MAVLEN_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(MAVLEN_PC_VERSION \"${PROJECT_VERSION}\")
  file(READ \"${MAVLEN_PACKAGING_DIR}/mavlen.pc.in\" _mavlen_pc)
  string(CONFIGURE \"\${_mavlen_pc}\" _mavlen_pc @ONLY)
  file(WRITE \"${PROJECT_BINARY_DIR}/pkgconfig/mavlen.pc\" \"\${_mavlen_pc}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"${PROJECT_BINARY_DIR}/pkgconfig/mavlen.pc\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mavlen-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "mavlen-agent developers")
set(CPACK_PACKAGE_CONTACT "mavlen-agent developers <maintainers@mavlen.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "redirect and rewrite rules for web servers, for many projects at once")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "mavlen-agent fetches each web project's redirect and rewrite rules from a management API, "
    "compiles them, and answers web-server modules over a small socket protocol or acts as a "
    "reverse proxy. It ships libmavlen, the rule engine behind a C interface, with its header "
    "and pkg-config file for module authors.")
# Installs with DESTDIR and the real prefix, so that /etc and the pkg-config prefix come out
# right.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Where the package lands, for the tests: the name DEB-DEFAULT gives.
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE MAVLEN_DEB_ARCH
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
set(MAVLEN_DEB_FILE
    ${PROJECT_BINARY_DIR}/${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${MAVLEN_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for libmavlen and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# groupadd/useradd (passwd) and awk are essential or required in Debian; systemctl is used when
# present.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${MAVLEN_PACKAGING_DIR}/debian/conffiles
    ${MAVLEN_PACKAGING_DIR}/debian/triggers
    ${MAVLEN_PACKAGING_DIR}/debian/postinst
    ${MAVLEN_PACKAGING_DIR}/debian/prerm
    ${MAVLEN_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE gzip)
include(CPack)

# Install rules and the Debian package.
#
#   cmake --install build --prefix DIR   DIR/bin/orvanta, DIR/share/orvanta/web/,
#                                        DIR/lib/systemd/system/orvanta{,@}.service,
#                                        DIR/share/doc/orvanta/ (README.md, CHANGELOG.md,
#                                        SECURITY.md, copyright, docs/, examples/)
#   cd build && cpack                    orvanta_<version>_amd64.deb (prefix /usr)
#
# `install` and `package` do not build everything first: the package needs
# only the server, so build it with `cmake --build build --target orvanta`.

include(GNUInstallDirs)

set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS orvanta RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The test pages and whatever the web build put beside them, as the folder
# stands when the install runs.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/
        DESTINATION ${CMAKE_INSTALL_DATADIR}/orvanta/web)

# The unit files name /usr/bin/orvanta and /usr/share/orvanta/web; an install
# under another prefix gets them rewritten to its own paths. The prefix is
# read when the install runs, since `cmake --install --prefix` and CPack set
# it then.
install(CODE "
  set(units \"${CMAKE_SOURCE_DIR}/deploy/orvanta.service\"
            \"${CMAKE_SOURCE_DIR}/deploy/orvanta@.service\")
  set(out \"${CMAKE_BINARY_DIR}/units\")
  file(MAKE_DIRECTORY \"\${out}\")
  set(rewritten)
  foreach(unit IN LISTS units)
    file(READ \"\${unit}\" text)
    string(REPLACE \"/usr/bin/orvanta\"
           \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/orvanta\"
           text \"\${text}\")
    string(REPLACE \"/usr/share/orvanta/\"
           \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/orvanta/\"
           text \"\${text}\")
    string(REPLACE \"/usr/share/doc/orvanta/\"
           \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/doc/orvanta/\"
           text \"\${text}\")
    get_filename_component(name \"\${unit}\" NAME)
    file(WRITE \"\${out}/\${name}\" \"\${text}\")
    list(APPEND rewritten \"\${out}/\${name}\")
  endforeach()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
       TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \${rewritten})
")

# Examples for the load balancers, the README and the copyright file (the
# Apache-2.0 notice, and the licence of the bundled noble libraries).
install(FILES ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta)
# The pages the README links, and its example clients, where its links
# find them. A source tree without them (the container build copies only
# what the server needs) makes the package without them.
foreach(page CHANGELOG.md SECURITY.md)
  if(EXISTS ${CMAKE_SOURCE_DIR}/${page})
    install(FILES ${CMAKE_SOURCE_DIR}/${page}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta)
  endif()
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/docs)
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta/docs)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/examples)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/examples/verify.sh
                   ${CMAKE_SOURCE_DIR}/examples/verify.py
                   ${CMAKE_SOURCE_DIR}/examples/verify.mjs
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta/examples)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/deploy/nginx/orvanta.conf
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta/examples/nginx)
install(FILES ${CMAKE_SOURCE_DIR}/deploy/haproxy/orvanta.cfg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvanta/examples/haproxy)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Orvanta team <orvanta@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Stateless HTTP service that verifies ECDSA and ML-DSA-65 signatures")
set(CPACK_PACKAGE_DESCRIPTION
    "Answers POST /api/verify for ECDSA over secp256k1 (SHA-256 of the\n\
payload) and ML-DSA-65, GET /api/health, and serves its test pages.\n\
Runs under systemd as orvanta.service or one orvanta@PORT.service per port.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends comes from the libraries the binary links, as dpkg-shlibdeps
# finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/deploy/debian/postinst
    ${CMAKE_SOURCE_DIR}/deploy/debian/prerm
    ${CMAKE_SOURCE_DIR}/deploy/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The Debian package, made by CPack's DEB generator from this build's install rules:
#   /usr/bin/veltrun-zezire
#   /usr/share/veltrun-zezire/defaults/{config.json,app-manifest.json}
#   /var/lib/veltrun-zezire/defaults -> /usr/share/veltrun-zezire/defaults
#   /lib/systemd/system/veltrun-zezire.service
#   /usr/share/doc/veltrun-zezire/{copyright,changelog.gz,README.md}
#   /usr/share/doc/veltrun-zezire/docs/{operating.md,architecture.md,fleet-outage.png}
#   /usr/share/man/man8/veltrun-zezire.8.gz (its version from project(VERSION))
# The maintainer scripts in packaging/debian/ create the system user and data/ (0700)
# and remove both on purge. scripts/package builds it; `cpack -G DEB` in a build dir too.
set(VZ_PACKAGE_NAME veltrun-zezire)
set(VZ_PACKAGE_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(VZ_PACKAGE_DOC "share/doc/${VZ_PACKAGE_NAME}")
set(VZ_PACKAGE_STAGE "${PROJECT_BINARY_DIR}/package-stage")
# Where the package puts the documents, as the man page names them.
set(VZ_DOC_DIR "/usr/share/doc/${VZ_PACKAGE_NAME}")

install(FILES "${VZ_PACKAGE_DIR}/defaults/config.json" "${VZ_PACKAGE_DIR}/defaults/app-manifest.json"
        DESTINATION "share/${VZ_PACKAGE_NAME}/defaults" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${VZ_PACKAGE_DIR}/${VZ_PACKAGE_NAME}.service" DESTINATION /lib/systemd/system
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The work dir's defaults/ is the shipped, read-only copy.
file(MAKE_DIRECTORY "${VZ_PACKAGE_STAGE}")
file(CREATE_LINK "/usr/share/${VZ_PACKAGE_NAME}/defaults" "${VZ_PACKAGE_STAGE}/defaults" SYMBOLIC)
install(FILES "${VZ_PACKAGE_STAGE}/defaults" DESTINATION "/var/lib/${VZ_PACKAGE_NAME}")

find_program(VZ_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${VZ_PACKAGE_STAGE}/changelog.gz"
                   COMMAND "${VZ_GZIP}" -9nc "${VZ_PACKAGE_DIR}/debian/changelog" > "${VZ_PACKAGE_STAGE}/changelog.gz"
                   DEPENDS "${VZ_PACKAGE_DIR}/debian/changelog" VERBATIM)
# The man page takes the version and the documents' folder from here: the project's
# VERSION is the one place the version is written.
configure_file("${VZ_PACKAGE_DIR}/${VZ_PACKAGE_NAME}.8.in" "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8" @ONLY)
add_custom_command(OUTPUT "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8.gz"
                   COMMAND "${VZ_GZIP}" -9nc "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8" > "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8.gz"
                   DEPENDS "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8" VERBATIM)
add_custom_target(vz_package_docs ALL DEPENDS "${VZ_PACKAGE_STAGE}/changelog.gz" "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8.gz")
install(FILES "${VZ_PACKAGE_STAGE}/${VZ_PACKAGE_NAME}.8.gz" DESTINATION share/man/man8
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${VZ_PACKAGE_DIR}/debian/copyright" "${VZ_PACKAGE_STAGE}/changelog.gz" DESTINATION "${VZ_PACKAGE_DOC}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The documents by reader, laid out as in the source tree so that their links hold.
install(FILES "${PROJECT_SOURCE_DIR}/README.md" DESTINATION "${VZ_PACKAGE_DOC}"
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES "${PROJECT_SOURCE_DIR}/docs/operating.md" "${PROJECT_SOURCE_DIR}/docs/architecture.md"
              "${PROJECT_SOURCE_DIR}/docs/fleet-outage.png"
        DESTINATION "${VZ_PACKAGE_DOC}/docs" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VZ_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Norvane <support@norvane.no>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "electricity data exchange edge service for home-automation hubs")
set(CPACK_PACKAGE_DESCRIPTION
    "veltrun-zezire runs on a home-automation hub beside the hub's MQTT broker.
It collects the reports of electricity meters and of on/off and level
switches into batches and posts each batch, gzip-compressed, to a grid
company's cloud endpoint. It answers the hub's app-management commands,
announces itself for discovery and uploads the home's site structure.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies come from the binary's shared libraries; adduser is what the
# maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${VZ_PACKAGE_DIR}/debian/postinst;${VZ_PACKAGE_DIR}/debian/prerm;${VZ_PACKAGE_DIR}/debian/postrm")
if(VZ_PACKAGE_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${VZ_PACKAGE_ARCH}")
endif()
include(CPack)

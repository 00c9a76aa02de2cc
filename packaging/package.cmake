# Installation and the Debian package (cpack -G DEB from a build folder, or scripts/package).
# Paths below CPACK_PACKAGING_INSTALL_PREFIX (/usr) are relative; /etc is absolute.
include(GNUInstallDirs)

set(GB_PACKAGE_MAINTAINER "gb28181-driver maintainers <gb28181-driver@iot-platform.example>"
  CACHE STRING "The Maintainer field of the Debian package (name <address>)")

install(TARGETS gb28181-driver RUNTIME DESTINATION bin)
if(TARGET gb28181-ptz)
  install(TARGETS gb28181-ptz RUNTIME DESTINATION bin)
endif()
# A stripped install (cpack) also drops the compiler's .comment section, as Debian's strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program gb28181-driver gb28181-ptz)
      set(file \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/\${program}\")
      if(EXISTS \"\${file}\")
        execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${file}\"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()
    endforeach()
  endif()")
install(FILES ${CMAKE_SOURCE_DIR}/packaging/config.yaml DESTINATION /etc/gb28181-driver/etc)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/secrets.env DESTINATION /etc/gb28181-driver
  PERMISSIONS OWNER_READ OWNER_WRITE)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/packaging/start-driver DESTINATION lib/gb28181-driver)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/gb28181-driver.service
  ${CMAKE_SOURCE_DIR}/packaging/gb28181-driver@.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/docs/operator-guide.md
  ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION share/doc/gb28181-driver)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
  RENAME gb28181-driver)

# Files Debian keeps compressed (gzip -9n: no name or time stamp, so the same bytes every build).
set(GB_PACKAGE_GZ ${CMAKE_BINARY_DIR}/packaging)
function(gb_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()
gb_gzip(${CMAKE_SOURCE_DIR}/packaging/changelog ${GB_PACKAGE_GZ}/changelog.gz)
set(GB_PACKAGE_FILES ${GB_PACKAGE_GZ}/changelog.gz)

# Manual pages: scdoc turns packaging/man/*.scd into roff, dated by the changelog's last entry
# (SOURCE_DATE_EPOCH) so that a rebuild gives the same page.
find_program(GB_SCDOC scdoc)
execute_process(COMMAND dpkg-parsechangelog -l ${CMAKE_SOURCE_DIR}/packaging/changelog
  -S Timestamp OUTPUT_VARIABLE GB_CHANGELOG_TIME OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE changelog_status)
if(NOT changelog_status EQUAL 0)
  message(FATAL_ERROR "dpkg-parsechangelog cannot read packaging/changelog")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(GLOB GB_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/*.scd)
if(GB_SCDOC)
  foreach(source ${GB_MAN_SOURCES})
    get_filename_component(page ${source} NAME_WLE)
    add_custom_command(OUTPUT ${GB_PACKAGE_GZ}/${page}
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${GB_CHANGELOG_TIME}
              ${GB_SCDOC} < ${source} > ${GB_PACKAGE_GZ}/${page}
      DEPENDS ${source} VERBATIM)
    gb_gzip(${GB_PACKAGE_GZ}/${page} ${GB_PACKAGE_GZ}/${page}.gz)
    list(APPEND GB_PACKAGE_FILES ${GB_PACKAGE_GZ}/${page} ${GB_PACKAGE_GZ}/${page}.gz)
    install(FILES ${GB_PACKAGE_GZ}/${page}.gz DESTINATION share/man/man1)
  endforeach()
else()
  message(WARNING "scdoc not found (scripts/deps installs it): no manual pages in the package")
endif()
file(MAKE_DIRECTORY ${GB_PACKAGE_GZ})
add_custom_target(package-files ALL DEPENDS ${GB_PACKAGE_FILES})
install(FILES ${GB_PACKAGE_GZ}/changelog.gz DESTINATION share/doc/gb28181-driver)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME gb28181-driver)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "${GB_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GB/T 28181 camera driver for the IoT platform")
file(READ ${CMAKE_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/conffiles)
# Control files as Debian wants them (0644), whatever the checkout's umask left on conffiles.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

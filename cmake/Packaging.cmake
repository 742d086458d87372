# SPDX-License-Identifier: GPL-3.0-or-later
# Installed files besides the binary, and the Debian package (cpack -G DEB).
include(GNUInstallDirs)

# The man page and the example configuration carry the build's default paths.
set(TROVADEX_GENERATED ${CMAKE_CURRENT_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/trovadex.8 ${TROVADEX_GENERATED}/trovadex.8 @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/examples/trovadex.conf
               ${TROVADEX_GENERATED}/examples/trovadex.conf @ONLY)

# The changelog's newest entry must be the project's version, and the package's is
# TROVADEX_VERSION: dpkg and lintian read the newest entry as the package's. A build as another
# version gets an entry of its own on top, dated when it is configured (SOURCE_DATE_EPOCH when
# set, for a build that must come out the same).
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in TROVADEX_CHANGELOG)
string(REGEX MATCH "^[^\n]*" TROVADEX_CHANGELOG_TOP "${TROVADEX_CHANGELOG}")
if(NOT TROVADEX_CHANGELOG_TOP MATCHES "^trovadex \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog.in begins with '${TROVADEX_CHANGELOG_TOP}', "
                      "not with an entry for version ${PROJECT_VERSION}")
endif()
if(NOT TROVADEX_VERSION STREQUAL PROJECT_VERSION)
  string(TIMESTAMP built "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(PREPEND TROVADEX_CHANGELOG
         "trovadex (${TROVADEX_VERSION}) unstable; urgency=medium\n\n"
         "  * Built as version ${TROVADEX_VERSION} from the sources of ${PROJECT_VERSION}.\n\n"
         " -- @TROVADEX_MAINTAINER@  ${built}\n\n")
endif()
file(WRITE ${TROVADEX_GENERATED}/changelog.in "${TROVADEX_CHANGELOG}")
configure_file(${TROVADEX_GENERATED}/changelog.in ${TROVADEX_GENERATED}/changelog @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in)

# Debian wants man pages and changelogs compressed; gzip -n leaves out the time stamp, so that
# the same source always gives the same package.
find_program(TROVADEX_GZIP gzip REQUIRED)
set(TROVADEX_MANPAGE ${TROVADEX_GENERATED}/trovadex.8.gz)
set(TROVADEX_CHANGELOG ${TROVADEX_GENERATED}/changelog.gz)
foreach(gz ${TROVADEX_MANPAGE} ${TROVADEX_CHANGELOG})
  string(REGEX REPLACE "\\.gz$" "" plain ${gz})
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "\"$0\" -9 -n -c \"$1\" > \"$2\"" ${TROVADEX_GZIP} ${plain} ${gz}
    DEPENDS ${plain}
    VERBATIM)
endforeach()
add_custom_target(trovadex_docs ALL DEPENDS ${TROVADEX_MANPAGE} ${TROVADEX_CHANGELOG})

set(TROVADEX_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/trovadex)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright.in ${TROVADEX_GENERATED}/copyright
               @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/logrotate.in
               ${TROVADEX_GENERATED}/logrotate/trovadex @ONLY)

install(FILES ${TROVADEX_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${TROVADEX_GENERATED}/examples/trovadex.conf DESTINATION ${TROVADEX_DOCDIR}/examples)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/README.md ${TROVADEX_GENERATED}/copyright
              ${TROVADEX_CHANGELOG}
        DESTINATION ${TROVADEX_DOCDIR})
# The administrators' guides, under docs/ as in the source tree, where the README's links lead.
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/administration.md
              ${CMAKE_CURRENT_SOURCE_DIR}/docs/bareos.md ${CMAKE_CURRENT_SOURCE_DIR}/docs/performance.md
        DESTINATION ${TROVADEX_DOCDIR}/docs)
install(FILES ${TROVADEX_GENERATED}/logrotate/trovadex
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)

# The unit template of the watch names the installed binary. systemd reads units below the
# prefix's lib (/usr/lib/systemd/system, /usr/local/lib/systemd/system); the package does not
# enable it.
set(TROVADEX_SYSTEMD_UNIT ${TROVADEX_GENERATED}/systemd/trovadex-watch@.service)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/trovadex-watch@.service.in
               ${TROVADEX_SYSTEMD_UNIT} @ONLY)
install(FILES ${TROVADEX_SYSTEMD_UNIT} DESTINATION lib/systemd/system)

# The maintainer scripts make the package's directories; dpkg treats the logrotate file as the
# administrator's once installed.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/postinst.in ${TROVADEX_GENERATED}/deb/postinst
               @ONLY)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/postrm.in ${TROVADEX_GENERATED}/deb/postrm
               @ONLY)
file(WRITE ${TROVADEX_GENERATED}/deb/conffiles
     "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/trovadex\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${TROVADEX_GENERATED}/deb/postinst ${TROVADEX_GENERATED}/deb/postrm
    ${TROVADEX_GENERATED}/deb/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The binary carries its default paths; a package of a build for another prefix would send
# every run that relies on them to /usr/local. cpack reads this file when it starts.
set(CPACK_PROJECT_CONFIG_FILE ${TROVADEX_GENERATED}/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
  "if(CPACK_GENERATOR STREQUAL \"DEB\" AND NOT \"${CMAKE_INSTALL_PREFIX}\" STREQUAL \"/usr\")\n"
  "  message(FATAL_ERROR \"this build has the install prefix ${CMAKE_INSTALL_PREFIX}: a Debian \"\n"
  "          \"package needs a build configured with -DCMAKE_INSTALL_PREFIX=/usr\")\n"
  "endif()\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME trovadex)
set(CPACK_PACKAGE_VERSION ${TROVADEX_VERSION})
set(CPACK_PACKAGE_CONTACT "${TROVADEX_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virtual disk autochanger for Bacula")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "trovadex is run by Bacula's storage daemon as its Changer Command. It makes
directories of file volumes on removable disks (magazines) look like the slots
of a tape library, keeps its virtual drives as symbolic links, and tells Bacula
about swapped disks and new volumes through bconsole.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The dependencies are the packages of the shared libraries the binary links, as dpkg-shlibdeps
# finds them, so a new library brings its package along without an edit here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# dpkg-shlibdeps cannot see the libraries that the UUID lookup loads with dlopen. Their
# dependencies are found the same way by hand: the package that owns the file the soname leads
# to (through the -dev package's link in pkg-config's libdir, which the headers came with),
# with the minimum version of its shlibs file. Sets out to "" when dpkg knows no owner.
function(trovadex_dlopen_depends soname module out)
  set(${out} "" PARENT_SCOPE)
  pkg_get_variable(libdir ${module} libdir)
  string(REGEX REPLACE "\\.so\\..*$" ".so" devlink ${soname})
  get_filename_component(file ${libdir}/${devlink} REALPATH)
  get_filename_component(name ${file} NAME)
  string(FIND "${name}." "${soname}." at)
  if(NOT EXISTS ${file} OR NOT at EQUAL 0)
    message(FATAL_ERROR "${libdir}/${devlink} does not lead to ${soname}, which the UUID "
                        "lookup loads: the ${module} headers found are for another version")
  endif()
  # On a merged /usr, dpkg may know the file by its path without /usr or with it.
  string(REGEX REPLACE "^/usr/" "/" alt ${file})
  if(alt STREQUAL file)
    set(alt /usr${file})
  endif()
  set(pkg "")
  foreach(path ${file} ${alt})
    execute_process(COMMAND ${TROVADEX_DPKG_QUERY} -S ${path}
                    OUTPUT_VARIABLE owner ERROR_QUIET RESULT_VARIABLE rc)
    # "libblkid1:amd64: /usr/lib/x86_64-linux-gnu/libblkid.so.1.1.0"
    if(rc EQUAL 0 AND owner MATCHES "^([^:, ]+)(:[^:, ]+)?: ")
      set(pkg ${CMAKE_MATCH_1})
      set(pkg_arch ${CMAKE_MATCH_1}${CMAKE_MATCH_2})
      break()
    endif()
  endforeach()
  if(NOT pkg)
    message(WARNING "no Debian package owns ${file}: the package will not depend on ${soname}")
    return()
  endif()
  # An shlibs line reads "libblkid 1 libblkid1 (>= 2.31)" for libblkid.so.1.
  string(REGEX REPLACE "^(.*)\\.so\\.(.*)$" "\\1 \\2" key ${soname})
  execute_process(COMMAND ${TROVADEX_DPKG_QUERY} --control-show ${pkg_arch} shlibs
                  OUTPUT_VARIABLE shlibs ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND shlibs MATCHES "(^|\n)${key} ([^\n]+)")
    set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${out} ${pkg} PARENT_SCOPE)
  endif()
endfunction()

find_program(TROVADEX_DPKG_QUERY dpkg-query)
if(TROVADEX_DPKG_QUERY)
  set(TROVADEX_DLOPEN_DEPENDS "")
  foreach(lib "${TROVADEX_BLKID_SONAME};blkid" "${TROVADEX_MOUNT_SONAME};mount")
    trovadex_dlopen_depends(${lib} dep)
    if(dep)
      list(APPEND TROVADEX_DLOPEN_DEPENDS ${dep})
    endif()
  endforeach()
  # cpack appends what dpkg-shlibdeps finds.
  string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${TROVADEX_DLOPEN_DEPENDS}")
else()
  message(STATUS "no dpkg-query: the Debian package will not depend on the libraries that the "
                 "UUID lookup loads")
endif()
# An add-on of the storage daemon, which runs the console by default.
set(CPACK_DEBIAN_PACKAGE_ENHANCES "bacula-sd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bacula-console")
set(CPACK_STRIP_FILES ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_CURRENT_BINARY_DIR}/packages)
include(CPack)

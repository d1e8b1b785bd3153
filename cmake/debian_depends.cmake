# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's Depends, derived
# by dpkg-shlibdeps from the libraries picstamp links with. CPack's own
# derivation would also need the `file` program, which a bare machine lacks.
# PICSTAMP_PACKAGED_BINARY names the built program; a static one
# (PICSTAMP_STATIC) links with no library, so it depends on nothing.
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT PICSTAMP_STATIC)
  get_filename_component(work "${PICSTAMP_PACKAGED_BINARY}" DIRECTORY)
  set(work "${work}/shlibdeps")
  # dpkg-shlibdeps insists on a debian/control, though it reads nothing of it.
  file(MAKE_DIRECTORY "${work}/debian")
  file(TOUCH "${work}/debian/control")
  execute_process(
    COMMAND dpkg-shlibdeps -O "${PICSTAMP_PACKAGED_BINARY}"
    WORKING_DIRECTORY "${work}"
    RESULT_VARIABLE result OUTPUT_VARIABLE variables ERROR_VARIABLE errors)
  if(NOT result EQUAL 0 OR NOT variables MATCHES "shlibs:Depends=([^\n]*)")
    message(FATAL_ERROR
      "dpkg-shlibdeps (Debian: dpkg-dev) could not list picstamp's "
      "dependencies: ${result} ${errors}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()

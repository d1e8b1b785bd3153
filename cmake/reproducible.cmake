# Read by cpack (CPACK_PROJECT_CONFIG_FILE): the package's file times come
# from the changelog's last entry, not from the build's clock, so that two
# builds of one source give the same bytes. SOURCE_DATE_EPOCH, when set,
# wins. PICSTAMP_CHANGELOG names the changelog.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND dpkg-parsechangelog -l "${PICSTAMP_CHANGELOG}" -STimestamp
    RESULT_VARIABLE result OUTPUT_VARIABLE timestamp ERROR_VARIABLE errors
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT result EQUAL 0 OR NOT timestamp MATCHES "^[0-9]+$")
    message(FATAL_ERROR
      "dpkg-parsechangelog (Debian: dpkg-dev) could not read the date of "
      "${PICSTAMP_CHANGELOG}: ${errors}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${timestamp}")
endif()

# Optimised builds are hardened as Debian builds its own packages: the flags
# of `dpkg-buildflags` with hardening=+all (stack protector, _FORTIFY_SOURCE,
# format-security errors, RELRO with immediate binding, PIE), and the same
# values where dpkg-buildflags is not installed. Stack-clash and (on x86-64)
# control-flow protection, which Debian 12's dpkg-buildflags does not give
# yet, are added.
# The optimisation and debug levels stay the build type's. Debug builds stay
# unhardened: _FORTIFY_SOURCE wants optimisation, and the sanitizers check
# more than it does.
option(PICSTAMP_HARDENING "Harden optimised builds as Debian's packages are" ON)
if(NOT PICSTAMP_HARDENING OR NOT CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  return()
endif()

set(hardening_CPPFLAGS -Wdate-time -D_FORTIFY_SOURCE=2)
set(hardening_CXXFLAGS "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
    -fstack-protector-strong -Wformat -Werror=format-security)
set(hardening_later -fstack-clash-protection)
set(hardening_LDFLAGS -Wl,-z,relro -Wl,-z,now)
find_program(DPKG_BUILDFLAGS dpkg-buildflags)
if(DPKG_BUILDFLAGS)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
              ${DPKG_BUILDFLAGS} --get ${kind}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE result)
    if(result EQUAL 0)
      separate_arguments(flags UNIX_COMMAND "${flags}")
      list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
      set(hardening_${kind} ${flags})
    endif()
  endforeach()
endif()
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  list(APPEND hardening_later -fcf-protection)
endif()
foreach(flag ${hardening_later})
  if(NOT flag IN_LIST hardening_CXXFLAGS)
    list(APPEND hardening_CXXFLAGS ${flag})
  endif()
endforeach()
message(STATUS "Hardening: ${hardening_CPPFLAGS} ${hardening_CXXFLAGS} ${hardening_LDFLAGS}")

add_compile_options(${hardening_CPPFLAGS} ${hardening_CXXFLAGS})
add_link_options(${hardening_LDFLAGS})
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

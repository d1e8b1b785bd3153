# Debian's compiler for x86-64 by its full name, so that the static build
# is the same whichever machine runs it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER x86_64-linux-gnu-g++)
set(CMAKE_STRIP x86_64-linux-gnu-strip)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)

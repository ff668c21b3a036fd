# The project's mingw-w64 toolchain, with the libraries' prefix ($QL_WINDOWS_PREFIX) searched as
# well, so each library finds those built before it (an environment variable reaches CMake's
# try_compile projects too).
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/mingw-w64.cmake")
list(APPEND CMAKE_FIND_ROOT_PATH "$ENV{QL_WINDOWS_PREFIX}")
# The libraries' own checks and tests are not run: nothing of them runs under Wine here.
unset(CMAKE_CROSSCOMPILING_EMULATOR)

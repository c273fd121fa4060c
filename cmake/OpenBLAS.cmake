# Finds OpenBLAS through pkg-config and refuses anything that is not OpenBLAS with 32-bit
# integers: the kernels pass int to LAPACK, and get_blas_info reports "OpenBLAS LP64".
find_package(PkgConfig REQUIRED)
pkg_check_modules(OpenBLAS QUIET IMPORTED_TARGET openblas)
if(NOT OpenBLAS_FOUND)
  message(FATAL_ERROR
    "OpenBLAS not found: pkg-config knows no 'openblas' module. Install OpenBLAS with its "
    "development files (Debian: libopenblas-dev), or point PKG_CONFIG_PATH at "
    "the folder of its openblas.pc.")
endif()

include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LIBRARIES ${OpenBLAS_LINK_LIBRARIES})
set(CMAKE_REQUIRED_QUIET ON)
# openblas_get_config exists only in OpenBLAS, and names USE64BITINT for ILP64 builds.
check_cxx_source_runs([[
  #include <cstring>
  extern "C" char* openblas_get_config(void);
  int main() { return std::strstr(openblas_get_config(), "USE64BITINT") != nullptr; }
]] CORVALIN_OPENBLAS_LP64)
unset(CMAKE_REQUIRED_LIBRARIES)
unset(CMAKE_REQUIRED_QUIET)
if(NOT CORVALIN_OPENBLAS_LP64)
  message(FATAL_ERROR
    "The library found as pkg-config's 'openblas' (${OpenBLAS_LINK_LIBRARIES}) is not "
    "OpenBLAS with 32-bit integers; corvalin needs the LP64 OpenBLAS LAPACK.")
endif()
message(STATUS "OpenBLAS ${OpenBLAS_VERSION} with 32-bit integers: ${OpenBLAS_LINK_LIBRARIES}")

# Linked by name, as pkg-config's flags say, not by the full path the imported target holds:
# CMake puts the folder of a full path into the RUNPATH, and on Debian that folder is one
# build of OpenBLAS (openblas-pthread), which the loader would then take even where the
# system selects the other (openblas-openmp) for NumPy's libblas.so.3. By soname the
# loader takes the one the system selects.
set_target_properties(PkgConfig::OpenBLAS PROPERTIES INTERFACE_LINK_LIBRARIES "${OpenBLAS_LDFLAGS}")

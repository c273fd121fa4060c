# The distributed solve on ScaLAPACK over MPI: the library mrv_dist (morvane::dist) and,
# with the Python module, morvane.corvalin_mpi. CORVALIN_MPI: AUTO builds them when MPI and
# ScaLAPACK are found (and the module when mpi4py is too), ON requires them, OFF skips.
set(CORVALIN_MPI AUTO CACHE STRING "Build the distributed solve on MPI and ScaLAPACK (AUTO, ON, OFF)")
set_property(CACHE CORVALIN_MPI PROPERTY STRINGS AUTO ON OFF)
if(NOT CORVALIN_MPI MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "CORVALIN_MPI must be AUTO, ON or OFF, not '${CORVALIN_MPI}'")
endif()

set(corvalin_dist OFF)
# Why morvane.corvalin_mpi is not built, for its import to say (morvane/_distributed.py).
set(corvalin_mpi_missing "the build was configured with CORVALIN_MPI=OFF")

# `part` cannot be built for `reason`: configuring stops under CORVALIN_MPI=ON; otherwise it
# says so and keeps the reason for the module's import.
macro(corvalin_mpi_not_built part reason)
  if(CORVALIN_MPI STREQUAL "ON")
    message(FATAL_ERROR "CORVALIN_MPI=ON, but ${reason}")
  endif()
  message(STATUS "${part} not built: ${reason}")
  set(corvalin_mpi_missing "${reason} when morvane was built")
endmacro()
if(NOT CORVALIN_MPI STREQUAL "OFF")
  # MPI's C interface from C++: the long-removed C++ bindings are not wanted.
  set(MPI_CXX_SKIP_MPICXX ON)
  find_package(MPI COMPONENTS CXX QUIET)
  # Debian names the library after its MPI (libscalapack-openmpi); others call it scalapack.
  find_library(CORVALIN_SCALAPACK_LIBRARY NAMES scalapack-openmpi scalapack
    DOC "ScaLAPACK (with BLACS) built for the MPI in use")
  set(corvalin_dist_missing)
  if(NOT MPI_CXX_FOUND)
    list(APPEND corvalin_dist_missing "MPI (a C++ compiler wrapper such as mpicxx, Debian: libopenmpi-dev)")
  endif()
  if(NOT CORVALIN_SCALAPACK_LIBRARY)
    list(APPEND corvalin_dist_missing "ScaLAPACK (libscalapack-openmpi or libscalapack, Debian: libscalapack-openmpi-dev)")
  endif()
  if(corvalin_dist_missing)
    list(JOIN corvalin_dist_missing " and " corvalin_dist_missing_text)
    corvalin_mpi_not_built("Distributed solve" "${corvalin_dist_missing_text} not found")
  else()
    set(corvalin_dist ON)
    message(STATUS "Distributed solve: MPI ${MPI_CXX_VERSION}, ${CORVALIN_SCALAPACK_LIBRARY}")
  endif()
endif()

if(corvalin_dist)
  add_library(mrv_dist STATIC
    src/distributed/agreement.cpp
    src/distributed/cholesky.cpp
    src/distributed/grid.cpp
    src/distributed/layout.cpp
    src/distributed/mirror.cpp
  )
  target_include_directories(mrv_dist
    PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src/distributed ${CMAKE_CURRENT_SOURCE_DIR}/src/math
  )
  # The public header includes <mpi.h>: MPI is a public dependency. The kernels' private
  # helpers (the INFO check, the tiled copies, the one-process solve) are written once, in
  # mrv_math.
  target_link_libraries(mrv_dist PUBLIC MPI::MPI_CXX PRIVATE morvane::math OpenMP::OpenMP_CXX
    ${CORVALIN_SCALAPACK_LIBRARY})
  corvalin_target_defaults(mrv_dist LIBRARY)
  set_target_properties(mrv_dist PROPERTIES OUTPUT_NAME morvane_dist EXPORT_NAME dist)
  # Spelt as installed consumers spell it (the package exports it as morvane::dist).
  add_library(morvane::dist ALIAS mrv_dist)
endif()

# The Python module: mpi4py's C interface gives the communicator of an mpi4py.MPI.Comm.
if(corvalin_dist AND CORVALIN_PYTHON)
  execute_process(COMMAND ${Python_EXECUTABLE} -c "import mpi4py; print(mpi4py.get_include())"
    OUTPUT_VARIABLE corvalin_mpi4py_include OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE corvalin_mpi4py_status ERROR_QUIET)
  if(NOT corvalin_mpi4py_status EQUAL 0)
    corvalin_mpi_not_built("Python module corvalin_mpi"
      "${Python_EXECUTABLE} cannot import mpi4py (Debian: python3-mpi4py)")
  else()
    pybind11_add_module(corvalin_mpi MODULE
      src/bindings/bindings.cpp
      src/bindings/mpi/communicator.cpp
      src/bindings/mpi/grid_cache.cpp
      src/bindings/mpi/layout.cpp
      src/bindings/mpi/module.cpp
      src/bindings/mpi/solve.cpp
    )
    # The shared bindings use the kernels' private scratch.hpp (huge-page advice for
    # results) and copy_tuning.hpp (the module lock's poll), as the corvalin module does;
    # the grid cache the distributed library's MPI error check (mpi_error.hpp).
    target_include_directories(corvalin_mpi PRIVATE src/bindings src/math src/distributed)
    # mpi4py's generated header is not warning-clean: a system header.
    target_include_directories(corvalin_mpi SYSTEM PRIVATE ${corvalin_mpi4py_include})
    target_link_libraries(corvalin_mpi PRIVATE morvane::dist morvane::math)
    set(corvalin_mpi_exports ${CMAKE_CURRENT_SOURCE_DIR}/cmake/corvalin_mpi.map)
    target_link_options(corvalin_mpi PRIVATE -Wl,--version-script=${corvalin_mpi_exports})
    corvalin_target_defaults(corvalin_mpi)
    set_target_properties(corvalin_mpi PROPERTIES
      LINK_DEPENDS ${corvalin_mpi_exports}
      LIBRARY_OUTPUT_DIRECTORY ${corvalin_package_dir}
    )
    configure_file(python/morvane/corvalin_mpi.pyi ${corvalin_package_dir}/corvalin_mpi.pyi COPYONLY)
    set(corvalin_mpi_missing "")
  endif()
endif()
if(CORVALIN_PYTHON)
  file(CONFIGURE OUTPUT ${corvalin_package_dir}/_distributed.py
    CONTENT "# Written by CMake: why morvane.corvalin_mpi was not built, or \"\" when it was.\nMISSING = \"@corvalin_mpi_missing@\"\n"
    @ONLY)
endif()

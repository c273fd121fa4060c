# The kernels as a C++ package: the header <morvane/mrv_math.hpp>, the static library, the
# CMake package `morvane` (target morvane::math) and the pkg-config file morvane.pc.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(morvane_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/morvane)
set(morvane_pkgconfig_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES include/morvane/mrv_math.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvane)
install(TARGETS mrv_math EXPORT morvaneTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
)
# The distributed solve, when built: <morvane/mrv_dist.hpp>, morvane::dist, morvane-dist.pc.
if(TARGET mrv_dist)
  install(FILES include/morvane/mrv_dist.hpp DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/morvane)
  # An export of its own, so that a consumer of morvane::math alone needs no MPI.
  install(TARGETS mrv_dist EXPORT morvaneDistTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  )
  install(EXPORT morvaneDistTargets NAMESPACE morvane:: DESTINATION ${morvane_cmake_dir})
endif()
# A static library passes on what it links: the export names OpenBLAS and OpenMP as link
# dependencies of morvane::math, and the config file finds them for the consumer.
install(EXPORT morvaneTargets NAMESPACE morvane:: DESTINATION ${morvane_cmake_dir})
configure_package_config_file(cmake/morvaneConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfig.cmake
  INSTALL_DESTINATION ${morvane_cmake_dir}
)
# 0.x: a new minor version may change the kernels' interface.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/morvaneConfigVersion.cmake
  COMPATIBILITY SameMinorVersion
)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/morvaneConfigVersion.cmake
  DESTINATION ${morvane_cmake_dir}
)

# The .pc file finds its prefix from its own place, so the install can be moved.
file(RELATIVE_PATH morvane_pc_prefix /${morvane_pkgconfig_dir} /)
string(REGEX REPLACE "/$" "" morvane_pc_prefix ${morvane_pc_prefix})
configure_file(cmake/morvane.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morvane.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvane.pc DESTINATION ${morvane_pkgconfig_dir})

if(TARGET mrv_dist)
  # MPI's flags as FindMPI found them, since MPI implementations name their .pc files apart.
  list(TRANSFORM MPI_CXX_INCLUDE_DIRS PREPEND "-I" OUTPUT_VARIABLE morvane_dist_mpi_cflags)
  list(JOIN morvane_dist_mpi_cflags " " morvane_dist_mpi_cflags)
  list(JOIN MPI_CXX_LIBRARIES " " morvane_dist_mpi_libs)
  configure_file(cmake/morvane-dist.pc.in ${CMAKE_CURRENT_BINARY_DIR}/morvane-dist.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/morvane-dist.pc DESTINATION ${morvane_pkgconfig_dir})
endif()

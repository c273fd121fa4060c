# The project's one version is pyproject.toml's. scikit-build-core passes it in; a plain
# CMake build reads the same line, and reconfigures when the file changes.
if(DEFINED SKBUILD_PROJECT_VERSION)
  set(corvalin_version "${SKBUILD_PROJECT_VERSION}")
else()
  set(corvalin_pyproject "${CMAKE_CURRENT_LIST_DIR}/../pyproject.toml")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${corvalin_pyproject}")
  file(READ "${corvalin_pyproject}" corvalin_pyproject_text)
  if(NOT corvalin_pyproject_text MATCHES "\nversion = \"([0-9]+\\.[0-9]+\\.[0-9]+)\"\n")
    message(FATAL_ERROR "No version = \"X.Y.Z\" line in ${corvalin_pyproject}")
  endif()
  set(corvalin_version "${CMAKE_MATCH_1}")
endif()

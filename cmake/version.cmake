# The version that `ombrix version` prints: the project's VERSION and, when the
# sources are a git checkout, the commit they were built from. The commit is
# read at every build, not only at configure time, so that a new commit shows
# without a new configure; the header is rewritten only when its text changes,
# so an unchanged commit rebuilds nothing. Outside git the commit is left out.
set(OMBRIX_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
add_custom_target(ombrix_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${OMBRIX_GENERATED_DIR}/ombrix_version.h -P ${PROJECT_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${OMBRIX_GENERATED_DIR}/ombrix_version.h
  VERBATIM)

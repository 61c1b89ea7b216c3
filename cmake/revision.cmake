# Writes generated/tq_revision.h with the 40-character revision of the source tree.
# Outside a git checkout (a source tarball) the revision reads as forty zeros.
set(TQ_REVISION_HEADER ${CMAKE_BINARY_DIR}/generated/tq_revision.h)
add_custom_target(tq_revision
  COMMAND ${CMAKE_COMMAND} -DSRC=${CMAKE_SOURCE_DIR} -DOUT=${TQ_REVISION_HEADER}
          -P ${CMAKE_SOURCE_DIR}/cmake/write_revision.cmake
  BYPRODUCTS ${TQ_REVISION_HEADER}
  COMMENT "Source revision")

# Installs the shared library (with its SONAME links), the public header, a pkg-config file
# and a CMake package configuration, so that a host builds with
#   pkg-config --cflags --libs tembric
# or, in CMake,
#   find_package(tembric 0.1 REQUIRED)
#   target_link_libraries(host PRIVATE tembric::tembric)
# Both are relocatable: `cmake --install <build> --prefix <anywhere>` works without
# configuring again. The static libraries, tests and examples stay in the build tree.
include(CMakePackageConfigHelpers)

set(TEMBRIC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tembric)
set(TEMBRIC_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set_target_properties(tq_timeline PROPERTIES EXPORT_NAME tembric PUBLIC_HEADER ${CMAKE_SOURCE_DIR}/include/tembric.h)
install(TARGETS tq_timeline EXPORT tembricTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT tembricTargets NAMESPACE tembric:: DESTINATION ${TEMBRIC_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tembricConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/tembricConfig.cmake INSTALL_DESTINATION ${TEMBRIC_CMAKE_DIR})
# 0.x releases may change the interface at every minor version.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/tembricConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/tembricConfig.cmake ${CMAKE_BINARY_DIR}/tembricConfigVersion.cmake
        DESTINATION ${TEMBRIC_CMAKE_DIR})

# The .pc file finds its prefix from where it lies (pkg-config's pcfiledir), so it follows
# the install wherever --prefix puts it.
file(RELATIVE_PATH TEMBRIC_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${TEMBRIC_PKGCONFIG_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" TEMBRIC_PC_TO_PREFIX "${TEMBRIC_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tembric.pc.in ${CMAKE_BINARY_DIR}/tembric.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/tembric.pc DESTINATION ${TEMBRIC_PKGCONFIG_DIR})

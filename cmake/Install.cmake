# What `cmake --install` gives an application: the library, the public headers, a CMake package with
# the imported target PELXAPIs_ALL::PELXAPIs_ALL, and a pkg-config file. The lab, the samples and the
# tests are never installed.

include(CMakePackageConfigHelpers)

set(PELX_PACKAGE PELXAPIs_ALL)
set(PELX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${PELX_PACKAGE})

install(TARGETS PELXAPIs_ALL EXPORT ${PELX_PACKAGE}Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/Include/pelx DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.h")

install(EXPORT ${PELX_PACKAGE}Targets NAMESPACE ${PELX_PACKAGE}:: DESTINATION ${PELX_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/PackageConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}Config.cmake
                              INSTALL_DESTINATION ${PELX_PACKAGE_DIR})
# The interface changes only with the major version; the library reports the whole version itself.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}ConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}Config.cmake
              ${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}ConfigVersion.cmake
        DESTINATION ${PELX_PACKAGE_DIR})

# The paths are relative to the file's own place, so that `cmake --install --prefix` may put the tree
# anywhere, and it may be moved as a whole.
set(PELX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH PELX_PC_TO_PREFIX /prefix/${PELX_PC_DIR} /prefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/PackageConfig.pc.in ${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/${PELX_PACKAGE}.pc DESTINATION ${PELX_PC_DIR})

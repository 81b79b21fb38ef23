# Installed the Linux way: the header, the versioned library (SONAME libqltDAQ.so.1), a
# pkg-config file, a CMake package (find_package(qltDAQ) -> qltDAQ::qltDAQ) and the udev rule.
include(CMakePackageConfigHelpers)

set(QLTDAQ_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
    "Where the udev rule is installed (relative paths are under the install prefix)")

install(TARGETS qltDAQ EXPORT qltDAQTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/qltDAQ.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT qltDAQTargets NAMESPACE qltDAQ:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qltDAQ)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/qltDAQConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/qltDAQConfig.cmake
                              INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qltDAQ)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qltDAQConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qltDAQConfig.cmake ${CMAKE_BINARY_DIR}/qltDAQConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/qltDAQ)

# The pkg-config file finds its prefix from its own place, so an installed tree can move.
file(RELATIVE_PATH QLTDAQ_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QLTDAQ_PC_TO_PREFIX "${QLTDAQ_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qltdaq.pc.in ${CMAKE_BINARY_DIR}/qltdaq.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qltdaq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/70-qltdaq.rules DESTINATION ${QLTDAQ_UDEV_RULES_DIR})

# Install rules: the library, its public headers, the CMake package
# (find_package(quarnel_dat), target quarnel_dat::quarnel_dat), quarnel_dat.pc,
# the parity executable, and a Debian package of all of it (cpack -G DEB); in
# a Windows build a ZIP (cpack -G ZIP).
# Every path is relative to the install prefix, so `cmake --install --prefix`
# and a package may put the tree anywhere.
include(CMakePackageConfigHelpers)

set(QUARNEL_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quarnel_dat")
set(QUARNEL_LIBRARY_DIR "${PROJECT_SOURCE_DIR}/crates/quarnel-dat")

install(TARGETS quarnel_dat EXPORT quarnel_datTargets
    ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
    RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
# detail/ too: the public headers include it.
install(DIRECTORY "${QUARNEL_LIBRARY_DIR}/include/quarnel_dat"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
    FILES_MATCHING PATTERN "*.hpp")
get_target_property(QUARNEL_DAT_BINARY_DIR quarnel_dat BINARY_DIR)
install(FILES "${QUARNEL_DAT_BINARY_DIR}/include/quarnel_dat/version.hpp"
    DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/quarnel_dat")

install(EXPORT quarnel_datTargets
    NAMESPACE quarnel_dat::
    DESTINATION "${QUARNEL_CMAKE_PACKAGE_DIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/quarnel_datConfig.cmake.in"
    "${PROJECT_BINARY_DIR}/quarnel_datConfig.cmake"
    INSTALL_DESTINATION "${QUARNEL_CMAKE_PACKAGE_DIR}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/quarnel_datConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/quarnel_datConfig.cmake"
    "${PROJECT_BINARY_DIR}/quarnel_datConfigVersion.cmake"
    DESTINATION "${QUARNEL_CMAKE_PACKAGE_DIR}")

# pkg-config: the prefix is found from the .pc file's own place, so the file
# holds no path of the build machine and follows the tree wherever it goes.
set(QUARNEL_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
foreach(kind IN ITEMS LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
        set(QUARNEL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
        set(QUARNEL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
endforeach()
if(IS_ABSOLUTE "${QUARNEL_PKGCONFIG_DIR}")
    set(QUARNEL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH QUARNEL_PC_TO_PREFIX "/${QUARNEL_PKGCONFIG_DIR}" "/")
    string(REGEX REPLACE "/$" "" QUARNEL_PC_TO_PREFIX "${QUARNEL_PC_TO_PREFIX}")
    set(QUARNEL_PC_PREFIX "\${pcfiledir}/${QUARNEL_PC_TO_PREFIX}")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/quarnel_dat.pc.in"
    "${PROJECT_BINARY_DIR}/quarnel_dat.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quarnel_dat.pc" DESTINATION "${QUARNEL_PKGCONFIG_DIR}")

if(TARGET dual_did_mapper_parity AND QUARNEL_BUILD_PARITY)
    install(TARGETS dual_did_mapper_parity RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
endif()

if(PROJECT_IS_TOP_LEVEL)
    set(CPACK_PACKAGE_NAME "quarnel-dat")
    set(CPACK_PACKAGE_VENDOR "quarnel-dat")
    if(NOT DEFINED CPACK_PACKAGE_CONTACT)
        set(CPACK_PACKAGE_CONTACT "quarnel-dat maintainers")
    endif()
    set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
    set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
    if(WIN32)
        # A ZIP to unpack anywhere: bin/, lib/ and include/ at its top.
        set(CPACK_GENERATOR ZIP)
    else()
        set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION "libdevel")
    # Dependencies of the executables (and of a shared library) from the
    # system's shared-library database, when dpkg-shlibdeps is at hand.
    find_program(QUARNEL_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(QUARNEL_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    endif()
    include(CPack)
endif()

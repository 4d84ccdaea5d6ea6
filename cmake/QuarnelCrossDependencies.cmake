# What a cross-build (the windows preset) takes from the build machine
# instead of from the target's own tree, which has none of it:
#
# - GoogleTest and GoogleMock, compiled for the target from the sources Debian
#   ships (package googletest, /usr/src/googletest), under the target names
#   that find_package(GTest) gives a native build.
# - CLI11 and nlohmann-json, header-only. Their headers sit in the host's
#   /usr/include, which a cross compiler must not search as a whole (the host's
#   C library lives there too), so each gets a directory of its own holding a
#   link to its headers, and a package file in the build tree that
#   find_package() takes through <Package>_DIR.

set(QUARNEL_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
    "GoogleTest sources compiled into a cross-build")

function(quarnel_googletest_from_sources)
    if(NOT EXISTS "${QUARNEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
        message(FATAL_ERROR "No GoogleTest sources in ${QUARNEL_GOOGLETEST_SOURCE_DIR} "
                            "(Debian package googletest)")
    endif()
    set(BUILD_GMOCK ON)
    set(INSTALL_GTEST OFF)
    set(BUILD_SHARED_LIBS OFF)
    add_subdirectory("${QUARNEL_GOOGLETEST_SOURCE_DIR}" "${PROJECT_BINARY_DIR}/_deps/googletest"
                     EXCLUDE_FROM_ALL SYSTEM)
    foreach(target IN ITEMS gtest gtest_main gmock gmock_main)
        if(NOT TARGET GTest::${target})  # newer GoogleTest releases define them
            add_library(GTest::${target} ALIAS ${target})
        endif()
    endforeach()
endfunction()

# quarnel_host_header_package(<package> <target> <header> <directory>): a
# package <package> whose INTERFACE target <target> finds <directory>/... ,
# located on the host by <header>.
function(quarnel_host_header_package package target header directory)
    find_path(QUARNEL_${package}_HOST_INCLUDE "${header}" NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QUARNEL_${package}_HOST_INCLUDE)
        return()  # find_package() then reports the package missing
    endif()
    set(root "${PROJECT_BINARY_DIR}/_deps/host-headers/${package}")
    file(MAKE_DIRECTORY "${root}/include")
    file(CREATE_LINK "${QUARNEL_${package}_HOST_INCLUDE}/${directory}"
         "${root}/include/${directory}" SYMBOLIC)
    file(WRITE "${root}/${package}Config.cmake"
         "if(NOT TARGET ${target})\n"
         "    add_library(${target} INTERFACE IMPORTED)\n"
         "    set_target_properties(${target} PROPERTIES\n"
         "        INTERFACE_INCLUDE_DIRECTORIES \"${root}/include\")\n"
         "endif()\n")
    set(${package}_DIR "${root}" CACHE PATH "${package} headers for the cross-build" FORCE)
endfunction()

quarnel_host_header_package(CLI11 CLI11::CLI11 CLI/CLI.hpp CLI)
quarnel_host_header_package(nlohmann_json nlohmann_json::nlohmann_json nlohmann/json.hpp nlohmann)

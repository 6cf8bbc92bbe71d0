# What `cmake --install` puts under the prefix, the CMake and pkg-config
# packages for hosts that embed the module, and the Debian package
# (`cpack -G DEB` in the build folder). Every RUNPATH is relative to $ORIGIN,
# so the prefix may be moved or copied anywhere.
include(CMakePackageConfigHelpers)

set(OFSGIU_KERNEL_FILE ${CMAKE_SHARED_LIBRARY_PREFIX}Ockrnu${CMAKE_SHARED_LIBRARY_SUFFIX})
set(OFSGIU_MODULE_FILE Ofsgiu${CMAKE_SHARED_MODULE_SUFFIX})
# libofsgiu by its full version, and the SONAME it is linked by.
get_target_property(_ofsgiu_soversion ofsgiu SOVERSION)
set(OFSGIU_LIBRARY_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}ofsgiu${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(OFSGIU_LIBRARY_SONAME
    ${CMAKE_SHARED_LIBRARY_PREFIX}ofsgiu${CMAKE_SHARED_LIBRARY_SUFFIX}.${_ofsgiu_soversion})

# The module finds the kernel in its own folder (the build tree) or in the
# library folder above it (installed). Built with the RUNPATH it is installed
# with: a rewrite at install time would leave an empty entry, which the loader
# takes for the current directory.
file(RELATIVE_PATH _ofsgiu_module_to_lib ${CMAKE_INSTALL_FULL_LIBDIR}/ofsgiu
     ${CMAKE_INSTALL_FULL_LIBDIR})
string(REGEX REPLACE "/$" "" _ofsgiu_module_to_lib "${_ofsgiu_module_to_lib}")
set_target_properties(Ofsgiu PROPERTIES BUILD_WITH_INSTALL_RPATH ON
                                        INSTALL_RPATH "$ORIGIN:$ORIGIN/${_ofsgiu_module_to_lib}")

install(TARGETS Ockrnu LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS ofsgiu LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS Ofsgiu LIBRARY DESTINATION ${OFSGIU_MODULE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/filter.h ${PROJECT_SOURCE_DIR}/host/kernel.h
              ${PROJECT_SOURCE_DIR}/host/kernel_memory.h
              ${PROJECT_SOURCE_DIR}/hostlib/include/ofsgiu/ofsgiu.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ofsgiu)
install(FILES ${PROJECT_SOURCE_DIR}/doc/sgitool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

# find_package(Ofsgiu CONFIG): Ofsgiu::ofsgiu, Ofsgiu::Ockrnu, Ofsgiu_INCLUDE_DIR,
# Ofsgiu_MODULE.
set(_ofsgiu_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/Ofsgiu)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OfsgiuConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/OfsgiuConfig.cmake
  INSTALL_DESTINATION ${_ofsgiu_cmake_dir}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR OFSGIU_MODULE_INSTALL_DIR)
# 0.x: a new minor version may change the boundary.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/OfsgiuConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/OfsgiuConfig.cmake
              ${PROJECT_BINARY_DIR}/package/OfsgiuConfigVersion.cmake
        DESTINATION ${_ofsgiu_cmake_dir})

# pkg-config: the prefix is found from the file's own place, so that it too
# survives a move.
file(RELATIVE_PATH OFSGIU_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/ofsgiu.pc.in ${PROJECT_BINARY_DIR}/package/ofsgiu.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ofsgiu.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The Debian package: everything above, under /usr.
set(CPACK_PACKAGE_NAME ofsgiu)
set(CPACK_PACKAGE_VENDOR "Ofsgiu developers")
set(CPACK_PACKAGE_CONTACT "Ofsgiu developers <ofsgiu@example.org>"
    CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "SGI image filter module for the Ockrnu imaging kernel, and the sgitool converter")
set(CPACK_PACKAGE_DESCRIPTION
    "Ofsgiu is a loadable module that reads and writes SGI images (.sgi, .rgb, .rgba, .bw)\n\
through the Ockrnu host kernel, which is included. sgitool inspects SGI files and converts\n\
them to and from PNG and netpbm.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# The versions that the binaries built on Debian 12 ask for (objdump -T).
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libpng16-16 (>= 1.6.2)")
include(CPack)

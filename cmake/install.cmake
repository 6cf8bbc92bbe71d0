# What `cmake --install` puts under the prefix, the CMake and pkg-config
# packages for hosts that embed the module, and the Debian package
# (`cpack -G DEB` in the build folder). Every RUNPATH is relative to $ORIGIN,
# so the prefix may be moved or copied anywhere.
include(CMakePackageConfigHelpers)

# The kernel is a shared library that hosts link: versioned as libofsgiu is
# (0.x: the minor version in the SONAME), by its full version and its SONAME.
set_target_properties(Ockrnu PROPERTIES VERSION ${PROJECT_VERSION}
                                        SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(OFSGIU_KERNEL_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}Ockrnu${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION})
set(OFSGIU_KERNEL_SONAME ${CMAKE_SHARED_LIBRARY_PREFIX}Ockrnu${CMAKE_SHARED_LIBRARY_SUFFIX}.${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
set(OFSGIU_MODULE_FILE Ofsgiu${CMAKE_SHARED_MODULE_SUFFIX})
# libofsgiu by its full version, and the SONAME it is linked by.
get_target_property(_ofsgiu_soversion ofsgiu SOVERSION)
get_target_property(_ofsgiu_version ofsgiu VERSION)
set(OFSGIU_LIBRARY_FILE
    ${CMAKE_SHARED_LIBRARY_PREFIX}ofsgiu${CMAKE_SHARED_LIBRARY_SUFFIX}.${_ofsgiu_version})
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

install(TARGETS Ockrnu LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT dev)
install(TARGETS ofsgiu LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT dev)
install(TARGETS Ofsgiu LIBRARY DESTINATION ${OFSGIU_MODULE_INSTALL_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/host/filter.h ${PROJECT_SOURCE_DIR}/host/kernel.h
              ${PROJECT_SOURCE_DIR}/kernel/host_only/kernel_write_scope.h
              ${PROJECT_SOURCE_DIR}/hostlib/include/ofsgiu/ofsgiu.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ofsgiu COMPONENT dev)
# As written; the Debian packages carry them compressed and as copyright.
install(FILES ${PROJECT_SOURCE_DIR}/doc/sgitool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT doc)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
# The examples, and how to build them against what is installed; ofsgiu-dev
# carries them in its own documentation folder (cmake/debian.cmake).
set(OFSGIU_EXAMPLE_FILES README.md CMakeLists.txt host.c roundtrip.c sgi_convert_dask.py)
list(TRANSFORM OFSGIU_EXAMPLE_FILES PREPEND ${PROJECT_SOURCE_DIR}/examples/)
install(FILES ${OFSGIU_EXAMPLE_FILES} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT doc)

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
        DESTINATION ${_ofsgiu_cmake_dir} COMPONENT dev)

# pkg-config: the prefix is found from the file's own place, so that it too
# survives a move.
file(RELATIVE_PATH OFSGIU_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/ofsgiu.pc.in ${PROJECT_BINARY_DIR}/package/ofsgiu.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/ofsgiu.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# The Debian packages (cpack in the build folder; scripts/check-deb.sh),
# set up once every folder has declared what it installs.
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL include
               ${PROJECT_SOURCE_DIR}/cmake/debian.cmake)

# The Debian packages, made by cpack in the build folder from the install
# components (scripts/check-deb.sh configures a build for them, under /usr):
#   ofsgiu                 runtime: sgitool, the module, libOckrnu, libofsgiu
#   ofsgiu-dev             dev: headers, the CMake package, pkg-config, the .so links,
#                          the examples in its documentation folder
#   python3-ofsgiu         python: whatever the Python package installs
#   ofsgiu-pixbuf-loader   pixbuf: the gdk-pixbuf loader, the MIME type, the thumbnailer
#   gimp-ofsgiu            gimp: the GIMP 2.10 plug-in file-ofsgiu
#   libvips-module-sgi     vips: the libvips module vips-sgi.so
#   qt6-image-formats-plugin-sgi   qt6: the Qt 6 image plug-in libqsgi.so
# The plug-ins' names follow Debian's for their hosts' extensions: GIMP's
# plug-ins are gimp-NAME after the plug-in (gimp-gmic, gimp-lensfun), Qt 6's
# single image plug-ins qt6-image-formats-plugin-FORMAT (-pdf: libqpdf.so),
# and libvips' binaries are all libvips-*; Debian keeps libvips' own modules
# in libvips42, so ours is named for what it is and for its file, as other
# systems name their split modules (vips-heif.so in vips-heif).
# Each carries a DEP-5 copyright and a compressed changelog, installed from a
# component of its own that only packaging asks for (EXCLUDE_FROM_ALL), as is
# the runtime's compressed man page; `cmake --install` keeps the plain ones.
get_cmake_property(_ofsgiu_components COMPONENTS)
set(OFSGIU_DEBIAN_REVISION 1 CACHE STRING "Debian revision of the packages")
set(_deb_version ${PROJECT_VERSION}-${OFSGIU_DEBIAN_REVISION})
set(_deb_root ${PROJECT_BINARY_DIR}/debian)

set(_deb_groups RUNTIME DEV)
set(_deb_RUNTIME_component runtime)
set(_deb_RUNTIME_name ofsgiu)
set(_deb_DEV_component dev)
set(_deb_DEV_name ofsgiu-dev)
if(pixbuf IN_LIST _ofsgiu_components)
  list(APPEND _deb_groups PIXBUF)
  set(_deb_PIXBUF_component pixbuf)
  set(_deb_PIXBUF_name ofsgiu-pixbuf-loader)
endif()
foreach(plugin GIMP:gimp:gimp-ofsgiu VIPS:vips:libvips-module-sgi
               QT6:qt6:qt6-image-formats-plugin-sgi)
  string(REPLACE ":" ";" plugin ${plugin})
  list(GET plugin 0 group)
  list(GET plugin 1 component)
  if(component IN_LIST _ofsgiu_components)
    list(APPEND _deb_groups ${group})
    set(_deb_${group}_component ${component})
    list(GET plugin 2 _deb_${group}_name)
  endif()
endforeach()
if(python IN_LIST _ofsgiu_components)
  list(APPEND _deb_groups PYTHON)
  set(_deb_PYTHON_component python)
  set(_deb_PYTHON_name python3-ofsgiu)
endif()

# gzip -9n: the most compression and no time stamp, as Debian asks.
function(_ofsgiu_gzip in out)
  execute_process(COMMAND gzip -9n -c ${in} OUTPUT_FILE ${out} RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "gzip ${in} failed")
  endif()
endfunction()

set(DEBIAN_VERSION ${_deb_version})
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${_deb_root}/changelog @ONLY)
_ofsgiu_gzip(${_deb_root}/changelog ${_deb_root}/changelog.Debian.gz)
_ofsgiu_gzip(${PROJECT_SOURCE_DIR}/doc/sgitool.1 ${_deb_root}/sgitool.1.gz)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${PROJECT_SOURCE_DIR}/doc/sgitool.1)

set(CPACK_COMPONENTS_ALL)
foreach(group IN LISTS _deb_groups)
  set(component ${_deb_${group}_component})
  set(name ${_deb_${group}_name})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_deb_root}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT deb_${component}
          EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_COMPONENT_${upper}_GROUP ${group})
  set(CPACK_COMPONENT_DEB_${upper}_GROUP ${group})
  set(CPACK_DEBIAN_${group}_PACKAGE_NAME ${name})
  list(APPEND CPACK_COMPONENTS_ALL ${component} deb_${component})
endforeach()
install(FILES ${_deb_root}/sgitool.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT deb_runtime EXCLUDE_FROM_ALL)
install(FILES ${OFSGIU_EXAMPLE_FILES}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_deb_DEV_name}/examples
        COMPONENT deb_dev EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_PACKAGE_NAME ofsgiu)
set(CPACK_PACKAGE_VENDOR "Ofsgiu developers")
set(CPACK_PACKAGE_CONTACT "Ofsgiu developers <ofsgiu@example.org>"
    CACHE STRING "Maintainer of the Debian packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${OFSGIU_DEBIAN_REVISION})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ofsgiu)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# Depends computed from the binaries; our own packages by their exact version.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Where dpkg-shlibdeps finds our own libraries, which it leaves to the above.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
# shlibs for the runtime's libraries (the others have no SONAME). cpack calls
# ldconfig from maintainer scripts; check-deb.sh puts dpkg's trigger instead.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(_deb_self "ofsgiu (= ${_deb_version})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "SGI image codec, library and converter
Ofsgiu reads and writes SGI images (.sgi, .rgb, .rgba, .bw, .int): 1 to 4
or more channels, 8 and 16 bits per sample, verbatim and run-length, rows
with or without a terminating packet.

This package holds sgitool, which inspects SGI files and converts them to and
from PNG and netpbm, the Ofsgiu module and its Ockrnu kernel, and libofsgiu,
a C library that reads and writes SGI images in a few calls.")

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${_deb_self}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "SGI image codec, library and converter (development files)
Ofsgiu reads and writes SGI images (.sgi, .rgb, .rgba, .bw, .int).

This package holds the headers of libofsgiu's C API and of the module's
boundary, the CMake package (find_package(Ofsgiu)) and ofsgiu.pc for
pkg-config, and examples of a host and of a program on the C API, with how
to build them, in /usr/share/doc/ofsgiu-dev/examples.")

set(CPACK_DEBIAN_PIXBUF_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PIXBUF_PACKAGE_DEPENDS "${_deb_self}")
set(CPACK_DEBIAN_PIXBUF_PACKAGE_RECOMMENDS "libgdk-pixbuf2.0-bin, shared-mime-info")
set(CPACK_DEBIAN_PIXBUF_DESCRIPTION "SGI image loader for gdk-pixbuf
Lets every program that loads images through gdk-pixbuf (image viewers such
as Eye of GNOME, file managers, thumbnailers) open and save SGI images
(.sgi, .rgb, .rgba, .bw, .int, .inta), through libofsgiu.

This package also holds the image/x-sgi MIME type, which recognises SGI
files by their content and by every extension in use, and a thumbnailer
entry, so that file managers show SGI thumbnails.")

# The plug-ins: Depends from dpkg-shlibdeps (libgimp2.0, libvips42, Qt 6),
# on ofsgiu for libofsgiu (whose shlibs dpkg-shlibdeps knows only once
# ofsgiu is installed), and on the host each serves, in the series whose
# folder it is installed in.
set(CPACK_DEBIAN_GIMP_PACKAGE_SECTION graphics)
# GIMP 2.10 looks in lib/gimp/2.0/plug-ins; GIMP 3 has a folder of its own.
set(CPACK_DEBIAN_GIMP_PACKAGE_DEPENDS "${_deb_self}, gimp (>= 2.10), gimp (<< 2.99)")
set(CPACK_DEBIAN_GIMP_PACKAGE_ENHANCES gimp)
set(CPACK_DEBIAN_GIMP_DESCRIPTION "SGI image plug-in for GIMP
Lets GIMP 2.10 open SGI images (.sgi, .rgb, .rgba, .bw, .int, .inta) at
their own depth, 16-bit files as 16-bit images, and export them at the
image's depth, verbatim or run-length, with the image's name, through
libofsgiu (plug-in file-ofsgiu).")

set(CPACK_DEBIAN_VIPS_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_VIPS_PACKAGE_DEPENDS "${_deb_self}")
# libvips loads modules from the folder of its own series only.
if(DEFINED OFSGIU_VIPS_MODULE_DIR
   AND OFSGIU_VIPS_MODULE_DIR MATCHES "vips-modules-([0-9]+)\\.([0-9]+)$")
  math(EXPR _vips_next "${CMAKE_MATCH_2} + 1")
  string(APPEND CPACK_DEBIAN_VIPS_PACKAGE_DEPENDS
         ", libvips42 (>= ${CMAKE_MATCH_1}.${CMAKE_MATCH_2})"
         ", libvips42 (<< ${CMAKE_MATCH_1}.${_vips_next})")
endif()
set(CPACK_DEBIAN_VIPS_PACKAGE_ENHANCES "libvips42, libvips-tools")
set(CPACK_DEBIAN_VIPS_DESCRIPTION "SGI image module for libvips
Adds the loader sgiload and the saver sgisave to libvips, for files,
memory and streams, with 8-bit uchar and 16-bit ushort bands, so that
vips, vipsthumbnail and every program on libvips read and write SGI images
(.sgi, .rgb, .rgba, .bw, .int, .inta) through libofsgiu.")

set(CPACK_DEBIAN_QT6_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_QT6_PACKAGE_DEPENDS "${_deb_self}")
set(CPACK_DEBIAN_QT6_PACKAGE_ENHANCES libqt6gui6)
set(CPACK_DEBIAN_QT6_DESCRIPTION "Qt 6 SGI image format plugin
Lets every Qt 6 program that reads images through QImageReader, and writes
them through QImageWriter, read and write SGI images at 8 and 16 bits per
sample (.sgi, .rgb, .rgba, .bw, .int, .inta), found by their content,
through libofsgiu.")

set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The Python folder says what it needs of Debian: the Python of the
# extension's ABI and NumPy, and what its optional parts use.
if(DEFINED OFSGIU_PYTHON_DEB_RECOMMENDS)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_deb_self}, ${OFSGIU_PYTHON_DEB_RECOMMENDS}")
else()
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${_deb_self}, python3, python3-numpy")
endif()
if(DEFINED OFSGIU_PYTHON_DEB_SUGGESTS)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "${OFSGIU_PYTHON_DEB_SUGGESTS}")
endif()
# Byte-compiled at install and cleaned at removal, as Debian's Python
# packages are (py3compile and py3clean).
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/python3-ofsgiu/postinst;${PROJECT_SOURCE_DIR}/packaging/debian/python3-ofsgiu/prerm")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "SGI image codec for Python
Reads and writes SGI images (.sgi, .rgb, .rgba, .bw, .int) as NumPy arrays
through libofsgiu, and a Pillow plugin that opens and saves SGI files with
it.")

include(CPack)

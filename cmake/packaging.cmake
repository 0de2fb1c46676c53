# Debian packages, built by CPack (make package): each shared library in a package
# named after its SONAME, the development files, and the tool. The version is the
# project's; dependencies on system libraries come from dpkg-shlibdeps, those
# between these packages are exact.
#
#   librvx32-4     librvx32.so.4, the serial component
#   libktv32-4     libktv32.so.4, the transfer library
#   libktv32-dev   both headers, the .so links, ktv32.pc and the CMake package
#   ktx            the tool, its manual page and its bash completion
#
# A package installs into the system's own directories, where the loader looks
# anyway: configure it with -DCMAKE_INSTALL_PREFIX=/usr -DKTV32_INSTALL_RPATH=OFF
# (mk/package.mk does).
set(KTV32_DEB_MAINTAINER "KTV32 maintainers <maintainers@ktv32.example.org>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(KTV32_DEB_RELEASE 1)
set(KTV32_DEB_VERSION "${PROJECT_VERSION}-${KTV32_DEB_RELEASE}")
set(KTV32_DEB_DOC ${CMAKE_INSTALL_DATADIR}/doc)

# Each package carries the copyright file and a changelog, as Debian's policy asks.
string(TIMESTAMP KTV32_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(component librvx32 libktv32 dev ktx)
  if(component STREQUAL "dev")
    set(package libktv32-dev)
  elseif(component STREQUAL "ktx")
    set(package ktx)
  else()
    set(package ${component}-${PROJECT_VERSION_MAJOR})
  endif()
  set(KTV32_DEB_PACKAGE ${package})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
    ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz
    COMMAND gzip -n -9 -k -f ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian
    DEPENDS ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian)
  list(APPEND KTV32_DEB_CHANGELOGS ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
                ${PROJECT_BINARY_DIR}/debian/${package}/changelog.Debian.gz
    DESTINATION ${KTV32_DEB_DOC}/${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  string(TOUPPER ${component} COMPONENT)
  set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
endforeach()
add_custom_target(deb_changelogs ALL DEPENDS ${KTV32_DEB_CHANGELOGS})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ktv32)
set(CPACK_PACKAGE_VENDOR "KTV32")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KTV32_DEB_MAINTAINER})
set(CPACK_PACKAGE_HOMEPAGE_URL "https://ktv32.example.org/")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${KTV32_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KTV32_DEB_RELEASE})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL librvx32 libktv32 dev ktx)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps takes the packages' own libraries from the build, where the
# package build puts them all in one directory; the dependencies between these
# packages are given below.
if(CMAKE_LIBRARY_OUTPUT_DIRECTORY)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

# The libraries' packages run ldconfig by dpkg's trigger (CPack's own maintainer
# scripts call it as well).
set(CPACK_DEBIAN_LIBRVX32_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)
set(CPACK_DEBIAN_LIBKTV32_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/triggers)

set(CPACK_DEBIAN_LIBRVX32_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBKTV32_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_KTX_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_LIBKTV32_PACKAGE_DEPENDS "librvx32-${PROJECT_VERSION_MAJOR} (= ${KTV32_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "libktv32-${PROJECT_VERSION_MAJOR} (= ${KTV32_DEB_VERSION}), librvx32-${PROJECT_VERSION_MAJOR} (= ${KTV32_DEB_VERSION})")
set(CPACK_DEBIAN_KTX_PACKAGE_DEPENDS
    "libktv32-${PROJECT_VERSION_MAJOR} (= ${KTV32_DEB_VERSION}), librvx32-${PROJECT_VERSION_MAJOR} (= ${KTV32_DEB_VERSION})")

# The first line is the synopsis; CPack indents the rest by one space.
set(CPACK_COMPONENT_LIBRVX32_DESCRIPTION "serial port component of KTV32
RVX32 opens serial devices, ptys, raw TCP device servers, standard
input and output, and a virtual null-modem with a simulated baud rate
and seeded line faults, and gives them byte, block, queue and line
operations that never block.")
set(CPACK_COMPONENT_LIBKTV32_DESCRIPTION "XMODEM, YMODEM, ZMODEM and Kermit file transfer over serial lines
KTV32 sends and receives files by XMODEM (checksum, CRC-16, 1K),
YMODEM batch, YMODEM-G, ZMODEM (streamed, CRC-32, recovery from
the receiver's offset, resumed files) and Kermit (long packets,
sliding windows, 7-bit lines), through a polling C API that
never blocks and serves up to 256 ports from one thread.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "XMODEM, YMODEM, ZMODEM and Kermit file transfer - development files
The headers ktv32.h and rvx32.h, the linker links, the pkg-config
file ktv32.pc and the CMake package KTV32 (find_package(KTV32) gives
KTV32::ktv32).")
set(CPACK_COMPONENT_KTX_DESCRIPTION "send and receive files over serial lines by XMODEM, YMODEM, ZMODEM and Kermit
ktx moves files over a serial device, a TCP device server or standard
input and output (as the send and receive command of a terminal
program such as picocom or minicom), and over a simulated line to
test a setup. Its peers include boot loaders and the programs of
lrzsz (sx, rx, sb, rb, sz, rz) and C-Kermit.")

include(CPack)

# One static library per subsystem. Sources are collected by folder so that
# adding a module needs no edit here; CONFIGURE_DEPENDS re-globs on build.

function(varnholt_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;EXTRA;INCLUDE;LINK" ${ARGN})
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.c)
    list(APPEND sources ${found})
  endforeach()
  # A folder inside DIRS that belongs to another library.
  foreach(dir ${ARG_EXCLUDE})
    list(FILTER sources EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${dir}/")
  endforeach()
  list(APPEND sources ${ARG_EXTRA})
  if(NOT sources)
    # A library whose modules do not exist yet still links.
    set(stub ${CMAKE_BINARY_DIR}/stub_${name}.cpp)
    file(WRITE ${stub} "namespace { [[maybe_unused]] int varnholt_stub_${name}; }\n")
    list(APPEND sources ${stub})
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC
    ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/Source)
  foreach(dir ${ARG_INCLUDE})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/${dir})
  endforeach()
  target_link_libraries(${name} PUBLIC ${ARG_LINK})
endfunction()

find_package(ZLIB REQUIRED)
find_package(PkgConfig REQUIRED)
# Whole-buffer deflate and CRC-32 (Debian libdeflate-dev).
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)

# The libraries form one-way layers, as their includes do:
# platform <- core <- archive. Platform/ includes nothing of core.
varnholt_library(platform DIRS Platform LINK Threads::Threads)
varnholt_library(core DIRS Source/System LINK platform ZLIB::ZLIB PkgConfig::LIBDEFLATE Threads::Threads ${CMAKE_DL_LIBS})
# Bundles' Info.plist files are XML property lists.
find_package(EXPAT REQUIRED)
target_link_libraries(platform PUBLIC EXPAT::EXPAT)

# The LZMA SDK ships as C sources (Debian lzma-dev); they are compiled into
# the archive library.
set(LZMA_SDK_DIR /usr/include/lzma CACHE PATH "LZMA SDK sources")
add_library(lzmasdk STATIC
  ${LZMA_SDK_DIR}/LzmaEnc.c ${LZMA_SDK_DIR}/LzmaDec.c ${LZMA_SDK_DIR}/LzFind.c)
target_include_directories(lzmasdk SYSTEM PUBLIC ${LZMA_SDK_DIR})
target_compile_definitions(lzmasdk PUBLIC _7ZIP_ST)
target_compile_options(lzmasdk PRIVATE -w)

find_package(BZip2 REQUIRED)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)

# Volumes: labels through libblkid, ejecting through udisks2 over GDBus.
pkg_check_modules(BLKID REQUIRED IMPORTED_TARGET blkid)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(platform PUBLIC PkgConfig::BLKID PkgConfig::GIO)

varnholt_library(archive DIRS Source/Packages
  LINK core lzmasdk BZip2::BZip2 ZLIB::ZLIB PkgConfig::CRYPTOPP)

# The library files carry the project's prefix (libvarnholt_archive.a and so
# on): a bare libarchive.a is the name of a common system library. Target
# names stay as they are.
foreach(lib platform core archive)
  set_target_properties(${lib} PROPERTIES OUTPUT_NAME varnholt_${lib})
endforeach()

# The option table of the install engine is read with popt.
pkg_check_modules(POPT REQUIRED IMPORTED_TARGET popt)

# The installer's engine-side modules: everything under Installer/Source but
# the front ends, which form their own library on top of this one.
varnholt_library(installer
  DIRS Installer/Source Shared/Version Shared/Pellam
  EXCLUDE Installer/Source/FrontEnd
  INCLUDE Installer/Source
  LINK archive streaming core platform EXPAT::EXPAT PkgConfig::POPT)
# Sounds shipped as Ogg Vorbis are decoded with libvorbisfile.
pkg_check_modules(VORBISFILE REQUIRED IMPORTED_TARGET vorbisfile)
target_link_libraries(installer PUBLIC PkgConfig::VORBISFILE)

# Streaming, downloads and telemetry, and the local message channel to a
# controlling process; every HTTP transfer goes through libcurl.
find_package(CURL REQUIRED)
varnholt_library(streaming DIRS Source/Streaming Shared/CommChannel LINK archive core)
target_link_libraries(streaming PUBLIC CURL::libcurl)

# The desktop front end draws every window with GTK 3.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
# Pages (the licence, the notes page) are shown by WebKitGTK, which renders
# them in web processes of its own.
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)

# The front end: the desktop and unattended front ends, the skin and the
# registry emulation over preference files.
varnholt_library(frontend DIRS Installer/Source/FrontEnd Shared/SkinHandling Shared/QRegCompat
  LINK installer archive core platform PkgConfig::GTK3 PkgConfig::WEBKIT)

# The installer program, build/bin/installer: the unattended front end's
# entry point (the library target already carries the name "installer").
add_executable(installer_program Installer/Program/main.cpp)
target_link_libraries(installer_program PRIVATE frontend)
set_target_properties(installer_program PROPERTIES OUTPUT_NAME installer)

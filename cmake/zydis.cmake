# SPDX-License-Identifier: MIT
# Zydis, the decoder qvl-needs is built on, from one of two places:
#   Debian's shared library (libzydis-dev), for the dynamic build and so the .deb, which
#     then depends on Debian's libzydis package;
#   QVL_ZYDIS_SOURCE (default: the environment variable of that name), Zydis's own source
#     tree, compiled here into a static library, decoder only, for the static archive and
#     the Windows zip. Debian's zydis source package (MIT) is one: `apt-get source zydis`.
#     Its sources need Zycore's headers alone, which come from libzycore-dev.
#   A static build without QVL_ZYDIS_SOURCE links this one program to the shared library,
#   for the tests, and ships it nowhere.
# Sets QVL_ZYDIS to the target to link, or leaves it empty when there is no Zydis.
set(QVL_ZYDIS_SOURCE "$ENV{QVL_ZYDIS_SOURCE}" CACHE PATH
    "Zydis source tree to build qvl-needs' decoder from (Debian: apt-get source zydis)")
set(QVL_ZYDIS "")
set(QVL_ZYDIS_BUILT_HERE OFF)
if(NOT WIN32 AND NOT QVL_SYSINFO_STATIC)
    find_package(zydis QUIET)
    if(zydis_FOUND)
        set(QVL_ZYDIS Zydis::Zydis)
    endif()
endif()
if(QVL_ZYDIS)
    # Debian's, as Debian links.
elseif(QVL_ZYDIS_SOURCE)
    if(NOT EXISTS "${QVL_ZYDIS_SOURCE}/src/Decoder.c")
        message(FATAL_ERROR "QVL_ZYDIS_SOURCE=${QVL_ZYDIS_SOURCE} holds no Zydis source tree")
    endif()
    # The host's Zycore headers, copied: a cross build must not search the host's /usr/include.
    find_path(QVL_ZYCORE_HEADERS Zycore/Zycore.h PATHS /usr/include
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QVL_ZYCORE_HEADERS)
        message(FATAL_ERROR "Zycore's headers are missing (Debian package libzycore-dev)")
    endif()
    file(COPY ${QVL_ZYCORE_HEADERS}/Zycore DESTINATION ${PROJECT_BINARY_DIR}/zycore-headers)
    enable_language(C)
    set(zydis_sources Decoder DecoderData MetaInfo Mnemonic Register Segment SharedData String
        Utils Zydis)
    list(TRANSFORM zydis_sources PREPEND ${QVL_ZYDIS_SOURCE}/src/)
    list(TRANSFORM zydis_sources APPEND .c)
    add_library(qvl_zydis STATIC ${zydis_sources})
    target_include_directories(qvl_zydis SYSTEM PUBLIC
        ${QVL_ZYDIS_SOURCE}/include ${PROJECT_BINARY_DIR}/zycore-headers)
    target_include_directories(qvl_zydis PRIVATE ${QVL_ZYDIS_SOURCE}/src)
    target_compile_definitions(qvl_zydis
        PUBLIC ZYDIS_STATIC_BUILD ZYCORE_STATIC_BUILD
        PRIVATE ZYDIS_DISABLE_ENCODER ZYDIS_DISABLE_FORMATTER)
    # Its file names stay out of the objects, so that two builds in other folders agree.
    target_compile_options(qvl_zydis PRIVATE -ffile-prefix-map=${QVL_ZYDIS_SOURCE}=zydis)
    set_target_properties(qvl_zydis PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
    set(QVL_ZYDIS qvl_zydis)
    set(QVL_ZYDIS_BUILT_HERE ON)
    set_property(GLOBAL PROPERTY QVL_ZYDIS_LICENSE ${QVL_ZYDIS_SOURCE}/LICENSE)
elseif(NOT WIN32)
    find_package(zydis QUIET)
    if(zydis_FOUND)
        set(QVL_ZYDIS Zydis::Zydis)
    endif()
endif()

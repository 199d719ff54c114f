# SPDX-License-Identifier: MIT
# libarchive, with which qvl-needs reads packages, wheels and images, from one of two places:
#   Debian's shared library (libarchive-dev), for the dynamic build and so the .deb;
#   Debian's static library and those of the formats it is asked to read (liblzma-dev,
#     libzstd-dev, liblz4-dev, libbz2-dev, zlib1g-dev, nettle-dev, libacl1-dev), for the static
#     archive: only the readers qvl-needs turns on are linked, so the XAR reader's libxml2 and
#     ICU stay out.
# Windows has neither: that build reads no archives, and says so when it is given one.
# Sets QVL_ARCHIVE to the target to link, or leaves it empty.
set(QVL_ARCHIVE "")
if(NOT WIN32)
    find_package(LibArchive QUIET)
endif()
if(LibArchive_FOUND AND NOT QVL_SYSINFO_STATIC)
    set(QVL_ARCHIVE LibArchive::LibArchive)
elseif(LibArchive_FOUND)
    set(archive_parts archive nettle lzma zstd lz4 bz2 z acl)
    set(archive_static "")
    foreach(part IN LISTS archive_parts)
        find_library(QVL_STATIC_${part} NAMES lib${part}.a)
        if(NOT QVL_STATIC_${part})
            message(NOTICE "lib${part}.a not found: the static qvl-needs links libarchive's "
                "shared library, for the tests, and is left out of the archive")
            set(archive_static "")
            break()
        endif()
        list(APPEND archive_static ${QVL_STATIC_${part}})
    endforeach()
    if(archive_static)
        add_library(qvl_archive INTERFACE)
        target_include_directories(qvl_archive SYSTEM INTERFACE ${LibArchive_INCLUDE_DIRS})
        target_link_libraries(qvl_archive INTERFACE ${archive_static})
        set(QVL_ARCHIVE qvl_archive)
    else()
        set(QVL_ARCHIVE LibArchive::LibArchive)
        set(QVL_ARCHIVE_SHARED_IN_STATIC ON)
    endif()
endif()

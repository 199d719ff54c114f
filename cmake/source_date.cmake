# SPDX-License-Identifier: MIT
# QVL_SOURCE_DATE_EPOCH: the one time every artifact carries, so that two builds of the same
# commit are bit-identical. SOURCE_DATE_EPOCH wins when set, as reproducible-builds tools set
# it; otherwise the commit's time; outside a git checkout, the time of CMakeLists.txt.
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    set(QVL_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
    find_package(Git QUIET)
    set(commit_time "")
    if(GIT_FOUND)
        execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=%ct
            WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
            OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    endif()
    if(commit_time MATCHES "^[0-9]+$")
        set(QVL_SOURCE_DATE_EPOCH "${commit_time}")
        # A new commit changes the dates: configure again then.
        if(EXISTS "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                "${PROJECT_SOURCE_DIR}/.git/logs/HEAD")
        endif()
    else()
        file(TIMESTAMP "${PROJECT_SOURCE_DIR}/CMakeLists.txt" QVL_SOURCE_DATE_EPOCH "%s" UTC)
    endif()
endif()

# string(TIMESTAMP) reads SOURCE_DATE_EPOCH; CPack's archives are stamped from it too.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} "${QVL_SOURCE_DATE_EPOCH}")
string(TIMESTAMP QVL_SOURCE_MONTH "%B %Y" UTC)
string(TIMESTAMP QVL_SOURCE_RFC2822_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
if(saved_epoch STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
else()
    set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()

# SPDX-License-Identifier: MIT
# One release artifact per kind of build, made by CPack (see the workflow presets):
#   dynamic Linux build -> qvl-sysinfo_VERSION_amd64.deb, for Debian and its derivatives;
#   static Linux build  -> qvl-sysinfo-VERSION-linux-x86_64.tar.gz, to copy anywhere;
#   Windows build       -> qvl-sysinfo-VERSION-windows-x86_64.zip.
# Every timestamp comes from QVL_SOURCE_DATE_EPOCH, so two builds of a commit are identical.
set(QVL_SYSINFO_MAINTAINER "The qvl-sysinfo Authors <maintainers@qvl-sysinfo.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME qvl-sysinfo)
set(CPACK_PACKAGE_VENDOR "The qvl-sysinfo Authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QVL_SYSINFO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "report the instruction-set extensions of an x86-64 processor")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
# Package-time settings: the stamp for CPack's archive writer.
configure_file(${PROJECT_SOURCE_DIR}/cmake/cpack_project_config.cmake.in
    ${PROJECT_BINARY_DIR}/cpack_project_config.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/cpack_project_config.cmake)
# CPack stages in _CPack_Packages/ and leaves the package at the top of the folder it runs in:
# the build folder. Nothing goes to a shared folder such as /tmp, so removing the build folder
# removes every trace.

if(WIN32 OR QVL_SYSINFO_STATIC)
    # An archive to unpack anywhere: the programs, with LICENSE and a README at its top.
    if(WIN32)
        set(CPACK_GENERATOR ZIP)
        set(CPACK_SYSTEM_NAME windows-x86_64)
    else()
        set(CPACK_GENERATOR TGZ)
        set(CPACK_SYSTEM_NAME linux-x86_64)
    endif()
    set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
    # qvl-needs is in an archive only where Zydis was built from source into it; then Zydis's
    # licence travels with it.
    get_property(needs_shipped GLOBAL PROPERTY QVL_NEEDS_SHIPPED)
    get_property(zydis_licence GLOBAL PROPERTY QVL_ZYDIS_LICENSE)
    set(QVL_ARCHIVE_COUNT Four)
    set(QVL_ARCHIVE_NEEDS "")
    set(QVL_ARCHIVE_NEEDS_EXAMPLE "")
    set(QVL_ARCHIVE_NEEDS_OPTIONS "")
    set(QVL_ARCHIVE_ZYDIS_LICENSE "")
    if(needs_shipped)
        set(QVL_ARCHIVE_COUNT Five)
        if(WIN32)
            set(QVL_ARCHIVE_NEEDS "  qvl-needs.exe            what a program or library (ELF or PE) needs of the\n                           processor, apart from the code it runs after checking it\n")
            set(QVL_ARCHIVE_NEEDS_EXAMPLE "  qvl-needs.exe app.exe\n")
            set(QVL_ARCHIVE_NEEDS_OPTIONS ", qvl-needs.exe")
        else()
            set(QVL_ARCHIVE_NEEDS "  bin/qvl-needs           what a program or library (ELF or PE) needs of the\n                          processor, apart from the code it runs after checking it\n")
            set(QVL_ARCHIVE_NEEDS_EXAMPLE "  bin/qvl-needs /usr/bin/python3\n")
        endif()
    endif()
    if(needs_shipped AND zydis_licence)
        set(QVL_ARCHIVE_ZYDIS_LICENSE
            "\nLICENSE.zydis holds those of Zydis (MIT), the decoder built into qvl-needs.")
        install(FILES ${zydis_licence} DESTINATION . RENAME LICENSE.zydis
            COMPONENT archive_notes EXCLUDE_FROM_ALL)
    endif()
    # The source README's build steps mean nothing in an unpacked archive: a short text says
    # what each program does and how to run it from there.
    if(WIN32)
        set(archive_readme ${PROJECT_BINARY_DIR}/README.txt)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/archive/README-windows.txt.in
            ${archive_readme} @ONLY NEWLINE_STYLE CRLF)
    else()
        set(archive_readme ${PROJECT_BINARY_DIR}/README)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/archive/README.in ${archive_readme} @ONLY)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${archive_readme}
        DESTINATION . COMPONENT archive_notes EXCLUDE_FROM_ALL)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
    set(CPACK_COMPONENTS_ALL programs archive_notes)
else()
    # A Debian package: dynamically linked, as Debian links, with its dependencies computed by
    # dpkg-shlibdeps, a machine-readable copyright file and a changelog.
    set(CPACK_GENERATOR DEB)
    # One package of everything installed; the component machinery would leave it empty.
    set(CPACK_MONOLITHIC_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QVL_SYSINFO_MAINTAINER})
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
    # CPack puts the summary on the first line; this is the extended description below it,
    # in lines of at most 80 characters.
    set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
        "qvl-sysinfo asks the processor's CPUID instruction which of 51
instruction-set extensions it reports (AVX, AVX2, AVX-512, AES, SHA, BMI,
3DNow! and others) and prints one line for each. It reports processor bits,
not operating-system support.
.
qvl-isa-level says which x86-64 level (x86-64, v2, v3, v4) the machine can
run, counting the state the system has enabled, or a recorded machine can.
.
qvl-cpuid-dump records a processor's CPUID answers, and qvl-sysinfo-replay
prints the report of any recorded processor from such a dump, also as JSON.
.
qvl-needs says what an x86-64 program or library (ELF or PE) needs of the
processor, apart from the code it runs only after checking the processor,
and whether this machine has it.")

    configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in
        ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
    find_program(QVL_GZIP gzip REQUIRED)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
        COMMAND ${QVL_GZIP} -9nc ${PROJECT_BINARY_DIR}/debian/changelog
            > ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
        VERBATIM)
    add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)
    install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        ${PROJECT_BINARY_DIR}/debian/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME} COMPONENT programs)
endif()

include(CPack)

# SPDX-License-Identifier: MIT
# `cpack -G DEB` in the build folder makes a Debian package of the installed files.
set(QVL_SYSINFO_MAINTAINER "The qvl-sysinfo Authors <maintainers@qvl-sysinfo.invalid>"
    CACHE STRING "Maintainer named in the packages")

set(CPACK_PACKAGE_NAME qvl-sysinfo)
set(CPACK_PACKAGE_VENDOR "The qvl-sysinfo Authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QVL_SYSINFO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "report the instruction-set extensions of an x86-64 processor")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QVL_SYSINFO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
# CPack puts the summary on the first line; this is the extended description below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qvl-sysinfo asks the processor's CPUID instruction which of 51 instruction-set
extensions it reports (AVX, AVX2, AVX-512, AES, SHA, BMI, 3DNow! and others) and
prints one line for each. It reports processor bits, not operating-system
support.
.
qvl-cpuid-dump records a processor's CPUID answers, and qvl-sysinfo-replay
prints the report of any recorded processor from such a dump.")
if(QVL_SYSINFO_STATIC)
    # Statically linked: nothing to depend on at run time.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

include(CPack)

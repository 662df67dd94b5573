# cpack -G DEB: the program, the serving daemon (static, see README "What it
# costs"), their manual pages, the systemd units, the configuration file
# and the package's own documents, with the maintainer scripts of
# packaging/debian. Two builds of one commit
# give the same package byte for byte: every date in it is the commit's
# (SOURCE_DATE_EPOCH, see cmake/source-date-epoch.cmake).
set(debian_dir ${PROJECT_SOURCE_DIR}/packaging/debian)

# The package's documents, compressed as Debian installs them: gzip -n keeps
# the file's name and date out of the archive.
find_program(GZIP gzip REQUIRED)
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
    COMMAND ${GZIP} -9 -n -c ${debian_dir}/changelog > ${changelog_gz}
    DEPENDS ${debian_dir}/changelog
    COMMENT "Compressing the Debian changelog")
add_custom_target(package_documents ALL DEPENDS ${changelog_gz})
install(FILES ${debian_dir}/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(GUICHET_STATIC)
    install(FILES ${debian_dir}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME guichet)
endif()

set(GUICHET_MAINTAINER
    "Seed 0060893b maintainers <maintainers@users.noreply.c-seed-0060893b.example>"
    CACHE STRING "The Maintainer: of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME guichet)
set(CPACK_PACKAGE_VENDOR "guichet maintainers")
set(CPACK_PACKAGE_CONTACT "${GUICHET_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GUICHET_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The synopsis is the project's description; the rest in lines of at most
# 80 columns, as Debian's tools show them.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "guichet asks for a name and a one-time password, drawn afresh at every
start, and hands the first line of flag.txt to whoever gives the right one.
It talks on standard input and output only.

guichetd serves the same dialogue over TCP, one forked session per
connection, with caps per source and in all, a rate per source and a penalty
box for floods. The package runs it from systemd socket units, in a sandbox,
as a transient user; the reward is handed to it as a credential that no
session can change.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS systemd)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)

# The maintainer scripts and the conffiles list, with the modes dpkg wants.
set(conffiles ${CMAKE_CURRENT_BINARY_DIR}/conffiles)
file(WRITE ${conffiles} "${CMAKE_INSTALL_FULL_SYSCONFDIR}/guichet/guichetd.conf\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${debian_dir}/postinst ${debian_dir}/prerm ${debian_dir}/postrm ${conffiles})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Read by cpack itself: sets SOURCE_DATE_EPOCH before the package is made.
set(CPACK_GUICHET_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/source-date-epoch.cmake)
include(CPack)

# cpack -G DEB: the program, the serving daemon, their manual pages and the
# systemd units.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME guichet)
set(CPACK_PACKAGE_VENDOR "guichet developers")
set(CPACK_PACKAGE_CONTACT "guichet developers <guichet@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION
    "guichet asks for a name and a one-time password drawn afresh at every start, and hands over the first line of flag.txt to whoever gives the right one. It talks on standard input and output only. guichetd serves the same dialogue over TCP, one forked session per connection, with caps per source and in all, from the systemd units shipped with it, in a sandbox.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS systemd)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)

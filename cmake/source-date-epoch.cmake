# Run by cpack before it makes a package: unless the caller set one,
# SOURCE_DATE_EPOCH is the date of the last commit, so that two builds of one
# commit date every file of the package alike; outside a git checkout, the
# date of the latest entry of the Debian changelog.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    execute_process(COMMAND git log -1 --format=%ct
        WORKING_DIRECTORY "${CPACK_GUICHET_SOURCE_DIR}"
        OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE git_status ERROR_QUIET)
    if(NOT git_status EQUAL 0 OR commit_date STREQUAL "")
        execute_process(COMMAND dpkg-parsechangelog
                -l "${CPACK_GUICHET_SOURCE_DIR}/packaging/debian/changelog" -S Timestamp
            OUTPUT_VARIABLE commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
            COMMAND_ERROR_IS_FATAL ANY)
    endif()
    set(ENV{SOURCE_DATE_EPOCH} "${commit_date}")
endif()

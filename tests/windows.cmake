# The suite on Windows, or under wine where the build is a cross build:
# tiltmend_tests, and from the Linux side windows_test.sh.
#
# What runs here: the accessors and the walk in-process, the tool on every
# crafted file and on the command line (binary_test), the encoders'
# documents and every cut of one, the kept fuzzing inputs, and what only
# Windows has (windows_test.cpp). What does not: the fault injection
# (failure_test) and the read-ahead tests, which need strace and Linux's
# page cache (label "linux-only" in the Linux build); binary_test's shell
# redirections, pipes, file-size limits and POSIX signals; the recipes,
# the package and the man page, which are the Linux tool's. Ctrl+C, a start
# from Explorer, a console, code pages, the read-only attribute for a user
# who is not root and the batch recipe of the README for Windows are driven
# from the Linux side, by windows_test.sh.

if(CMAKE_CROSSCOMPILING)
  # A viewer's hold on a file, for the batch recipe of the README for Windows.
  add_executable(hold_windows hold_windows.cpp)
  target_link_options(hold_windows PRIVATE -municode)
  # A start as Explorer makes one, in a console of the program's own.
  add_executable(explorer_windows explorer_windows.cpp)
  target_link_options(explorer_windows PRIVATE -municode)
  add_test(NAME windows_from_linux
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows_test.sh $<TARGET_FILE:tiltmend> ${CMAKE_CURRENT_SOURCE_DIR}/documents
      $<TARGET_FILE:hold_windows> $<TARGET_FILE:explorer_windows> ${PROJECT_SOURCE_DIR}/doc/README-windows.txt)
  set_tests_properties(windows_from_linux PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${test_timeout})
endif()

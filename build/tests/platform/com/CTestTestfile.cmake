# CMake generated Testfile for 
# Source directory: /work/main/tests/platform/com
# Build directory: /work/main/build/tests/platform/com
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
include("/work/main/build/tests/platform/com/com_tests[1]_include.cmake")

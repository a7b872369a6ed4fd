# CMake generated Testfile for 
# Source directory: /work/main
# Build directory: /work/main/build
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("platform/com")
subdirs("platform/xml")
subdirs("platform/fonts")
subdirs("platform/spooler")
subdirs("xps/filter")
subdirs("pipeline")
subdirs("tools")
subdirs("bench")
subdirs("tests")

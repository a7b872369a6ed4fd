# CMake generated Testfile for 
# Source directory: /work/main/xps/filter/ticket
# Build directory: /work/main/build/xps/filter/ticket
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.

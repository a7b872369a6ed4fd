# CMake generated Testfile for 
# Source directory: /work/main/xps/filter
# Build directory: /work/main/build/xps/filter
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("text")
subdirs("ticket")
subdirs("filters/watermark")

# CMake generated Testfile for 
# Source directory: /work/main/xps/filter/filters/watermark
# Build directory: /work/main/build/xps/filter/filters/watermark
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.
subdirs("fonts")
subdirs("settings")
subdirs("composition")

# CMake generated Testfile for 
# Source directory: /work/main/xps/filter/filters/watermark/fonts
# Build directory: /work/main/build/xps/filter/filters/watermark/fonts
# 
# This file includes the relevant testing commands required for 
# testing this directory and lists subdirectories to be tested as well.

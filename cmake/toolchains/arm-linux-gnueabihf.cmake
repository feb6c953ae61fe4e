# 32-bit ARM with hardware floating point (armhf: ARMv7 and later), with Debian's
# g++-arm-linux-gnueabihf.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CFS_TARGET_TRIPLET arm-linux-gnueabihf)
set(CFS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

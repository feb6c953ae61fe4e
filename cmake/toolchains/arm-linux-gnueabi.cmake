# 32-bit ARM without hardware floating point (armel: ARMv5TE and later, soft-float ABI), with
# Debian's g++-arm-linux-gnueabi, whose default target is exactly that. The tests run on an
# ARM926, an ARMv5TE core without a floating-point unit, as in older NAS boxes.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CFS_TARGET_TRIPLET arm-linux-gnueabi)
set(CFS_QEMU qemu-arm-static)
set(CFS_QEMU_CPU arm926)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

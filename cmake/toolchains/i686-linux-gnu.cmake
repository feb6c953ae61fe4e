# 32-bit x86 (i686, Debian's i386), with Debian's g++-i686-linux-gnu. The tests run on a
# Pentium II, an i686 without SSE, so that nothing newer slips in.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CFS_TARGET_TRIPLET i686-linux-gnu)
set(CFS_QEMU qemu-i386-static)
set(CFS_QEMU_CPU pentium2)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

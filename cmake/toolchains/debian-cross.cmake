# Shared by the Debian cross toolchains: set CFS_TARGET_TRIPLET and CFS_QEMU first, and
# CFS_QEMU_CPU where the tests should run on the oldest processor the build is meant for rather
# than on the emulator's default, which has every extension.
# The compilers come from Debian's g++-<triplet> packages, the target's C library from its
# libc6-dev-<arch>-cross package under /usr/<triplet>, and tests run through qemu user-mode
# emulation, called explicitly so that no binfmt registration is needed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${CFS_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CFS_TARGET_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${CFS_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L lets dynamically linked test programs find the target's loader and libraries; static
# programs ignore it. The loader still reads the host's /etc/ld.so.cache, which on an x86_64
# host with the 32-bit multilib installed lists /usr/lib32, a C library of another build than
# the cross loader (the mix hangs in the first thread start); LD_LIBRARY_PATH comes before the
# cache, so the target's own libraries win.
find_program(CFS_QEMU_PROGRAM ${CFS_QEMU})
if(CFS_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CFS_QEMU_PROGRAM} -L /usr/${CFS_TARGET_TRIPLET}
    -E LD_LIBRARY_PATH=/usr/${CFS_TARGET_TRIPLET}/lib)
  if(CFS_QEMU_CPU)
    list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -cpu ${CFS_QEMU_CPU})
  endif()
endif()

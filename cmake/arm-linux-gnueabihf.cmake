# Cross build for the camera's 32-bit ARM (hard-float EABI) with Debian's
# cross compiler and the armhf libraries of a multiarch host: no sysroot, the
# target's headers and libraries sit in /usr/include and
# /usr/lib/arm-linux-gnueabihf beside the host's.
#
#   cmake --preset armhf        (or -DCMAKE_TOOLCHAIN_FILE=<this file>)
#
# The tests run under qemu's user-mode emulator, through CTest's
# CMAKE_CROSSCOMPILING_EMULATOR.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(BREVIX_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${BREVIX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${BREVIX_TARGET_TRIPLET}-g++)
# Multiarch: find_library and find_package look in lib/arm-linux-gnueabihf
# (GTest's package files among them), never in the host's lib/x86_64-*.
set(CMAKE_LIBRARY_ARCHITECTURE ${BREVIX_TARGET_TRIPLET})

# pkg-config must see the armhf .pc files only; the arch-independent ones in
# /usr/share/pkgconfig are shared with the host.
set(ENV{PKG_CONFIG_LIBDIR}
    "/usr/lib/${BREVIX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The host's programs (pkg-config, qemu) run as they are; there is no sysroot
# to confine the search of libraries and headers to.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# qemu-arm from qemu-user, or the static one from qemu-user-static. "-L /"
# runs the programs against the multiarch armhf runtime in /lib and /usr/lib,
# the layout of an armhf root: the dynamic loader and libc then come from the
# same libc6:armhf. The cross toolchain's own copy in /usr/arm-linux-gnueabihf
# (a prefix that qemu's default /etc/qemu-binfmt/arm often points at) is of
# another Debian revision, and its loader would run the multiarch libc.
find_program(BREVIX_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(BREVIX_QEMU_ARM)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${BREVIX_QEMU_ARM};-L;/")
else()
  message(WARNING "qemu-arm not found (qemu-user): the tests of this build cannot run here")
endif()

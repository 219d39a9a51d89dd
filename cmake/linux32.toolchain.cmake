# 32-bit x86 Linux with the native compiler's -m32 (Debian g++-multilib).
# SSE2 floating point: the x87 default makes float-to-integer conversion slow,
# and every processor that runs the 32-bit target has SSE2. 64-bit file
# offsets and inode numbers: with the 32-bit ones, stat and readdir fail
# (EOVERFLOW) on file systems whose numbers do not fit, and under qemu's user
# emulation readdir finds nothing at all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-m32 -msse2 -mfpmath=sse -D_FILE_OFFSET_BITS=64")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# Cross-compiles for 32-bit Windows with clang and lld, on mingw-w64's
# headers and import libraries. The LLVM tools are the first of their names
# on PATH, so putting another LLVM's folder first (/usr/lib/llvm-16/bin, say)
# builds with that one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(triple i686-w64-mingw32)
find_program(clang_path clang REQUIRED NO_CACHE)
# clang finds ld.lld beside itself first, so lld comes from the same LLVM.
get_filename_component(llvm ${clang_path} DIRECTORY)
set(CMAKE_C_COMPILER ${clang_path})
set(CMAKE_C_COMPILER_TARGET ${triple})
set(CMAKE_CXX_COMPILER ${llvm}/clang++)
set(CMAKE_CXX_COMPILER_TARGET ${triple})
find_program(CMAKE_AR llvm-ar HINTS ${llvm} REQUIRED)
find_program(CMAKE_RANLIB llvm-ranlib HINTS ${llvm} REQUIRED)
# llvm-objcopy cannot rename COFF sections yet.
set(CMAKE_OBJCOPY ${triple}-objcopy CACHE FILEPATH "")
# Resources are data, not code under test: the one resource compiler serves both.
set(CMAKE_RC_COMPILER ${triple}-windres)

# mingw-w64's own tree, and the GCC folder that holds its libgcc and C++
# headers: clang does not find the latter under Debian's "12-win32" name, and
# would otherwise fall back to the host's headers.
execute_process(COMMAND ${triple}-gcc -print-libgcc-file-name
                OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
get_filename_component(gcc_dir ${libgcc} DIRECTORY)
set(sysroot_flags "--sysroot=/usr/${triple}")
set(CMAKE_C_FLAGS_INIT "${sysroot_flags}")
set(CMAKE_CXX_FLAGS_INIT
    "${sysroot_flags} -isystem ${gcc_dir}/include/c++ -isystem ${gcc_dir}/include/c++/${triple}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -L${gcc_dir}")

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Freestanding x86-64 PE32+ images for UEFI, built with clang and lld-link.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_AR llvm-ar)
set(CMAKE_RANLIB llvm-ranlib)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(SETUP_SYNC_FIRMWARE ON)

find_program(LLD_LINK lld-link REQUIRED)

set(CMAKE_CXX_FLAGS_INIT
    "--target=x86_64-unknown-windows -ffreestanding -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit \
-mno-red-zone -mcmodel=small -mno-implicit-float -mno-stack-arg-probe -fshort-wchar -fno-stack-protector \
-fno-builtin -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections")
# Size first: -Oz, and link-time optimisation so the per-driver binding
# tables fold into code and dead paths across files disappear.
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-Oz -flto")

set(CMAKE_EXECUTABLE_SUFFIX_CXX .efi)
# Clang posing as MSVC on a generic system gets no header dependency
# tracking from CMake; without it a changed header rebuilds nothing.
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_CXX_DEPFILE_FORMAT gcc)
set(CMAKE_CXX_OUTPUT_EXTENSION .obj)
# The layout firmware loaders expect of every image: relocatable, image
# base 0, 4 KiB sections for memory protection, 32-byte file alignment.
# A zero timestamp keeps the image reproducible without the debug directory
# /Brepro would add. Constants join the code (read-only, never writable);
# data stays apart. Subsystem and entry come per target.
set(CMAKE_CXX_LINK_EXECUTABLE
    "${LLD_LINK} /nologo /nodefaultlib /dll /driver /base:0 /align:4096 /filealign:32 /opt:ref /opt:icf \
/timestamp:0 /merge:.rdata=.text /wx <LINK_FLAGS> /out:<TARGET> <OBJECTS> <LINK_LIBRARIES>")

# The hosted build: the shell as a native library, the hosted firmware, the
# uefi-shell program, the firmware images (nested build) and the tests.
option(SHELL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(SHELL_BUILD_EFI "Build Shell.efi and the test images" ON)
option(SHELL_FUZZ "Build the libFuzzer targets (clang; coverage and sanitizers on everything)" OFF)

add_compile_options(-Wall -Wextra)
# Debug information valgrind can read (the version Debian ships stumbles over
# clang's default DWARF 5).
add_compile_options($<$<CXX_COMPILER_ID:Clang>:-gdwarf-4>)
if(SHELL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SHELL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

shell_string_packages(${CMAKE_BINARY_DIR} SHELL_STRING_GENERATED)

# The shell core and its libraries, freestanding, as a native static library.
add_library(shellcore STATIC ${SHELL_SOURCES} ${SHELL_STRING_GENERATED})
target_include_directories(shellcore PUBLIC ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
target_compile_options(shellcore PRIVATE ${SHELL_FREESTANDING_FLAGS})

# The hosted firmware: ordinary C++ with the standard library. An object
# library, so that every service file's self-registration is linked in.
file(GLOB HOSTED_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Hosted/*.cpp)
list(REMOVE_ITEM HOSTED_SOURCES ${CMAKE_SOURCE_DIR}/Platform/Hosted/Main.cpp)
add_library(hostedfw OBJECT ${HOSTED_SOURCES})
target_include_directories(hostedfw PUBLIC ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR})

add_executable(uefi-shell ${CMAKE_SOURCE_DIR}/Platform/Hosted/Main.cpp)
target_link_libraries(uefi-shell PRIVATE hostedfw shellcore)

if(SHELL_BUILD_EFI)
  include(ExternalProject)
  ExternalProject_Add(efi-images
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/efi
    CMAKE_ARGS -DSHELL_EFI_BUILD=ON -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/EfiToolchain.cmake
               -DCMAKE_BUILD_TYPE=Release -G Ninja
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  set(EFI_IMAGE_DIR ${CMAKE_BINARY_DIR}/efi)
endif()

enable_testing()
if(EXISTS ${CMAKE_SOURCE_DIR}/Tests/CMakeLists.txt)
  add_subdirectory(Tests)
endif()
# Fuzz targets and their replay over the kept inputs (Tests/Fuzz).
if(EXISTS ${CMAKE_SOURCE_DIR}/Tests/Fuzz/CMakeLists.txt)
  add_subdirectory(Tests/Fuzz)
endif()
if(EXISTS ${CMAKE_SOURCE_DIR}/Tests/Sweep/CMakeLists.txt)
  add_subdirectory(Tests/Sweep)
endif()

# Benchmark programs (bench/*.cpp), run by the scripts next to them.
if(EXISTS ${CMAKE_SOURCE_DIR}/bench/CMakeLists.txt)
  add_subdirectory(bench)
endif()

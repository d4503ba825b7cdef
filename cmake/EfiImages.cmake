# Shell.efi and the project's test images, built with cmake/EfiToolchain.cmake.
# Only the freestanding headers of the MinGW C++ library are used, and U-Boot
# runs images with SSE disabled, so no SSE or x87-dependent code is allowed.
set(MINGW_CXX_INCLUDE /usr/lib/gcc/x86_64-w64-mingw32/12-win32/include/c++)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir OUTPUT_VARIABLE CLANG_RESOURCE_DIR
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT EXISTS ${MINGW_CXX_INCLUDE}/new)
  message(FATAL_ERROR "The C++ headers of g++-mingw-w64-x86-64 are missing (${MINGW_CXX_INCLUDE}).")
endif()

set(EFI_COMPILE_FLAGS
  ${SHELL_FREESTANDING_FLAGS}
  -fno-stack-protector -fshort-wchar -mno-red-zone -mno-sse -mno-mmx
  -fno-builtin-printf -ffunction-sections -fdata-sections -Os
  -nostdinc -isystem${MINGW_CXX_INCLUDE} -isystem${MINGW_CXX_INCLUDE}/x86_64-w64-mingw32
  -isystem${CLANG_RESOURCE_DIR}/include)
set(EFI_LINK_FLAGS -nostdlib -fuse-ld=lld -Wl,--subsystem,efi_application -Wl,--entry,EfiMain
  -Wl,--gc-sections -s)

shell_string_packages(${CMAKE_BINARY_DIR} SHELL_STRING_GENERATED)
file(GLOB EFI_GLUE_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Platform/Efi/*.cpp)

function(efi_image NAME)
  cmake_parse_arguments(IMG "" "SUBSYSTEM" "SOURCES" ${ARGN})
  add_executable(${NAME} ${IMG_SOURCES} ${EFI_GLUE_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_SOURCE_DIR}/Include ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR})
  target_compile_options(${NAME} PRIVATE ${EFI_COMPILE_FLAGS})
  set(Flags ${EFI_LINK_FLAGS})
  if(IMG_SUBSYSTEM)
    list(TRANSFORM Flags REPLACE "efi_application" "${IMG_SUBSYSTEM}")
  endif()
  target_link_options(${NAME} PRIVATE ${Flags})
  set_target_properties(${NAME} PROPERTIES SUFFIX ".efi")
endfunction()

efi_image(Shell SOURCES ${SHELL_SOURCES} ${SHELL_STRING_GENERATED} ${CMAKE_SOURCE_DIR}/Platform/Efi/Entry/ShellImage.cpp)

# Test images: every directory under Tests/Images is one image made of its
# sources and the shell's support layer. A file named DRIVER in the
# directory makes it a boot-service driver instead of an application.
file(GLOB TEST_IMAGE_DIRS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/Tests/Images/*)
foreach(Dir ${TEST_IMAGE_DIRS})
  if(IS_DIRECTORY ${Dir})
    get_filename_component(Name ${Dir} NAME)
    file(GLOB Sources CONFIGURE_DEPENDS ${Dir}/*.cpp)
    set(Subsystem "")
    if(EXISTS ${Dir}/DRIVER)
      set(Subsystem efi_boot_service_driver)
    endif()
    efi_image(${Name} SUBSYSTEM ${Subsystem} SOURCES ${Sources} ${CMAKE_SOURCE_DIR}/Library/Support/Memory.cpp
              ${CMAKE_SOURCE_DIR}/Library/Support/Text.cpp)
  endif()
endforeach()

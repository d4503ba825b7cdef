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

# Resources: an image carries an HII package list as the data of an "HII"
# resource, which the firmware's loader offers as the image's package-list
# protocol. The resource compiler turns a .rc file into an object holding
# the .rsrc section.
find_program(EFI_RESOURCE_COMPILER NAMES llvm-windres llvm-windres-14 x86_64-w64-mingw32-windres)

# The object of an image's resources: Resource.rc of the directory when it
# has one (written by hand, for instance to carry a broken list), else one
# generated for the package list made from Manual.txt. Gives "" when the
# directory has neither.
function(efi_image_resources Dir Name OUT_VAR)
  set(${OUT_VAR} "" PARENT_SCOPE)
  set(Work ${CMAKE_BINARY_DIR}/Resources/${Name})
  set(Depends)
  if(EXISTS ${Dir}/Manual.txt)
    set(List ${Work}/${Name}.hpk)
    add_custom_command(OUTPUT ${List}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${Work}
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tools/MakeStrings.py --package-list ${Dir}/Manual.txt ${List}
      DEPENDS ${Dir}/Manual.txt ${CMAKE_SOURCE_DIR}/Tools/MakeStrings.py
      COMMENT "Package list of ${Name}")
    list(APPEND Depends ${List})
  endif()
  if(EXISTS ${Dir}/Resource.rc)
    set(Script ${Dir}/Resource.rc)
  elseif(EXISTS ${Dir}/Manual.txt)
    set(Script ${Work}/Resource.rc)
    file(MAKE_DIRECTORY ${Work})
    file(WRITE ${Script}.in "1 HII \"${Name}.hpk\"\n")
    configure_file(${Script}.in ${Script} COPYONLY)
  else()
    return()
  endif()
  if(NOT EFI_RESOURCE_COMPILER)
    message(FATAL_ERROR "Image ${Name} has resources, but no resource compiler (llvm-windres) was found.")
  endif()
  set(Object ${Work}/Resource.o)
  add_custom_command(OUTPUT ${Object}
    COMMAND ${EFI_RESOURCE_COMPILER} --no-preprocess -I ${Work} -I ${Dir} ${Script} -o ${Object}
    WORKING_DIRECTORY ${Work}
    DEPENDS ${Script} ${Depends}
    COMMENT "Resources of ${Name}")
  set_source_files_properties(${Object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${OUT_VAR} ${Object} PARENT_SCOPE)
endfunction()

# Test images: every directory under Tests/Images is one image made of its
# sources and the shell's support layer. A file named DRIVER in the
# directory makes it a boot-service driver instead of an application;
# Manual.txt or Resource.rc gives it resources (see efi_image_resources).
file(GLOB TEST_IMAGE_DIRS LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/Tests/Images/*)
foreach(Dir ${TEST_IMAGE_DIRS})
  if(IS_DIRECTORY ${Dir})
    get_filename_component(Name ${Dir} NAME)
    file(GLOB Sources CONFIGURE_DEPENDS ${Dir}/*.cpp)
    efi_image_resources(${Dir} ${Name} Resources)
    list(APPEND Sources ${Resources})
    set(Subsystem "")
    if(EXISTS ${Dir}/DRIVER)
      set(Subsystem efi_boot_service_driver)
    endif()
    efi_image(${Name} SUBSYSTEM ${Subsystem} SOURCES ${Sources} ${CMAKE_SOURCE_DIR}/Library/Support/Memory.cpp
              ${CMAKE_SOURCE_DIR}/Library/Support/Text.cpp)
  endif()
endforeach()

# The source lists both builds share. New files are picked up by globbing so
# that adding a command or a firmware service needs no build edits.
file(GLOB_RECURSE SHELL_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Application/*.cpp
  ${CMAKE_SOURCE_DIR}/Library/*.cpp)
file(GLOB_RECURSE SHELL_STRING_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/Application/*Strings.txt
  ${CMAKE_SOURCE_DIR}/Library/*Strings.txt)

# Flags for the shell's own sources on both builds: freestanding C++, no
# exceptions, no RTTI, no thread-safe statics (there is one thread).
set(SHELL_FREESTANDING_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -Wall -Wextra)

# Generates a group's string package: <Name>Strings.txt -> <Name>Strings.h/.cpp
# in ${OUT_DIR}/Strings, appending the generated source to ${OUT_VAR}.
function(shell_string_packages OUT_DIR OUT_VAR)
  set(Generated)
  foreach(Source ${SHELL_STRING_SOURCES})
    get_filename_component(Base ${Source} NAME_WE)
    set(Header ${OUT_DIR}/Strings/${Base}.h)
    set(Body ${OUT_DIR}/Strings/${Base}.cpp)
    add_custom_command(
      OUTPUT ${Header} ${Body}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${OUT_DIR}/Strings
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/Tools/MakeStrings.py ${Source} ${Header} ${Body}
      DEPENDS ${Source} ${CMAKE_SOURCE_DIR}/Tools/MakeStrings.py
      COMMENT "String package ${Base}")
    list(APPEND Generated ${Body})
  endforeach()
  set(${OUT_VAR} ${Generated} PARENT_SCOPE)
endfunction()

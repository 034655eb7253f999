# kov_library(NAME [FOLDER_INCLUDES] DIRS dir... DEPS target...)
# A static library made of every .c/.cpp file in the given folders; the
# folders themselves are its public include directories, so a file dropped
# into a folder needs no edit here. With FOLDER_INCLUDES the library's own
# folder is its one include directory instead, and includes name the folder
# a header lives in ("tunnel/CKovNATTunnelVPN.h"). A folder that does not exist (yet) is
# left out of the include directories (its sources are still looked for at
# every build, so creating it needs no edit either).
function(kov_library name)
  cmake_parse_arguments(KL "FOLDER_INCLUDES" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  set(dirs)
  foreach(dir IN LISTS KL_DIRS)
    if(IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  foreach(dir IN LISTS KL_DIRS)
    file(GLOB found CONFIGURE_DEPENDS
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c")
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  if(KL_FOLDER_INCLUDES)
    target_include_directories(${name} ${scope} "${CMAKE_CURRENT_SOURCE_DIR}")
  else()
    foreach(dir IN LISTS dirs)
      target_include_directories(${name} ${scope} "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
    endforeach()
  endif()
  if(KL_DEPS)
    target_link_libraries(${name} ${scope} ${KL_DEPS})
  endif()
endfunction()

# kov_library(NAME DIRS dir... DEPS target...)
# A static library made of every .c/.cpp file in the given folders; the
# folders themselves are its public include directories, so a file dropped
# into a folder needs no edit here. A folder that does not exist (yet) is
# left out of the include directories (its sources are still looked for at
# every build, so creating it needs no edit either).
function(kov_library name)
  cmake_parse_arguments(KL "" "" "DIRS;DEPS" ${ARGN})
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
  foreach(dir IN LISTS dirs)
    target_include_directories(${name} ${scope} "${CMAKE_CURRENT_SOURCE_DIR}/${dir}")
  endforeach()
  if(KL_DEPS)
    target_link_libraries(${name} ${scope} ${KL_DEPS})
  endif()
endfunction()

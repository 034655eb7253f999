# Source files the unity build (KOV_UNITY_BUILD) compiles on their own:
# their file-local names clash with those of a neighbour in a batch, or
# overload a file-local helper of the same name in another file of the same
# library (in one batch a call could then quietly pick the other file's), or
# open a namespace with `using namespace` for the files after them, or give
# a type of external linkage a member of a file-local type (a warning when
# the file is not the main one).
# Paths are relative to the project's source folder.
set(KOV_UNITY_SKIP
)
set(KOV_UNITY_TARGET_DIRS platform libs/common win10/common libs/kovms/common
    libs/kovms/kovmsservice win10/apps/tirnel win10/apps/velmora platform/host)
if(KOV_UNITY_SKIP)
  list(TRANSFORM KOV_UNITY_SKIP PREPEND "${PROJECT_SOURCE_DIR}/")
  foreach(dir IN LISTS KOV_UNITY_TARGET_DIRS)
    set_source_files_properties(${KOV_UNITY_SKIP} DIRECTORY "${dir}"
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endif()

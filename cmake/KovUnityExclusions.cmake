# Source files the unity build (KOV_UNITY_BUILD) compiles on their own, for
# a file that cannot share a batch with its neighbours (for instance one that
# opens a namespace with `using namespace` for the files after it). None does
# today; the test build.file_local_names keeps file-local names from clashing
# between files of one library, so a clash is no reason to add a file here.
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

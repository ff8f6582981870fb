# Puts a fresh copy of the folder FROM at TO, every file exactly as it is
# there: nothing of the build is laid over it, so a model file a user
# dropped into resources/models/ is the one beside the program.
#   cmake -DFROM=<folder> -DTO=<folder> -P copy_folder.cmake
if(NOT IS_DIRECTORY "${FROM}" OR TO STREQUAL "")
  message(FATAL_ERROR "copy_folder: FROM must be a folder and TO a path")
endif()
file(REMOVE_RECURSE "${TO}")
file(COPY "${FROM}/" DESTINATION "${TO}")

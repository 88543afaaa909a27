# Fails when a file of one source folder includes a project header from a folder that folder may
# not depend on. Run by the build for every library (see vorlane_library in CMakeLists.txt), so a
# wrong include stops the build at once instead of surfacing as a tangle later.
#   -DFOLDER=name  -DALLOWED=a;b;c  -DFILES=path;path  -DSTAMP=file
cmake_policy(SET CMP0057 NEW)  # IN_LIST
foreach(file IN LISTS FILES)
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*$" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      message(FATAL_ERROR "${file}: include \"${header}\" by its folder path (src/<folder>/...)")
    endif()
    string(REGEX REPLACE "/.*$" "" folder "${header}")
    if(NOT folder STREQUAL "${FOLDER}" AND NOT folder IN_LIST ALLOWED)
      message(FATAL_ERROR "${file}: src/${FOLDER} may not include \"${header}\" "
                          "(it may include: ${FOLDER} ${ALLOWED})")
    endif()
  endforeach()
endforeach()
# Make-based generators, unlike Ninja, do not create the folders of custom outputs.
get_filename_component(stamp_dir "${STAMP}" DIRECTORY)
file(MAKE_DIRECTORY "${stamp_dir}")
file(TOUCH "${STAMP}")

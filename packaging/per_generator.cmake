# SPDX-License-Identifier: Apache-2.0
# Read by CPack once for each generator: the .tar.gz adds the licence text to what the plain
# install lays out.
if(CPACK_GENERATOR STREQUAL "TGZ")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 queldrin_build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 queldrin_project)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${queldrin_build_dir} ${queldrin_project} licence_text /)
endif()

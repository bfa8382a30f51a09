# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where, and the packages CPack makes of it: a .deb and a .tar.gz from
# the Linux build, a .zip of the .exe and a short text from the Windows build.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME queldrin-scanner)
set(CPACK_PACKAGE_VENDOR "Queldrin Scanner developers")
set(CPACK_PACKAGE_CONTACT "Queldrin Scanner developers <maintainers@queldrin-scanner.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "report executable files whose bits score low")
set(CPACK_PACKAGE_DESCRIPTION
"Queldrin Scanner walks the whole tree below one folder and scores every
regular file named *.exe smaller than 10 MiB by a fixed test on the pairs
of adjacent bits of its contents. Every file whose score is 200000 or less
is reported as a bad file; the run ends with a summary of the files scanned,
bad and good, and waits for one word before it exits. Links to folders are
never entered, special files are passed over, and no file name can forge a
report line.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  # The zip holds the program and how to run it, side by side at its top.
  install(TARGETS queldrin-scanner RUNTIME DESTINATION .)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/how-to-run.txt ${CMAKE_BINARY_DIR}/how-to-run.txt
                 @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/how-to-run.txt DESTINATION .)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt COPYONLY)
  install(FILES ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME windows-x64)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  install(TARGETS queldrin-scanner RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # As Debian's own packages are stripped: the compilers' .comment and the bare .note sections go.
  if(CMAKE_OBJCOPY)
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
                    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/queldrin-scanner\")")
  endif()
  # Completion of the options and of folder names in bash.
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/queldrin-scanner.bash-completion
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions RENAME queldrin-scanner)
  # Manual pages and changelogs are installed compressed, as Debian's policy asks; man reads
  # queldrin-scanner.1.gz as it reads an uncompressed page. gzip -n leaves out the time stamp.
  configure_file(${CMAKE_CURRENT_LIST_DIR}/queldrin-scanner.1 ${CMAKE_BINARY_DIR}/queldrin-scanner.1
                 @ONLY)
  find_program(QUELDRIN_GZIP gzip REQUIRED)
  set(queldrin_compressed ${CMAKE_BINARY_DIR}/queldrin-scanner.1.gz ${CMAKE_BINARY_DIR}/changelog.gz)
  add_custom_command(
    OUTPUT ${queldrin_compressed}
    COMMAND ${QUELDRIN_GZIP} -9nc ${CMAKE_BINARY_DIR}/queldrin-scanner.1 > queldrin-scanner.1.gz
    COMMAND ${QUELDRIN_GZIP} -9nc ${CMAKE_CURRENT_LIST_DIR}/changelog > changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/queldrin-scanner.1 ${CMAKE_CURRENT_LIST_DIR}/changelog
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    VERBATIM)
  add_custom_target(queldrin_documents ALL DEPENDS ${queldrin_compressed})
  install(FILES ${CMAKE_BINARY_DIR}/queldrin-scanner.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  set(queldrin_docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/queldrin-scanner)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_BINARY_DIR}/changelog.gz
          DESTINATION ${queldrin_docdir})
  # The .tar.gz carries the licence's text as LICENSE.txt at its top; the .deb points at the
  # system's copy in its copyright file, as Debian's policy asks, so the text is a component of its
  # own that a plain install leaves out and only the .tar.gz asks for (packaging/per_generator.cmake).
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
          COMPONENT licence_text EXCLUDE_FROM_ALL)
  set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/per_generator.cmake)
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()

include(CPack)

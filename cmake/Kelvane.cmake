# kelvane_test(NAME SOURCES... [LIBS ...]): one GoogleTest executable run by CTest.
function(kelvane_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE kelvane-platform GTest::gtest GTest::gtest_main ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "KELVANE_STAGE=${KELVANE_STAGE};KELVANE_BIN=${CMAKE_BINARY_DIR}" TIMEOUT 600)
  if(T_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(kelvane_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()

# The installed layout, relative to the prefix so that an installed tree can be moved:
#   bin/                    kelvane-sim, kelvane-prefs
#   lib/kelvane/            their shared libraries (the programs' run path is $ORIGIN-relative)
#   lib/kelvane/stage/      the phone's files, which the hosts copy into a device root (they
#                           hold code, so they sit with the libraries)
#   share/man/              the manual pages
# The `device` component installs the phone's files themselves under the prefix, which is then
# a device root: cmake --install build --component device --prefix ROOT.
set(KELVANE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/kelvane)
set(KELVANE_INSTALL_STAGEDIR ${CMAKE_INSTALL_LIBDIR}/kelvane/stage)
file(RELATIVE_PATH KELVANE_LIBDIR_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${KELVANE_INSTALL_LIBDIR})
# How a program finds the stage from its own folder, installed and in the build tree.
file(RELATIVE_PATH KELVANE_STAGE_FROM_BINDIR ${CMAKE_INSTALL_FULL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${KELVANE_INSTALL_STAGEDIR})
file(RELATIVE_PATH KELVANE_BUILD_STAGE_FROM_BINDIR ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
  ${KELVANE_STAGE})

# kelvane_install_program(TARGET): a program in bin/ that finds its libraries in lib/kelvane/.
function(kelvane_install_program target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${KELVANE_LIBDIR_FROM_BINDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

# kelvane_install_library(TARGET): a shared library of the programs, in lib/kelvane/.
function(kelvane_install_library target)
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${target} LIBRARY DESTINATION ${KELVANE_INSTALL_LIBDIR})
endfunction()

# kelvane_install_device(TARGETS|FILES ... DESTINATION PATH): a file of the phone at PATH of
# the device root, installed into the stage and in the `device` component. Loadable modules get
# no run path of their own: they are loaded into a host that has already loaded the libraries
# they need, wherever the device root lies.
function(kelvane_install_device)
  cmake_parse_arguments(D "" "DESTINATION" "TARGETS;FILES" ${ARGN})
  if(D_TARGETS)
    install(TARGETS ${D_TARGETS} LIBRARY DESTINATION ${KELVANE_INSTALL_STAGEDIR}/${D_DESTINATION})
    install(TARGETS ${D_TARGETS} LIBRARY DESTINATION ${D_DESTINATION}
      COMPONENT device EXCLUDE_FROM_ALL)
  endif()
  if(D_FILES)
    install(FILES ${D_FILES} DESTINATION ${KELVANE_INSTALL_STAGEDIR}/${D_DESTINATION})
    install(FILES ${D_FILES} DESTINATION ${D_DESTINATION} COMPONENT device EXCLUDE_FROM_ALL)
  endif()
endfunction()

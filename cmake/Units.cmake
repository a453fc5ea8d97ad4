# tessaran_unit(<target> SOURCES ... [DEPS ...])
#   One static library per unit; sources include headers relative to the repository root.
function(tessaran_unit name)
  cmake_parse_arguments(U "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${U_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${U_DEPS} PRIVATE ${U_PRIVATE_DEPS})
endfunction()

# tessaran_test(<target> SOURCES ... [DEPS ...] [TIMEOUT seconds])
#   A GoogleTest executable; every test case becomes a CTest test bounded in time.
function(tessaran_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "TESSARAN_BIN=${PROJECT_BINARY_DIR}/bin/tessaran;VENDRIK_BIN=${PROJECT_BINARY_DIR}/bin/vendrik;TESSARAN_SOURCE=${PROJECT_SOURCE_DIR}")
endfunction()

# tessaran_e2e(<name> <script.py> [TIMEOUT seconds])
#   An end-to-end test: a Python unittest module that starts the real binaries on loopback.
function(tessaran_e2e name script)
  cmake_parse_arguments(E "" "TIMEOUT" "" ${ARGN})
  if(NOT E_TIMEOUT)
    set(E_TIMEOUT 120)
  endif()
  add_test(NAME e2e.${name}
    COMMAND ${Python3_EXECUTABLE} -m unittest -v ${script}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(e2e.${name} PROPERTIES TIMEOUT ${E_TIMEOUT}
    ENVIRONMENT "TESSARAN_BIN=${PROJECT_BINARY_DIR}/bin/tessaran;VENDRIK_BIN=${PROJECT_BINARY_DIR}/bin/vendrik;TESSARAN_SOURCE=${PROJECT_SOURCE_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()

# tessaran_bench(<target> SOURCES ... [DEPS ...])
#   A Google Benchmark executable, built into build/bench and run by `make bench`.
function(tessaran_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark Threads::Threads)
endfunction()

# tessaran_link_closure(<target> <out-var>)
#   Every target that <target> links, directly or through others (for tests of the build graph).
function(tessaran_link_closure target out)
  set(seen "")
  set(pending ${target})
  list(LENGTH pending left)
  while(left GREATER 0)
    list(POP_FRONT pending current)
    list(LENGTH pending left)
    if(NOT TARGET ${current} OR current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    get_target_property(links ${current} INTERFACE_LINK_LIBRARIES)
    if(NOT links)
      continue()
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      list(APPEND pending ${link})
    endforeach()
    list(LENGTH pending left)
  endwhile()
  list(REMOVE_ITEM seen ${target})
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

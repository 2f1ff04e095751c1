include(CTest)
include(GoogleTest)

# Per-test time limits in seconds (each TEST of GoogleTest is one ctest test).
set(PELLORA_TEST_TIMEOUT_UNIT 60 CACHE STRING "Time limit of one unit test, seconds")
set(PELLORA_TEST_TIMEOUT_SLOW 300 CACHE STRING "Time limit of one engine, pubsub or browser test, seconds")

# pellora_add_test(NAME <target> SOURCES ... LIBS ... [LABELS ...])
# Tests are discovered when ctest runs, so building stays fast.
function(pellora_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT PELLORA_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} pellora_options GTest::gmock GTest::gtest_main)
  set(props "")
  if(T_LABELS)
    set(props LABELS "${T_LABELS}")
  endif()
  # Engine tests share one Podman (its containers, volumes and sweeps): run them one at a time,
  # beside the unit tests. Browser tests run a whole agent, whose start-up sweeps the engine too.
  if("engine" IN_LIST T_LABELS OR "browser" IN_LIST T_LABELS)
    list(APPEND props RESOURCE_LOCK container_engine)
  endif()
  # The desktop libraries leak at exit (fontconfig): suppressed for those tests and the programs
  # they start, which inherit the environment.
  if("desktop" IN_LIST T_LABELS)
    list(APPEND props ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan_desktop.supp")
  endif()
  # A hung unit test fails in a minute; tests against a real engine, emulator or browser get longer.
  set(timeout ${PELLORA_TEST_TIMEOUT_UNIT})
  foreach(slow engine pubsub browser desktop)
    if(slow IN_LIST T_LABELS)
      set(timeout ${PELLORA_TEST_TIMEOUT_SLOW})
    endif()
  endforeach()
  gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props} TIMEOUT ${timeout})
endfunction()

# One test executable per *_test.cc below DIR, named <PREFIX>_<file>, so one broken test file
# does not hold up the others. Files ending in _engine_test.cc get the label "engine",
# _pubsub_test.cc "pubsub", _browser_test.cc "browser", _desktop_test.cc "desktop". Desktop tests
# link the desktop harness and exist only where it is built (PELLORA_DESKTOP_TESTS). Files whose
# path matches the regular expression EXCLUDE are left to their folder's own rules.
function(pellora_glob_tests)
  cmake_parse_arguments(T "" "DIR;PREFIX;EXCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cc)
  if(T_EXCLUDE)
    list(FILTER tests EXCLUDE REGEX "${T_EXCLUDE}")
  endif()
  foreach(t ${tests})
    get_filename_component(n ${t} NAME_WE)
    set(labels unit)
    set(libs ${T_LIBS})
    if(n MATCHES "_engine_test$")
      set(labels engine)
    elseif(n MATCHES "_pubsub_test$")
      set(labels pubsub)
    elseif(n MATCHES "_browser_test$")
      set(labels browser)
    elseif(n MATCHES "_desktop_test$")
      if(NOT PELLORA_DESKTOP_TESTS)
        continue()
      endif()
      set(labels desktop)
      # The agent's end-to-end runs sweep the shared engine at start-up.
      if(n MATCHES "^agent_")
        list(APPEND labels engine)
      endif()
      list(APPEND libs pellora_desktop_testsupport)
    endif()
    pellora_add_test(NAME ${T_PREFIX}_${n} SOURCES ${t} LIBS ${libs} LABELS ${labels})
  endforeach()
endfunction()

# Library sources: every .cc below DIR except tests.
function(pellora_glob_sources out dir)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

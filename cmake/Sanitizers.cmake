# Sanitized builds: TESSALY_SANITIZE=thread (ThreadSanitizer) or address (AddressSanitizer together
# with UndefinedBehaviorSanitizer) instruments every C and C++ target of the tree; empty builds plain.
set(TESSALY_SANITIZE "" CACHE STRING "Instrument every target: thread, or address (with undefined)")
set_property(CACHE TESSALY_SANITIZE PROPERTY STRINGS "" thread address)

if(TESSALY_SANITIZE STREQUAL "thread")
  set(TESSALY_SANITIZE_FLAGS -fsanitize=thread)
elseif(TESSALY_SANITIZE STREQUAL "address")
  # Undefined behaviour stops the program at once instead of printing and carrying on, so a test
  # cannot pass over it. The dynamic-type check (vptr) stays off: it makes every library that calls
  # the application object need that class's type information, which only the application's own
  # library holds, and the engine and driver libraries are linked without it.
  set(TESSALY_SANITIZE_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-sanitize=vptr)
elseif(TESSALY_SANITIZE)
  message(FATAL_ERROR "TESSALY_SANITIZE is \"${TESSALY_SANITIZE}\"; use thread, address or nothing (OFF)")
endif()

# TESSALY_TEST_LAUNCHER goes in front of every test command: in a sanitized build it is
# scripts/sanitized-run, which sets the sanitizers' options and fails a test on a report from any
# process the test started. Tests whose command is a built program get it through the emulator
# property; tests whose command is a script put ${TESSALY_TEST_LAUNCHER} in front themselves.
set(TESSALY_TEST_LAUNCHER "")
# Sanitized programs run several times slower: ctest time limits of a sanitized tree are this many
# times those of the plain tree (tessaly_timeout), as are tests' own waits (TESSALY_TIMEOUT_SCALE in
# the environment, which scripts/sanitized-run sets).
set(TESSALY_TIMEOUT_SCALE 1)
if(TESSALY_SANITIZE STREQUAL "address")
  set(TESSALY_TIMEOUT_SCALE 3)
elseif(TESSALY_SANITIZE STREQUAL "thread")
  set(TESSALY_TIMEOUT_SCALE 6)
endif()
# tessaly_timeout(VAR SECONDS): VAR is the ctest time limit for a test that needs SECONDS when plain.
function(tessaly_timeout out seconds)
  math(EXPR scaled "${seconds} * ${TESSALY_TIMEOUT_SCALE}")
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()
if(TESSALY_SANITIZE_FLAGS)
  add_compile_options(${TESSALY_SANITIZE_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${TESSALY_SANITIZE_FLAGS})
  set(TESSALY_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/sanitized-run ${TESSALY_SANITIZE}
                            ${CMAKE_BINARY_DIR}/sanitizer-reports)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSALY_TEST_LAUNCHER})
endif()
if(TESSALY_SANITIZE STREQUAL "address")
  # UndefinedBehaviorSanitizer's reports into the same directory as the others (see the file).
  add_library(tessaly_ubsan_report OBJECT ${CMAKE_SOURCE_DIR}/tests/sanitizers/UbsanReportPath.cpp)
  link_libraries(tessaly_ubsan_report ${CMAKE_DL_LIBS})
endif()

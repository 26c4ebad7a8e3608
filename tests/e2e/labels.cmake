# Read by CTest after the discovered install tests were added: the one that
# runs the launcher under Xvfb starts the splash threads, so the
# ThreadSanitizer pass (scripts/test --tsan) runs it.
foreach(test IN LISTS e2e_install_TESTS)
  if(test MATCHES "InTheRealJvm")
    set_tests_properties(${test} PROPERTIES LABELS threads)
  endif()
endforeach()

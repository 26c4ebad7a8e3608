# Read by CTest after the discovered tests were added: the install test that
# runs the launcher under Xvfb starts the splash threads, and the web server
# test has the launcher download over TLS on its worker thread, so the
# ThreadSanitizer pass (scripts/test --tsan) runs them.
foreach(test IN LISTS e2e_install_TESTS)
  if(test MATCHES "InTheRealJvm")
    set_tests_properties(${test} PROPERTIES LABELS threads)
  endif()
endforeach()
if(e2e_webserver_TESTS)
  set_tests_properties(${e2e_webserver_TESTS} PROPERTIES LABELS threads)
endif()

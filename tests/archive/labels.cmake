# Read by CTest after the discovered tests were added: the range hash runs a
# helper thread, so its tests join the ThreadSanitizer pass.
if(rangehash_test_TESTS)
  set_tests_properties(${rangehash_test_TESTS} PROPERTIES LABELS threads)
endif()

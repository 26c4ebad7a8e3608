# Read by CTest after the discovered tests were added: the range hash runs
# helper threads, so its tests, and those of the LZMA step that drives it,
# join the ThreadSanitizer pass.
foreach(tests IN ITEMS rangehash_test_TESTS lzmastep_test_TESTS)
  if(${tests})
    set_tests_properties(${${tests}} PROPERTIES LABELS threads)
  endif()
endforeach()

# Read by CTest after the discovered splash tests were added: labels them all
# "threads" so the ThreadSanitizer pass (scripts/test --tsan) runs them.
if(splash_tests_TESTS)
  set_tests_properties(${splash_tests_TESTS} PROPERTIES LABELS threads)
endif()

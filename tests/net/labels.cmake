# Read by CTest after the discovered tests were added: every download runs on
# a worker thread, so the downloader's tests join the ThreadSanitizer pass.
if(downloader_test_TESTS)
  set_tests_properties(${downloader_test_TESTS} PROPERTIES LABELS threads)
endif()

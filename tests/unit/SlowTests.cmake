# Included by ctest after the discovered tests' lists (<program>_TESTS): the seconds each slow
# unit test takes, as its COST, so that a run without timings of an earlier one starts it early.
foreach(timed IN ITEMS
    platform_tests:CurlHttpTransportTest.AByteEveryTwelveSecondsForAMinuteArrivesWhole:60
    platform_tests:CurlHttpTransportTest.TwentyOneSecondsOfSilenceIsTransient:21)
  string(REPLACE ":" ";" timed "${timed}")
  list(GET timed 0 program)
  list(GET timed 1 name)
  list(GET timed 2 seconds)
  # A tree that does not build the program (tsan) has no such test.
  list(FIND ${program}_TESTS "${name}" found)
  if(found GREATER -1)
    set_tests_properties(${name} PROPERTIES COST ${seconds})
  endif()
endforeach()

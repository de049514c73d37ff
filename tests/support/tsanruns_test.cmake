# The ThreadSanitizer build's choice of test files (cmake/tsanruns.cmake), on
# a runs file and test files written here: cmake -DWORK=<folder> -P <this>.
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/tsanruns.cmake)
if(NOT WORK)
  message(FATAL_ERROR "WORK (a scratch folder) is not set")
endif()
file(REMOVE_RECURSE ${WORK})

function(tsanruns_expect what got)
  set(want ${ARGN})
  if(NOT "${got}" STREQUAL "${want}")
    message(FATAL_ERROR "${what}: kept [${got}], expected [${want}]")
  endif()
endfunction()

file(WRITE ${WORK}/plain_test.cpp "
TEST(Queue, Push) {}
  TEST_F( LogFixture , Rotates ) {}
")
# The '.' of a pattern is no wildcard: Queue.Push* must not take QueueXPush.
file(WRITE ${WORK}/lookalike_test.cpp "TEST(QueueXPush, Later) {}\n")
file(WRITE ${WORK}/param_test.cpp "
TEST_P(Slices, Wait) {}
INSTANTIATE_TEST_SUITE_P(
    Cut,
    Slices, ::testing::Values(1, 2));
")
file(WRITE ${WORK}/bareparam_test.cpp "
TEST_P(Bare, Runs) {}
INSTANTIATE_TEST_SUITE_P(, Bare, ::testing::Values(1));
")
file(WRITE ${WORK}/typed_test.cpp "
TYPED_TEST(Kinds, Hold) {}
TYPED_TEST_P(Shapes, Fit) {}
INSTANTIATE_TYPED_TEST_SUITE_P(Ints, Shapes, IntTypes);
")
# Only a macro of our own names this test: it is not seen.
file(WRITE ${WORK}/macro_test.cpp "#define OWN_CASE(n) TEST(Own, n) {}\nOWN_CASE(Hidden)\n")
file(GLOB files ${WORK}/*_test.cpp)
list(SORT files)

file(WRITE ${WORK}/runs.txt "
# a comment, then a blank line

one Queue.Push*
  two C?t/Slices.*:-Slices.Wait/1
two Kinds/0.*
three *Fixture.Rot*:Bare.Runs/*
four -Own.*
five Shapes.Fit:Ints/Shapes/?.Fit:Own.*
one *Runs
")
vantoro_tsan_runs(${WORK}/runs.txt)
tsanruns_expect("programs" "${vantoro_tsan_programs}" one two three four five)
tsanruns_expect("one's patterns" "${vantoro_tsan_regexes_one}" "^Queue\\.Push.*$" "^.*Runs$")

vantoro_tsan_selection(kept vantoro_tsan_regexes_one ${files})
tsanruns_expect("one" "${kept}" ${WORK}/bareparam_test.cpp ${WORK}/plain_test.cpp)
vantoro_tsan_selection(kept vantoro_tsan_regexes_two ${files})
tsanruns_expect("two" "${kept}" ${WORK}/param_test.cpp ${WORK}/typed_test.cpp)
vantoro_tsan_selection(kept vantoro_tsan_regexes_three ${files})
tsanruns_expect("three" "${kept}" ${WORK}/bareparam_test.cpp ${WORK}/plain_test.cpp)
vantoro_tsan_selection(kept vantoro_tsan_regexes_four ${files})
tsanruns_expect("four" "${kept}" ${files})
vantoro_tsan_selection(kept vantoro_tsan_regexes_five ${files})
tsanruns_expect("five" "${kept}" ${WORK}/typed_test.cpp)
file(REMOVE_RECURSE ${WORK})

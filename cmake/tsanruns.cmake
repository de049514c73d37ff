# The runs of the ThreadSanitizer pass (tests/tsan-runs.txt: "<program>
# <GoogleTest filter>" a line) and the test files each program needs for them.
# The build of that flavour compiles a program named there from only the files
# that hold a test one of its filters selects (tests/CMakeLists.txt).

# vantoro_tsan_runs(<file>): in the caller's scope, vantoro_tsan_programs (the
# programs the file names) and, for each, vantoro_tsan_regexes_<program>: the
# positive patterns of its filters (those before a '-'; none means all) as
# anchored regular expressions.
function(vantoro_tsan_runs file)
  file(STRINGS ${file} lines)
  set(programs "")
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(NOT line MATCHES "^([^ \t]+)[ \t]+([^ \t]+)$")
      message(FATAL_ERROR "${file}: not \"<program> <filter>\": ${line}")
    endif()
    set(program ${CMAKE_MATCH_1})
    string(REGEX REPLACE "-.*$" "" positive "${CMAKE_MATCH_2}")
    if(positive STREQUAL "")
      set(positive "*")
    endif()
    string(REPLACE ":" ";" globs "${positive}")
    foreach(glob IN LISTS globs)
      string(REGEX REPLACE "([][.+^$(){}|\\])" "\\\\\\1" regex "${glob}")
      string(REPLACE "*" ".*" regex "${regex}")
      string(REPLACE "?" "." regex "${regex}")
      list(APPEND regexes_${program} "^${regex}$")
    endforeach()
    list(APPEND programs ${program})
  endforeach()
  list(REMOVE_DUPLICATES programs)
  foreach(program IN LISTS programs)
    set(vantoro_tsan_regexes_${program} "${regexes_${program}}" PARENT_SCOPE)
  endforeach()
  set(vantoro_tsan_programs "${programs}" PARENT_SCOPE)
endfunction()

# vantoro_tsan_selection(<out> <regexes variable> <file>...): the files that
# define a test whose full name matches one of the regular expressions. The
# names are read from the TEST, TEST_F, TEST_P, TYPED_TEST and TYPED_TEST_P
# lines as GoogleTest makes them: Suite.Name; Prefix/Suite.Name/0 for a
# parameterized test, with each prefix the files instantiate its suite under
# (Suite.Name/0 without one); Suite/0.Name for a typed test and
# Prefix/Suite/0.Name for a type-parameterized one. A test defined through a
# macro of our own, or a pattern on a parameter's printed name, is not seen:
# scripts/test.sh compares each run's tests with the address sanitizer
# build's, which has every file, and fails on a difference.
function(vantoro_tsan_selection out regexes_var)
  # A filter that selects every test needs every file.
  if("^.*$" IN_LIST ${regexes_var})
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  # Prefix/Suite of each parameterized suite the files instantiate (the macro
  # often spans lines).
  set(instances "")
  foreach(s IN LISTS ARGN)
    file(READ ${s} text)
    string(REGEX MATCHALL "INSTANTIATE_(TYPED_)?TEST_SUITE_P\\([ \t\r\n]*[A-Za-z0-9_]*[ \t\r\n]*,[ \t\r\n]*[A-Za-z0-9_]+"
      found "${text}")
    foreach(i IN LISTS found)
      string(REGEX REPLACE "^[^(]*\\([ \t\r\n]*([A-Za-z0-9_]*)[ \t\r\n]*,[ \t\r\n]*([A-Za-z0-9_]+)$" "\\1/\\2" i "${i}")
      list(APPEND instances ${i})
    endforeach()
  endforeach()
  set(kept "")
  foreach(s IN LISTS ARGN)
    file(STRINGS ${s} test_lines
      REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*[A-Za-z0-9_]+[ \t]*,[ \t]*[A-Za-z0-9_]+")
    set(names "")
    foreach(t IN LISTS test_lines)
      string(REGEX MATCH "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \t]*([A-Za-z0-9_]+)[ \t]*,[ \t]*([A-Za-z0-9_]+)" m "${t}")
      set(macro ${CMAKE_MATCH_1})
      set(suite ${CMAKE_MATCH_2})
      set(name ${CMAKE_MATCH_3})
      list(APPEND names "${suite}.${name}")
      if(macro STREQUAL "TYPED_TEST")
        list(APPEND names "${suite}/0.${name}")
      elseif(macro STREQUAL "TEST_P" OR macro STREQUAL "TYPED_TEST_P")
        foreach(i IN LISTS instances)
          if(i MATCHES "/${suite}$")
            if(macro STREQUAL "TEST_P")
              set(n "${i}.${name}/0")
            else()
              set(n "${i}/0.${name}")
            endif()
            string(REGEX REPLACE "^/" "" n "${n}")
            list(APPEND names "${n}")
          endif()
        endforeach()
      endif()
    endforeach()
    set(hit FALSE)
    foreach(n IN LISTS names)
      foreach(r IN LISTS ${regexes_var})
        if(n MATCHES "${r}")
          set(hit TRUE)
          break()
        endif()
      endforeach()
      if(hit)
        list(APPEND kept ${s})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Shared build helpers.

# Warnings stop the build only where VANTORO_WERROR asks (scripts/build.sh, and
# so the test command): a user's build must not break on a warning that a
# newer compiler than ours raises.
# g++ 12 at -O3 (the Release build type) takes the standard library's own
# inlined string copies (replace, insert, the + of a literal and a string) for
# overlapping copies: -Wrestrict warns of "9223372036854775810 or more bytes"
# on sound code such as s.replace(p, 2, ","), a known fault of that compiler.
# That warning is off there alone; every other build, the shipped one (-O2)
# too, keeps it.
set(VANTORO_GXX12_O3 $<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>,$<CONFIG:Release>>)
function(vantoro_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${VANTORO_WERROR}>:-Werror>
                           $<${VANTORO_GXX12_O3}:-Wno-restrict>)
  endif()
endfunction()

# Compiles every file below `dir` into a static library `target` that offers
# findResource("relative/path") (see src/core/resources.h).
function(vantoro_embed_resources target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  # (help/ is installed, not embedded: see cmake/embed.cmake.)
  list(FILTER files EXCLUDE REGEX "^${dir}/help/")
  set(out ${CMAKE_BINARY_DIR}/generated/resources_data.cpp)
  # The pictures are drawn as SVG (images/<name>.svg, listed with their sizes
  # in images/images.txt); the program carries them as PNG at those sizes.
  set(pictures ${CMAKE_BINARY_DIR}/generated/images)
  set(pngs "")
  find_program(RSVG_CONVERT rsvg-convert)
  if(EXISTS ${dir}/images/images.txt)
    if(NOT RSVG_CONVERT)
      message(WARNING "rsvg-convert (librsvg2-bin) is missing: the program is built without its pictures")
    else()
      file(MAKE_DIRECTORY ${pictures})
      file(STRINGS ${dir}/images/images.txt manifest)
      foreach(line ${manifest})
        if(line MATCHES "^([A-Za-z0-9_]+)\t([0-9]+)x([0-9]+)\t")
          set(png ${pictures}/${CMAKE_MATCH_1}.png)
          add_custom_command(
            OUTPUT ${png}
            COMMAND ${RSVG_CONVERT} -w ${CMAKE_MATCH_2} -h ${CMAKE_MATCH_3} -o ${png} ${dir}/images/${CMAKE_MATCH_1}.svg
            DEPENDS ${dir}/images/${CMAKE_MATCH_1}.svg ${dir}/images/images.txt
            COMMENT "Drawing picture ${CMAKE_MATCH_1}")
          list(APPEND pngs ${png})
        endif()
      endforeach()
    endif()
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DPICTURES=${pictures} -DOUT=${out} -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${pngs} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding resources")
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
endfunction()

# The libraries below the windows share one precompiled header, made by the
# first of them (core): they compile with the same flags, so the others reuse
# it. The GUI library compiles with GTK's -pthread, which a header made
# without it does not fit: it makes its own.
set(VANTORO_PCH_HEADERS <nlohmann/json.hpp> <string> <vector> <map> <memory> <functional> <filesystem> <mutex>
  <atomic> <chrono>)
function(vantoro_library_pch target)
  if(NOT VANTORO_PCH)
    return()
  endif()
  if(target STREQUAL "vantoro_core" OR target STREQUAL "vantoro_gui")
    target_precompile_headers(${target} PRIVATE ${VANTORO_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM vantoro_core)
  endif()
endfunction()

# Test programs start once per test (over a thousand times a run): linked as
# plain executables that take only the shared libraries they use, each start
# costs half of what a position-independent program that loads the whole
# desktop stack does (no relocation of the program, no GTK for a core test).
# The programs that link the GUI library share the test header of
# tests/CMakeLists.txt; the others (OWN_PCH) make their own.
function(vantoro_test_program target)
  cmake_parse_arguments(arg "OWN_PCH" "" "" ${ARGN})
  target_link_options(${target} PRIVATE -no-pie -Wl,--as-needed)
  if(NOT VANTORO_PCH)
    return()
  endif()
  if(arg_OWN_PCH)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h> ${VANTORO_PCH_HEADERS})
  else()
    target_precompile_headers(${target} REUSE_FROM vantoro_testpch)
  endif()
endfunction()

# Splits `files` into batches of at most `size` files of even size (9 files
# make two of 5 and 4, not one of 8 and one of 1) and writes each batch as
# one translation unit that includes its files, into `out`. A batch names its
# files relative to `base`, which must be on the include path, so a clone in
# another folder hits the compiler cache as well.
function(vantoro_unity_batches out name base size)
  set(result "")
  set(text "")
  set(count 0)
  set(index 0)
  set(files ${ARGN})
  list(SORT files)
  list(LENGTH files total)
  math(EXPR batches "(${total} + ${size} - 1) / ${size}")
  math(EXPR per "(${total} + ${batches} - 1) / ${batches}")
  set(seen 0)
  foreach(src IN LISTS files)
    file(RELATIVE_PATH rel ${base} ${src})
    string(APPEND text "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    math(EXPR seen "${seen} + 1")
    if(count EQUAL per OR seen EQUAL total)
      set(batch ${CMAKE_BINARY_DIR}/generated/unity/${name}_${index}.cpp)
      file(CONFIGURE OUTPUT ${batch} CONTENT "// Generated by CMake: one batch of source files.\n${text}" @ONLY)
      list(APPEND result ${batch})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

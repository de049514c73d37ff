# Shared build helpers.

function(vantoro_warnings target)
  get_target_property(type ${target} TYPE)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    if(VANTORO_FUZZ)
      # Another compiler warns about other things; the fuzz build must not stop on that.
      target_compile_options(${target} PRIVATE -Wall -Wextra)
    else()
      target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    endif()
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

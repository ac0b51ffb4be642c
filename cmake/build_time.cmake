# What keeps the builds short on two cores (the release, sanitizer and fuzz
# trees each compile the product; the release and sanitizer trees compile the
# test programs too). Measured on the heaviest units: a test unit spends about
# a quarter of its compile parsing gtest, gmock and nlohmann/json and most of
# the rest generating code; a product unit parses little and gains nothing
# from a precompiled header, so only the test programs get one.

# lld links in about a third of the time of the default linker (a test
# program of the release tree: 2.2 s of CPU with ld.bfd, 0.7 s with lld).
# Used when the toolchain accepts it (Debian package lld, in install-deps).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" KAVO_HAVE_LLD)
if(KAVO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(NOT KAVO_BUILD_TESTS)
  return()
endif()

# Test programs carry line tables only in the release tree (as the sanitizer
# trees do): a failing test still points at its file and line, and the
# release tree's test units compile about a third faster than with full debug
# information (variable locations at -O2 are the costly part). The product's
# own units keep full debug information. `-DKAVO_TEST_DEBUG_INFO=-g` brings
# it back for stepping through a test.
set(KAVO_TEST_DEBUG_INFO "-g1" CACHE STRING "Debug information flag of the release tree's test units")

# One precompiled header, built once per tree and reused by every test
# program, so all of them are compiled with the same options (-pthread as
# well: g++ refuses a precompiled header when _REENTRANT differs). Macros the
# header does not use may differ (KAVO_MEDIA_BIN and the like).
# ccache compiles such units too; it caches them in full (direct mode) with
# `sloppiness = pch_defines,time_macros` in its configuration.
option(KAVO_TEST_PCH "Precompile gtest, gmock and nlohmann/json for the test programs" ON)

function(kavo_test_options target)
  target_compile_options(${target} PRIVATE -pthread $<$<CONFIG:RelWithDebInfo>:${KAVO_TEST_DEBUG_INFO}>)
endfunction()

if(KAVO_TEST_PCH)
  add_library(kavo_test_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(kavo_test_pch PRIVATE GTest::gtest GTest::gmock nlohmann_json::nlohmann_json)
  kavo_test_options(kavo_test_pch)
  target_precompile_headers(kavo_test_pch PRIVATE
    <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>
    <chrono> <functional> <map> <memory> <optional> <string> <thread> <variant> <vector>)
endif()

# kavo_test_compile_options(TARGET): the above, for one test program.
function(kavo_test_compile_options target)
  kavo_test_options(${target})
  if(KAVO_TEST_PCH)
    target_precompile_headers(${target} REUSE_FROM kavo_test_pch)
  endif()
endfunction()

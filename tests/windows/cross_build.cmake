# GoogleTest for the Windows cross build. Debian ships it for MinGW only as
# source (package googletest), so it is built here, as static libraries
# linked into each test program, under the names find_package(GTest) gives.
set(KESTRUN_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest source tree for the cross build")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(${KESTRUN_GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
    endif()
endforeach()

# Test programs run under Wine (cmake/toolchains/wine-run) in one Wine server
# for the whole run, started by the fixture "wine": without it each test
# would start a server of its own, and CTest would wait for that server and
# Wine's helper processes, which keep the test's output open, to go away.
# Every Windows test sets FIXTURES_REQUIRED wine, and counts as skipped when
# wine-run exits 77: a 32-bit build on a machine that runs no 32-bit programs.
add_test(NAME wine.server.start
    COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/wineserver.sh start ${CMAKE_CROSSCOMPILING_EMULATOR})
add_test(NAME wine.server.stop COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/wineserver.sh stop)
set_tests_properties(wine.server.start PROPERTIES FIXTURES_SETUP wine SKIP_RETURN_CODE 77)
set_tests_properties(wine.server.stop PROPERTIES FIXTURES_CLEANUP wine)

# Windows has no LD_LIBRARY_PATH: a program finds WinIo32.dll in its own
# folder or in the system folders. So each driver build gets a folder with
# its own copy of the test program and the DLLs it imports, and the test of
# that driver runs the copy in that folder. The folder "none" has no driver.
function(library_test name driver filter)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/library_tests/${driver})
    set(target library_tests_with_${driver})
    if(NOT TARGET ${target})
        set(files $<TARGET_FILE:library_tests> $<TARGET_FILE:Kestrun_IO> $<TARGET_FILE:testdrv_control>)
        if(NOT driver STREQUAL "none")
            list(APPEND files $<TARGET_FILE:test_driver_${driver}>)
        endif()
        add_custom_target(${target} ALL
            COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
            COMMAND ${CMAKE_COMMAND} -E copy_if_different ${files} ${dir}
            VERBATIM)
        add_dependencies(${target} library_tests)
        if(NOT driver STREQUAL "none")
            add_dependencies(${target} test_driver_${driver})
        endif()
    endif()
    add_test(NAME library.${name} COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} ${dir}/library_tests.exe --gtest_filter=${filter} ${ARGN})
    set_tests_properties(library.${name} PROPERTIES FIXTURES_REQUIRED wine SKIP_RETURN_CODE 77
        ENVIRONMENT "KESTRUN_IO_LOCK=Local\\kestrun-io-test-${name}")
endfunction()

# No shipped binary may search the current directory for shared libraries:
# an empty or relative RUNPATH entry would let whoever controls the current
# directory plant a library (or a port-access driver) in the process.
foreach(file IN LISTS FILES)
    execute_process(COMMAND readelf -d ${file} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" path "${entry}")
        string(REPLACE ":" ";" dirs "${path}")
        if(path MATCHES "^:|::|:$" OR path STREQUAL "")
            message(FATAL_ERROR "${file}: an empty entry in '${path}' searches the current directory")
        endif()
        foreach(dir IN LISTS dirs)
            if(NOT dir MATCHES "^(/|\\$ORIGIN)")
                message(FATAL_ERROR "${file}: relative entry '${dir}' in '${path}'")
            endif()
        endforeach()
    endforeach()
endforeach()

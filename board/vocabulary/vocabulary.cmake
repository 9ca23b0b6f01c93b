# kestrun_vocabulary(EMITTER OUTPUT): see board/CMakeLists.txt. A file of its
# own so that the fuzzing project (fuzz/), which builds the product's sources
# apart, makes the same generated files the same way.
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
set(KESTRUN_VOCABULARY_DIR ${CMAKE_CURRENT_LIST_DIR} CACHE INTERNAL "")
set(KESTRUN_VOCABULARY ${CMAKE_CURRENT_LIST_DIR}/../vocabulary.toml CACHE INTERNAL "")
# By path: Python3::Interpreter is seen only below the folder that found it.
set(KESTRUN_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")

function(kestrun_vocabulary emitter output)
    set(dir ${KESTRUN_VOCABULARY_DIR})
    get_filename_component(name ${output} NAME)
    # Every emitter may use the loader and the helpers beside it.
    file(GLOB helpers ${dir}/*.py)
    add_custom_command(OUTPUT ${output}
        COMMAND ${KESTRUN_PYTHON} ${dir}/emit_${emitter}.py ${output}
        DEPENDS ${helpers} ${KESTRUN_VOCABULARY}
        COMMENT "Writing ${name} from the board's vocabulary"
        VERBATIM)
endfunction()

# tarnwick_gbk_texts(<utf8 input> <output>): a build rule that turns a UTF-8
# text file into a pure ASCII one holding the same text as GBK bytes: iconv
# converts it, then GbkEscape.cmake writes every non-ASCII byte (and each
# trail byte) as an octal escape. Add <output> to a target's sources so the
# rule runs before the target compiles.
find_program(ICONV_PROGRAM iconv REQUIRED)

function(tarnwick_gbk_texts input output)
  get_filename_component(_dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ICONV_PROGRAM} -f UTF-8 -t GBK -o ${output}.gbk ${input}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${output}.gbk -DOUTPUT=${output}
            -P ${PROJECT_SOURCE_DIR}/cmake/GbkEscape.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/GbkEscape.cmake
    COMMENT "Converting ${input} to GBK"
    VERBATIM)
endfunction()

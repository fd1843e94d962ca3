# Project-wide settings and the helpers every target uses.

if(WIN32)
  set(TARNWICK_PLATFORM win32)
else()
  set(TARNWICK_PLATFORM posix)
endif()

# Warnings in our own code only; third-party code keeps its own flags. They
# are errors where developers and CI build (the presets); a plain configure
# only prints them, so another compiler's new warning cannot stop a build.
set(TARNWICK_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(TARNWICK_WERROR)
  list(APPEND TARNWICK_WARNINGS -Werror)
endif()

if(TARNWICK_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(TARNWICK_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # g++ warns that ThreadSanitizer does not model atomic_thread_fence, which
  # Asio uses; the fences only order what its atomics already order.
  add_compile_options($<$<CXX_COMPILER_ID:GNU>:-Wno-tsan>)
  add_link_options(-fsanitize=thread)
elseif(TARNWICK_SANITIZE)
  message(FATAL_ERROR "TARNWICK_SANITIZE must be address or thread")
endif()

if(WIN32)
  # One set of run-times inside each binary: no mingw DLL has to travel with them.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)
  add_link_options(-static -static-libgcc -static-libstdc++)
else()
  # The lock-free list needs the 16-byte compare-and-swap.
  add_compile_options(-mcx16)
endif()

# tarnwick_debug_info(lines|full): full debug information makes objects
# several times larger and compiles about a third slower; line tables are
# enough for sanitizer reports, perf and stack traces in gdb.
function(tarnwick_debug_info level)
  if(level STREQUAL "full")
    return()
  elseif(NOT level STREQUAL "lines")
    message(FATAL_ERROR "TARNWICK_DEBUG_INFO must be lines or full")
  endif()
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" flags "${CMAKE_${lang}_FLAGS_${config}}")
      set(CMAKE_${lang}_FLAGS_${config} "${flags}" PARENT_SCOPE)
    endforeach()
  endforeach()
endfunction()

# tarnwick_target(<target>): our warnings and include paths.
function(tarnwick_target target)
  target_compile_options(${target} PRIVATE ${TARNWICK_WARNINGS})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Boost is header-only here. The cross compiler must not see the whole system
# include folder, so it gets a folder that holds only a link to Boost.
add_library(tarnwick_boost INTERFACE)
if(CMAKE_CROSSCOMPILING)
  set(_cross_include ${CMAKE_BINARY_DIR}/cross-include)
  file(MAKE_DIRECTORY ${_cross_include})
  if(NOT EXISTS ${_cross_include}/boost)
    file(CREATE_LINK /usr/include/boost ${_cross_include}/boost SYMBOLIC)
  endif()
  target_include_directories(tarnwick_boost SYSTEM INTERFACE ${_cross_include})
  target_link_libraries(tarnwick_boost INTERFACE ws2_32 mswsock)
endif()
target_compile_definitions(tarnwick_boost INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ALL_NO_LIB)
if(WIN32)
  # Boost.Asio picks its thread type by whether <pthread.h> came before it,
  # and under mingw-w64's posix threads that differs from file to file (a
  # precompiled header puts Boost first). Files that disagree break the
  # one-definition rule: the I/O context's timer thread is then never joined
  # and writes into the freed context. One choice for every file.
  target_compile_definitions(tarnwick_boost INTERFACE BOOST_ASIO_HAS_PTHREADS=1)
endif()

# tarnwick_embed_bytes(<input> <output header> <identifier>): a build rule
# that writes <input>'s bytes into a header as a constexpr array named
# <identifier> (EmbedBytes.cmake). Add <output header> to a target's sources
# so the rule runs before the target compiles.
function(tarnwick_embed_bytes input output name)
  get_filename_component(_dir ${output} DIRECTORY)
  file(MAKE_DIRECTORY ${_dir})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/EmbedBytes.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

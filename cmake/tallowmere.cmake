# Build helpers shared by every subsystem folder.

# Flags of the project's own code (never of generated or third-party code).
add_library(tallowmere_warnings INTERFACE)
target_compile_options(tallowmere_warnings INTERFACE -Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports a false -Wrestrict on "literal" + std::string in C++20.
  target_compile_options(tallowmere_warnings INTERFACE -Wno-restrict)
endif()

# Compressed debug sections: the test programs each carry the libraries' debug information, and
# uncompressed they take several GB per build folder.
add_compile_options(-gz)
add_link_options(-gz)

# The fuzz build instruments every library it links, so libFuzzer sees coverage inside them, and
# keeps asserts: they are checks a fuzzer should trip too.
if(TALLOWMERE_FUZZ)
  foreach(lang C CXX)
    foreach(config RELEASE RELWITHDEBINFO MINSIZEREL)
      string(REGEX REPLACE "(^| )-DNDEBUG( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
endif()

if(SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang 14 cannot emit the indirect-call check's data beside the split parts of a coroutine
    # ("Cannot represent a difference across sections"); every other check stays.
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

# tallowmere_library(<name> [DEPS targets...] [SOURCES extra...] [EXCLUDE files...])
# A static library of every .cpp in the calling folder and its internal/ folder, except the
# EXCLUDE ones (such as a program's main.cpp).
function(tallowmere_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
    ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/internal/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${srcs} ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE tallowmere_warnings)
endfunction()

# tallowmere_test(<folder-label> [DEPS targets...] [LABELS labels...])
# One GoogleTest program per test_*.cpp in the calling folder (so one broken file does not
# stop the others), each linking DEPS and the folder's support/*.cpp helpers. The helpers are
# compiled once per folder and their objects linked into every program.
function(tallowmere_test label)
  cmake_parse_arguments(ARG "" "TIMEOUT" "DEPS;LABELS" ${ARGN})
  # A hang fails at the test's own deadlines; ctest's limit only catches what has none.
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/support/*.cpp)
  include(GoogleTest)
  string(REPLACE "/" "_" prefix ${label})
  set(helpers)
  if(support)
    set(helpers ${prefix}_test_support)
    add_library(${helpers} OBJECT ${support})
  endif()
  set(programs)
  foreach(src IN LISTS tests)
    get_filename_component(file ${src} NAME_WE)
    # Programs are named after their file; a name taken by another folder gets the folder's prefix.
    set(name ${file})
    if(TARGET ${name})
      set(name ${prefix}_${file})
    endif()
    add_executable(${name} ${src})
    set_target_properties(${name} PROPERTIES OUTPUT_NAME ${file})
    target_link_libraries(${name} PRIVATE ${helpers} GTest::gtest_main)
    list(APPEND programs ${name})
  endforeach()
  foreach(target IN LISTS helpers programs)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock tallowmere_warnings)
    target_compile_definitions(${target} PRIVATE TALLOWMERE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TALLOWMERE_BINARY_DIR="${PROJECT_BINARY_DIR}")
    # Tests scale their large cases down under any sanitizer, with either compiler (clang does
    # not define GCC's __SANITIZE_ADDRESS__).
    if(SANITIZE)
      target_compile_definitions(${target} PRIVATE TALLOWMERE_SANITIZED=1)
    endif()
  endforeach()
  foreach(name IN LISTS programs)
    # One label text: a list does not survive gtest_discover_tests' properties, and ctest -L
    # matches labels as regular expressions anyway ("-L tsan" finds "trellis-tsan").
    string(JOIN "-" labels ${label} ${ARG_LABELS})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()

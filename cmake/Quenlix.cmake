# The project's CMake functions.
#
# Modules: a folder with a CMakeLists.txt that calls quenlix_add_library (below); it globs every .cpp
# below the folder. Add the folder to QUENLIX_MODULES (top CMakeLists.txt) and to the module order of
# docs/design.md, and link only modules above it.
#
# Executables: a file with main() must never lie below a folder that quenlix_add_library globs, or it
# would be linked into the module's library. Give the program a folder of its own that no module
# covers, with a CMakeLists.txt that calls add_executable and links the modules it needs, e.g.
#   add_executable(qreg qreg.cpp)
#   target_link_libraries(qreg PRIVATE quenlix_common)
# and add the folder with add_subdirectory (programs/CMakeLists.txt adds each of its folders). The
# installer itself: src/main/CMakeLists.txt calls add_subdirectory(startup) (the library quenlix_main,
# globbing src/main/startup only) and add_executable from src/main/main.cpp, which lies outside that glob.

# quenlix_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>]
#                  [PROCESSORS <n>])
# One GoogleTest executable, registered with CTest case by case. PROCESSORS: how many of ctest's -j
# slots each case takes (cases that run whole installers with their servers and windows), so that a
# loaded machine never runs more of them at once than it can carry.
include(GoogleTest)
function(quenlix_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PROCESSORS" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # The address sanitizer's quarantine of freed memory is drained when a thread ends: with its default
  # 256 MB, a windowed installer whose toolkit threads end at exit spends a minute in that drain on a
  # loaded machine. 32 MB keeps a freed block poisoned for long enough.
  set(props TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1;ASAN_OPTIONS=quarantine_size_mb=32")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_PROCESSORS)
    list(APPEND props PROCESSORS ${T_PROCESSORS})
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# quenlix_add_library(<target> [LIBS <targets...>] [INCLUDE <dir>])
# A static library of every .cpp below the calling folder.
function(quenlix_add_library target)
  cmake_parse_arguments(L "" "INCLUDE" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT L_INCLUDE)
    set(L_INCLUDE ${PROJECT_SOURCE_DIR}/src)
  endif()
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${L_INCLUDE})
    target_link_libraries(${target} PUBLIC ${L_LIBS} Threads::Threads)
  else()
    # Headers only, so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${L_INCLUDE})
    target_link_libraries(${target} INTERFACE ${L_LIBS} Threads::Threads)
  endif()
endfunction()

# quenlix_add_test_folder(<prefix> LIBS <targets...> [TIMEOUT <s>] [PROCESSORS <n>])
# Below the calling folder: every *_test.cpp is a test program <prefix>_<name>; every *_child.cpp is a
# helper program <name> that tests start as a child process. Tests find the helpers in
# QUENLIX_TEST_BIN_DIR (a compile definition).
function(quenlix_add_test_folder prefix)
  cmake_parse_arguments(F "" "PROCESSORS;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB_RECURSE children CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_child.cpp)
  set(child_targets)
  foreach(src IN LISTS children)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${F_LIBS} quenlix_test_fixtures Threads::Threads)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    list(APPEND child_targets ${name})
  endforeach()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src IN LISTS tests)
    get_filename_component(name ${src} NAME_WE)
    quenlix_add_test(NAME ${prefix}_${name} SOURCES ${src} LIBS ${F_LIBS} quenlix_test_fixtures
      PROCESSORS ${F_PROCESSORS} TIMEOUT ${F_TIMEOUT})
    target_compile_definitions(${prefix}_${name} PRIVATE QUENLIX_TEST_BIN_DIR="${CMAKE_CURRENT_BINARY_DIR}")
    if(child_targets)
      add_dependencies(${prefix}_${name} ${child_targets})
    endif()
  endforeach()
endfunction()

# quenlix_embed_resource(<target> <TYPE> <ID> <FILE>)
# Links FILE into the executable <target> as the resource (TYPE, ID), found at run time with
# platform::FindResource (src/platform/resources.h). The data is assembled in with .incbin, so large
# files cost no compile time. Use it on executables: a static library drops unreferenced objects.
function(quenlix_embed_resource target type id file)
  get_filename_component(abs ${file} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${target}_${type}_${id}" ident)
  string(TOLOWER ${ident} ident)
  set(sym "quenlix_res_${ident}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}.cpp)
  file(WRITE ${out}.in
"// Generated by quenlix_embed_resource: resource ${type} ${id}.
#include \"platform/resources.h\"

__asm__(\".section .rodata.${sym},\\\"a\\\"\\n\"
        \".balign 16\\n\"
        \".globl ${sym}_begin\\n\"
        \".hidden ${sym}_begin\\n\"
        \"${sym}_begin:\\n\"
        \".incbin \\\"${abs}\\\"\\n\"
        \".globl ${sym}_end\\n\"
        \".hidden ${sym}_end\\n\"
        \"${sym}_end:\\n\"
        \".byte 0\\n\"
        \".previous\\n\");
extern \"C\" const unsigned char ${sym}_begin[];
extern \"C\" const unsigned char ${sym}_end[];
static const platform::ResourceRegistration registration(\"${type}\", \"${id}\", ${sym}_begin, ${sym}_end);
")
  configure_file(${out}.in ${out} COPYONLY)
  set_source_files_properties(${out} PROPERTIES OBJECT_DEPENDS ${abs})
  target_sources(${target} PRIVATE ${out})
endfunction()

# quenlix_embed_version(<target> <a.b.c.d>)
# Gives the executable <target> its file version: a version record (src/platform/version_record.h)
# compiled into the program, which the version lookups find in its file.
function(quenlix_embed_version target version)
  string(REPLACE "." ";" parts ${version})
  list(LENGTH parts n)
  if(NOT n EQUAL 4)
    message(FATAL_ERROR "quenlix_embed_version: ${version} is not a.b.c.d")
  endif()
  list(GET parts 0 a)
  list(GET parts 1 b)
  list(GET parts 2 c)
  list(GET parts 3 d)
  string(MAKE_C_IDENTIFIER "${target}" ident)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ident}_version.cpp)
  file(WRITE ${out}.in
"// Generated by quenlix_embed_version.
#include \"platform/version_record.h\"

[[gnu::used]] static constexpr auto kVersionRecord =
    platform::BuildVersionRecord(${a}, ${b}, ${c}, ${d}, \"${version}\");
")
  configure_file(${out}.in ${out} COPYONLY)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Build speed: a compiler cache shared across checkouts, precompiled heavy headers for the test
# suites, unity batches for the libraries and the test suites, and a fast linker.

option(TESSARA_PCH "Precompile the heavy third-party headers for the test suites" ON)
# A batch compiles its files as one: file-local names (anonymous namespaces, statics) must differ
# between the files of a library or suite, and a clash shows as "redefinition of ...
# {anonymous}::name" naming both files. Give the newer one a name of its own (the libraries' log
# targets carry their file's name: kRouterTarget), or, in the tests, list the file in
# tests/CMakeLists.txt (batched with the suite's other clashing files, or compiled on its own). A
# build directory configured before keeps its cached values of these options.
option(TESSARA_UNITY_BUILD "Compile the test suites and the libraries in unity batches" ON)
# Library batches are smaller than the tests', so that one edited file recompiles few neighbours at
# -O3; CI's build, made once and at a lower level (see TESSARA_LIBRARY_OPTIMIZATION), takes batches
# of at most 48, a library's files shared out evenly among them as in the test suites, in whole
# batches of 6: every CI batch holds whole batches of the product's, so it shows every clash that the
# product's build would show (CI builds only its own configuration).
set(TESSARA_UNITY_LIBRARIES core platform db services addons online server routes commands app
  CACHE STRING "Libraries compiled in unity batches")
set(TESSARA_UNITY_LIBRARY_BATCH 6 CACHE STRING "Files per unity batch of a library")
# A test batch's fixed cost (loading the precompiled header, GoogleTest's and Asio's common
# instantiations) is most of its compile at -O0, so the suites' batches are large; a suite's files
# are shared out evenly among its batches of at most 48 (a cold build's largest compile stays at 2.1 GB).
set(TESSARA_UNITY_TEST_BATCH 48 CACHE STRING "Files per unity batch of a test suite (at most)")

# ccache keys on the command line and the files it names. The base directory turns the checkout's
# absolute paths into relative ones, so a second clone elsewhere hits the cache; the sloppiness is
# what ccache needs to cache objects compiled against a precompiled header. Depend mode takes the
# included files from the compiler's own dependency output instead of running the preprocessor a
# second time on every miss (with the precompiled header forced in, that pass reads all of Boost
# again); the inode cache hashes the 200 MB precompiled header once instead of once per object.
# Set in the launcher so every way of building (test.sh, run.sh, an IDE, plain ninja) gets them.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_tessara_ccache
    ${CMAKE_COMMAND} -E env
    CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
    CCACHE_DEPEND=true
    CCACHE_INODECACHE=true
    ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_tessara_ccache})
  set(CMAKE_C_COMPILER_LAUNCHER ${_tessara_ccache})
endif()

# About twenty executables link the same static libraries; mold links each in a fraction of what
# the default linker takes, gold is the fallback that comes with binutils.
find_program(TESSARA_MOLD mold)
if(TESSARA_MOLD)
  add_link_options(-fuse-ld=mold)
else()
  add_link_options(-fuse-ld=gold)
endif()

# Headers that cost seconds to parse and that most test files reach, directly or through
# core/json.h, core/events.h, core/runtime.h and the server's headers, with GoogleTest. One
# precompiled header is built for the test suites and every suite reuses it, so it is compiled once.
# The libraries and benchmarks compile without one: loading the 200 MB header costs each file about
# 3 s of system time, more than most library files spend parsing the headers they really include,
# while a test batch shares one load among its files.
set(TESSARA_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <deque> <exception> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <stdexcept> <string> <string_view>
  <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>
  <boost/beast/core/flat_buffer.hpp> <boost/beast/http/message.hpp>
  <boost/beast/http/string_body.hpp> <boost/beast/http/empty_body.hpp>
  <nlohmann/json.hpp>
  <fmt/core.h> <fmt/format.h>)

# A build made only to run the tests (CI's, through test.sh) may compile everything at a lower
# optimization level than the product: -O3's passes are about half of a cold build's compile time,
# and the tests check behaviour, not speed. Empty (the default) keeps the product's flags. A build
# directory with a level set here defines no benchmark targets, so that every benchmark figure
# comes from the product's flags. Set on the command line each time (test.sh does), since a build
# directory keeps the cached value for every later configure.
set(TESSARA_LIBRARY_OPTIMIZATION "" CACHE STRING
  "Optimization of the libraries in release builds made only to run the tests (empty: the product's)")
if(TESSARA_LIBRARY_OPTIMIZATION)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${TESSARA_LIBRARY_OPTIMIZATION}>)
endif()

# The test suites' own code (assertions, fixtures, set-up) is compiled without optimization in
# release builds: the optimizer's passes over the GoogleTest macros cost a fifth to a quarter of a
# test batch's compile, and the code under test keeps the libraries' optimization. The test support
# (loopback servers and fixtures that benchmarks use as well) keeps light optimization, see
# tests/CMakeLists.txt. Debug builds keep their flags.
set(TESSARA_TEST_OPTIMIZATION -O0 CACHE STRING "Optimization of the test suites' own code in release builds")
function(tessara_test_optimization target)
  if(TESSARA_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:${TESSARA_TEST_OPTIMIZATION}>)
  endif()
endfunction()

# Gives a target the precompiled header of its kind: "test" for the test suites (the owner compiles
# an empty file with exactly the flags of the targets that reuse it; with other flags GCC would warn
# and parse the plain headers); "lib" (libraries, benchmarks) has none, see above.
function(tessara_use_pch target kind)
  if(kind STREQUAL "test")
    tessara_test_optimization(${target})
  endif()
  if(NOT TESSARA_PCH OR NOT kind STREQUAL "test")
    return()
  endif()
  if(NOT TARGET tessara_test_pch)
    add_library(tessara_test_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
    target_link_libraries(tessara_test_pch PRIVATE tessara_deps GTest::gtest GTest::gmock)
    tessara_test_optimization(tessara_test_pch)
    # Only system headers: GCC records the path of every header in the precompiled header, so a
    # project header in it would make another clone's precompiled header, and with it every test
    # batch, miss the compiler cache.
    target_precompile_headers(tessara_test_pch PRIVATE
      ${TESSARA_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(${target} REUSE_FROM tessara_test_pch)
endfunction()

# Compiles a target's .cpp files in batches of `batch_size`, each batch one generated file that
# includes its sources. Files share most of their includes and template instantiations, so a batch
# parses and generates them once instead of once per file. CMake's own unity build includes each
# file by its absolute path, which puts the checkout's location into every batch and into __FILE__
# (test failure messages), so another clone of the tree misses the compiler cache; here each file
# is named relative to `include_dir`, a directory on the target's include path.
# A file whose file-local names clash with another file's of the same target is marked
# SKIP_UNITY_BUILD_INCLUSION (in the directory that creates the target) and compiles on its own.
# BALANCED (a fourth argument) evens out the batches of a group, see below.
# Files with the source property TESSARA_UNITY_GROUP are batched only with files of the same group,
# after the others: a folder whose namespace hides a library of the same name (routes::addons
# and the addons library) must not come before the files that name that library.
function(tessara_unity_batches target include_dir batch_size)
  if(NOT TESSARA_UNITY_BUILD)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set(groups "")
  set(batched)
  foreach(src IN LISTS srcs)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    # A file with flags of its own keeps them only when compiled on its own.
    get_source_file_property(own_options ${src} COMPILE_OPTIONS)
    get_source_file_property(own_defs ${src} COMPILE_DEFINITIONS)
    if(skip OR own_options OR own_defs OR NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_source_file_property(group ${src} TESSARA_UNITY_GROUP)
    if(NOT group)
      set(group "default")
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(members_${group})
    endif()
    list(APPEND members_${group} ${src})
    list(APPEND batched ${src})
  endforeach()
  if(NOT batched)
    return()
  endif()
  # The default group first, so the named groups' namespaces come after every other file.
  if("default" IN_LIST groups)
    list(REMOVE_ITEM groups default)
    list(PREPEND groups default)
  endif()
  set(batch_files)
  set(index 0)
  foreach(group IN LISTS groups)
    set(text "")
    set(count 0)
    set(members ${members_${group}})
    # With BALANCED, a group's files are shared out evenly among as few batches as the size allows
    # (71 files in batches of at most 48: 36 and 35, not 48 and 23), so that no batch is much
    # longer than its neighbours at the end of a build.
    # With a fifth argument, the even size is rounded up to a multiple of it (at most `batch_size`),
    # so that each batch holds whole batches of that smaller size.
    set(size ${batch_size})
    list(LENGTH members total)
    if(ARGV3 STREQUAL "BALANCED" AND total GREATER batch_size)
      math(EXPR batches "(${total} + ${batch_size} - 1) / ${batch_size}")
      math(EXPR size "(${total} + ${batches} - 1) / ${batches}")
      if(ARGC GREATER 4)
        math(EXPR size "(${size} + ${ARGV4} - 1) / ${ARGV4} * ${ARGV4}")
        if(size GREATER batch_size)
          set(size ${batch_size})
        endif()
      endif()
    endif()
    list(APPEND members "") # an empty entry flushes the group's last batch
    foreach(src IN LISTS members)
      if(src)
        file(RELATIVE_PATH rel ${include_dir} ${src})
        string(APPEND text "#include \"${rel}\"\n")
        math(EXPR count "${count} + 1")
      endif()
      if((count EQUAL size) OR (NOT src AND count GREATER 0))
        set(batch ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cpp)
        # Rewritten only when its list changes, so a new configure recompiles nothing.
        file(CONFIGURE OUTPUT ${batch} CONTENT "// generated by CMake: one unity batch of ${target}\n${text}")
        list(APPEND batch_files ${batch})
        set(text "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
  endforeach()
  set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
  # GCC spares the main file from -Wsubobject-linkage (a template instantiated with a type of an
  # anonymous namespace); in a batch the files are included, so it would warn on every test that
  # hands a local lambda to run_blocking, which compiles clean on its own. With more coroutines in
  # one file GCC 12 inlines Asio's frame allocator into the frame's release and then takes the
  # aligned allocation for one of operator new (-Wmismatched-new-delete in aligned_delete); the same
  # files compile clean on their own.
  set_source_files_properties(${batch_files} PROPERTIES COMPILE_OPTIONS
    "-Wno-subobject-linkage;-Wno-mismatched-new-delete")
  target_sources(${target} PRIVATE ${batch_files})
  target_include_directories(${target} PRIVATE ${include_dir})
endfunction()

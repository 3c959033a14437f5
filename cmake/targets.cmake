# One static library per top-level folder of src/; subfolders belong to their parent.
function(tessara_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(tessara_${name} STATIC ${srcs})
  target_include_directories(tessara_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(tessara_${name} PUBLIC tessara_deps)
  foreach(dep IN LISTS ARGN)
    target_link_libraries(tessara_${name} PUBLIC tessara_${dep})
  endforeach()
  tessara_use_pch(tessara_${name} lib)
  if(name IN_LIST TESSARA_UNITY_LIBRARIES)
    # Batches larger than the product's 6 (CI's) are shared out evenly like the test suites', in whole
    # batches of 6; the product's stay fixed, so an edited file recompiles the same few neighbours.
    if(TESSARA_UNITY_LIBRARY_BATCH GREATER 6)
      tessara_unity_batches(tessara_${name} ${PROJECT_SOURCE_DIR}/src ${TESSARA_UNITY_LIBRARY_BATCH} BALANCED 6)
    else()
      tessara_unity_batches(tessara_${name} ${PROJECT_SOURCE_DIR}/src ${TESSARA_UNITY_LIBRARY_BATCH})
    endif()
  endif()
endfunction()

# One GoogleTest executable per top-level folder of tests/.
function(tessara_test_suite name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(tests_${name} ${srcs})
  target_link_libraries(tests_${name} PRIVATE tessara_test_support ${ARGN} GTest::gtest_main GTest::gmock)
  set_target_properties(tests_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tessara_use_pch(tests_${name} test)
  tessara_unity_batches(tests_${name} ${CMAKE_CURRENT_SOURCE_DIR} ${TESSARA_UNITY_TEST_BATCH} BALANCED)
  gtest_discover_tests(tests_${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "TESSARA_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp")
endfunction()

# Carries the bytes of the file `input` in `target`: a source generated at build time defines
# `function` in `namespace`, declared in `header`, which returns them (cmake/embed_file.cmake).
function(tessara_embed_file target input header namespace function)
  cmake_path(GET input STEM stem)
  set(output ${CMAKE_BINARY_DIR}/generated/${stem}_data.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DHEADER=${header} -DNAMESPACE=${namespace}
      -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()

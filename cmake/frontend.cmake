# The web front end: npm ci (only when node_modules is missing or package-lock.json changed) and
# npm run build when its sources change; the result goes to <build dir>/frontend/dist beside the
# executable (where the start-up looks for it), and the desktop window's Brotli asset table is
# generated from the same files into the library tessara_embedded_assets.
# Include after the tessara_library() calls: it links the table into tessara_platform.
find_program(TESSARA_NPM npm REQUIRED)
find_program(TESSARA_NODE node REQUIRED)

set(TESSARA_FRONTEND_SOURCE_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(TESSARA_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend/dist)

file(GLOB_RECURSE _tessara_frontend_sources CONFIGURE_DEPENDS
  ${TESSARA_FRONTEND_SOURCE_DIR}/src/*
  ${TESSARA_FRONTEND_SOURCE_DIR}/public/*)
set(_tessara_frontend_inputs
  ${_tessara_frontend_sources}
  ${TESSARA_FRONTEND_SOURCE_DIR}/index.html
  ${TESSARA_FRONTEND_SOURCE_DIR}/package.json
  ${TESSARA_FRONTEND_SOURCE_DIR}/package-lock.json
  ${TESSARA_FRONTEND_SOURCE_DIR}/tsconfig.json
  ${TESSARA_FRONTEND_SOURCE_DIR}/vite.config.ts
  ${PROJECT_SOURCE_DIR}/cmake/build_frontend.sh)

set(_tessara_frontend_stamp ${CMAKE_BINARY_DIR}/frontend/dist.stamp)
add_custom_command(
  OUTPUT ${_tessara_frontend_stamp}
  COMMAND bash ${PROJECT_SOURCE_DIR}/cmake/build_frontend.sh ${TESSARA_FRONTEND_SOURCE_DIR} ${TESSARA_FRONTEND_DIST}
  COMMAND ${CMAKE_COMMAND} -E touch ${_tessara_frontend_stamp}
  DEPENDS ${_tessara_frontend_inputs}
  COMMENT "Building the web front end into ${TESSARA_FRONTEND_DIST}"
  VERBATIM)
add_custom_target(frontend_dist ALL DEPENDS ${_tessara_frontend_stamp})

# Written only when its content changes, so an unchanged front-end build recompiles nothing.
set(_tessara_assets_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets_data.cpp)
add_custom_command(
  OUTPUT ${_tessara_assets_cpp}
  COMMAND ${TESSARA_NODE} ${PROJECT_SOURCE_DIR}/cmake/gen_embedded_assets.mjs ${TESSARA_FRONTEND_DIST} ${_tessara_assets_cpp}
  DEPENDS ${_tessara_frontend_stamp} ${PROJECT_SOURCE_DIR}/cmake/gen_embedded_assets.mjs
  COMMENT "Embedding the front end for the desktop window"
  VERBATIM)

add_library(tessara_embedded_assets STATIC ${_tessara_assets_cpp})
target_include_directories(tessara_embedded_assets PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(tessara_platform PUBLIC tessara_embedded_assets)

# Headless Chromium loads the page from the program itself (started on a free loopback port with a
# private home) and checks that it renders without console errors; the browser tests fail without
# BRINDLEHUB_E2E_SERVER (npm run e2e in frontend/ needs it set to a built program).
if(TESSARA_BUILD_TESTS)
  add_test(NAME frontend_e2e
    COMMAND ${CMAKE_COMMAND} -E env
      BRINDLEHUB_E2E_SERVER=$<TARGET_FILE:brindlehub>
      BRINDLEHUB_E2E_BOARD=$<TARGET_FILE:board_fixture>
      BRINDLEHUB_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/test-tmp/frontend-e2e
      ${TESSARA_NPM} run --silent e2e
    WORKING_DIRECTORY ${TESSARA_FRONTEND_SOURCE_DIR})
  # The longest single test (the browser files run one after another): a high cost makes CTest start
  # it first, so the C++ suites run beside it instead of after it.
  set_tests_properties(frontend_e2e PROPERTIES TIMEOUT 2700 COST 100000)
endif()

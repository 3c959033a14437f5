# The Python sidecar sources the program carries: for each add-on only the files named below, in
# this order, taken from sidecars/<id>/ when present (its tests are not carried), plus the package
# locks kept beside them. The generated table is compiled into tessara_addons.
# Include after the tessara_library() calls.
find_program(TESSARA_NODE node REQUIRED)

set(TESSARA_SIDECAR_IDS svp cast auto-tagger brindle-create age-detector whisper-subtitles)
set(TESSARA_SIDECAR_FILES_svp app.py session_protocol.py processing_session.py session_api.py manager_graph.py
    fmp4_stream.py fmp4_processor.py svp_tools.py hls_stream.py)
set(TESSARA_SIDECAR_FILES_cast app.py)
set(TESSARA_SIDECAR_FILES_auto-tagger app.py runtime_probe.py tagger_models.py tagger_ratings.py tagger_diagnostic.py)
set(TESSARA_SIDECAR_FILES_brindle-create app.py installer.py runtime.json workflow.json model_sources.json
    assets/brindle-create.js assets/brindle-create.css assets/base-workflow.json)
# The creation controller's own modules, carried after the add-on's first eight files.
list(APPEND TESSARA_SIDECAR_FILES_brindle-create studio_common.py studio_controller.py studio_sessions.py
    studio_ledger.py studio_relay.py studio_admission.py studio_gateway.py studio_backend_http.py)
# The installer's own modules.
list(APPEND TESSARA_SIDECAR_FILES_brindle-create setup_files.py setup_processes.py setup_downloads.py setup_environment.py)
# The studio's backend locks (one per runtime and profile) follow its eight files when the release
# bundles them.
foreach(_runtime cuda cpu mps)
  foreach(_profile base workflow all)
    list(APPEND TESSARA_SIDECAR_FILES_brindle-create locks/${_runtime}-${_profile}.lock)
  endforeach()
endforeach()
set(TESSARA_SIDECAR_FILES_age-detector app.py)
set(TESSARA_SIDECAR_FILES_whisper-subtitles app.py)
# Hash-pinned pip locks: the plain list, or the auto-tagger's GPU set and its CPU twin.
set(TESSARA_SIDECAR_LOCKS requirements.lock requirements-gpu.lock requirements-cpu.lock)

# Generates <output> defining <function> (namespace-qualified) over the tree <root>/<id>/.
function(tessara_sidecar_tables root output function)
  # A file added or removed under the tree reconfigures, so the table follows the tree. Only the
  # kinds of file that are carried count: the bytecode caches that running the sidecar tests leaves
  # must not reconfigure the build.
  file(GLOB_RECURSE _present CONFIGURE_DEPENDS ${root}/*.py ${root}/*.json ${root}/*.js ${root}/*.css
    ${root}/*.lock)
  set(_entries)
  set(_deps)
  foreach(id IN LISTS TESSARA_SIDECAR_IDS)
    # A module beside app.py that is not listed would be missing from the deployed add-on, which then
    # fails on import only once it runs: refuse it here (tests excepted).
    file(GLOB _modules RELATIVE ${root}/${id} ${root}/${id}/*.py)
    foreach(module IN LISTS _modules)
      if(NOT module IN_LIST TESSARA_SIDECAR_FILES_${id} AND NOT module MATCHES "^(test_.*|conftest)\\.py$")
        message(FATAL_ERROR "sidecars/${id}/${module} is not carried: list it in cmake/sidecar_sources.cmake")
      endif()
    endforeach()
    list(APPEND _entries "${id}|")
    foreach(kind source lock)
      if(kind STREQUAL "source")
        set(_names ${TESSARA_SIDECAR_FILES_${id}})
      else()
        set(_names ${TESSARA_SIDECAR_LOCKS})
      endif()
      foreach(name IN LISTS _names)
        if(EXISTS ${root}/${id}/${name})
          list(APPEND _entries "${id}|${kind}|${name}|${root}/${id}/${name}")
          list(APPEND _deps ${root}/${id}/${name})
        endif()
      endforeach()
    endforeach()
  endforeach()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${TESSARA_NODE} ${PROJECT_SOURCE_DIR}/cmake/gen_sidecar_sources.mjs ${output} ${function} ${_entries}
    DEPENDS ${_deps} ${PROJECT_SOURCE_DIR}/cmake/gen_sidecar_sources.mjs ${PROJECT_SOURCE_DIR}/cmake/sidecar_sources.cmake
    COMMENT "Generating the carried sidecar tables ${output}"
    VERBATIM)
endfunction()

tessara_sidecar_tables(${PROJECT_SOURCE_DIR}/sidecars ${CMAKE_BINARY_DIR}/generated/sidecar_sources_data.cpp
  tessara::addons::generated_sidecar_bundles)
target_sources(tessara_addons PRIVATE ${CMAKE_BINARY_DIR}/generated/sidecar_sources_data.cpp)

# The same step over a fixture tree, so tests see the table order and what is left out.
if(TESSARA_BUILD_TESTS)
  tessara_sidecar_tables(${PROJECT_SOURCE_DIR}/tests/addons/fixtures/sidecars
    ${CMAKE_BINARY_DIR}/generated/sidecar_fixture_data.cpp tessara::addons::testing::fixture_sidecar_bundles)
  add_library(tessara_sidecar_fixture STATIC ${CMAKE_BINARY_DIR}/generated/sidecar_fixture_data.cpp)
  target_include_directories(tessara_sidecar_fixture PUBLIC ${PROJECT_SOURCE_DIR}/src)
endif()

# The restoration add-on's corresponding-source address, a release input like its digests.
set(TESSARA_LADA_SOURCE_URL "" CACHE STRING "Address of the corresponding source of the restoration add-on's release")
if(TESSARA_LADA_SOURCE_URL)
  target_compile_definitions(tessara_addons PRIVATE TESSARA_LADA_SOURCE_URL="${TESSARA_LADA_SOURCE_URL}")
endif()

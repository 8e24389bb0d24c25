# The relay's HTTP server, static asset handler and the quillmar-relay executable.

set(_qm_relay ${CMAKE_CURRENT_SOURCE_DIR})

qm_library(qm_relay_http
  SOURCES
    ${_qm_relay}/options.cc
    ${_qm_relay}/url.cc
    ${_qm_relay}/mime.cc
    ${_qm_relay}/assetfs.cc
    ${_qm_relay}/fileserver.cc
    ${_qm_relay}/static_handler.cc
    ${_qm_relay}/request_reader.cc
    ${_qm_relay}/accept_loop.cc
    ${_qm_relay}/server.cc
    ${_qm_relay}/metrics.cc
    ${_qm_relay}/tls_certificates.cc
    ${_qm_relay}/tls_session.cc
    ${_qm_relay}/https_redirect.cc
  DEPS qm_common qm_ws qm_relay_sys qm_relay_admission Botan::Botan Boost::headers Threads::Threads)

# The built-in asset tree: regenerated on every build from QUILLMAR_ASSET_DIR;
# the generator rewrites its output only when a file was added, removed or
# changed, so an unchanged tree rebuilds nothing.
# A cross build cannot run the generator it would build, so it is handed one
# built for this machine (scripts/release passes the linux/amd64 build's).
set(QUILLMAR_EMBED_GEN "" CACHE FILEPATH "qm_embed_gen built for the build machine (cross builds)")
if(QUILLMAR_EMBED_ASSETS)
  if(CMAKE_CROSSCOMPILING)
    if(NOT EXISTS "${QUILLMAR_EMBED_GEN}")
      message(FATAL_ERROR "a cross build embeds assets with QUILLMAR_EMBED_GEN, a qm_embed_gen for this machine")
    endif()
    set(_qm_embed_gen_cmd "${QUILLMAR_EMBED_GEN}")
  else()
    add_executable(qm_embed_gen ${_qm_relay}/embed/embed_gen.cc)
    target_link_libraries(qm_embed_gen PRIVATE Botan::Botan qm_common)
    qm_warnings(qm_embed_gen)
    set(_qm_embed_gen_cmd qm_embed_gen)
  endif()
  set(_qm_embedded_cc ${CMAKE_CURRENT_BINARY_DIR}/embedded_assets.cc)
  add_custom_target(qm_relay_embed_scan
    COMMAND ${_qm_embed_gen_cmd} "${QUILLMAR_ASSET_DIR}" "${_qm_embedded_cc}"
    BYPRODUCTS ${_qm_embedded_cc}
    COMMENT "Embedding the web asset tree from ${QUILLMAR_ASSET_DIR}"
    VERBATIM)
  # The tree is assembled by the "assets" target (tools/); build it before
  # the relay to embed a complete tree. The scan runs on every build, so the
  # next relay build after an assembly picks the new files up.
  qm_library(qm_relay_embedded SOURCES ${_qm_embedded_cc} DEPS qm_relay_http)
  add_dependencies(qm_relay_embedded qm_relay_embed_scan)
else()
  qm_library(qm_relay_embedded SOURCES ${_qm_relay}/embedded_none.cc DEPS qm_relay_http)
endif()

add_executable(quillmar-relay ${_qm_relay}/main.cc)
target_include_directories(quillmar-relay PRIVATE "${CMAKE_SOURCE_DIR}")
target_link_libraries(quillmar-relay PRIVATE qm_relay_http qm_relay_embedded qm_relay_hub qm_version)
qm_warnings(quillmar-relay)

if(QUILLMAR_TESTS)
  include(${_qm_relay}/tests/http.cmake)
endif()

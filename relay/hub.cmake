# The room hub (library qm_relay_hub) and its tests.
qm_library(qm_relay_hub
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/hub.cc
  DEPS qm_ws qm_common Boost::headers Threads::Threads)

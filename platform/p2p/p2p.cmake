# The default relay is a build setting; the library takes it from here rather
# than from the daemon's generated header.
target_compile_definitions(mq_p2p PRIVATE MQ_DEFAULT_RELAY_URL="${MQ_DEFAULT_RELAY_URL}")
target_link_libraries(mq_p2p PUBLIC Boost::url OpenSSL::SSL)
mq_library(mq_relay_server
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_server.cpp ${CMAKE_CURRENT_SOURCE_DIR}/relay_reflector.cpp
  DEPS mq_p2p)
mq_heavy_compile(mq_relay_server)
mq_executable(marrowquill-relay SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/bin/relay_main.cpp DEPS mq_relay_server CLI11::CLI11)
# Port mapping on NAT gateways (NAT-PMP, UPnP IGD); libnatpmp has no pkg-config file.
find_library(MQ_NATPMP_LIBRARY natpmp REQUIRED)
find_library(MQ_MINIUPNPC_LIBRARY miniupnpc REQUIRED)
mq_archive_path(MQ_NATPMP_LIBRARY)
mq_archive_path(MQ_MINIUPNPC_LIBRARY)
target_link_libraries(mq_p2p PRIVATE ${MQ_NATPMP_LIBRARY} ${MQ_MINIUPNPC_LIBRARY})
# DNS messages for discovery (queries, RFC 2136 updates, TSIG).
pkg_check_modules(LDNS REQUIRED IMPORTED_TARGET ldns)
# By path, not target: the link must name libcrypto again after libldns even
# where an earlier layer already brought it in.
get_target_property(_mq_ssl OpenSSL::SSL IMPORTED_LOCATION)
get_target_property(_mq_crypto OpenSSL::Crypto IMPORTED_LOCATION)
mq_link_archive(PkgConfig::LDNS DEPS ${_mq_ssl} ${_mq_crypto})
target_link_libraries(mq_p2p PRIVATE PkgConfig::LDNS)

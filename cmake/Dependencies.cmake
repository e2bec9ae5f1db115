# Every external library, found once so that each layer only links targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CapnProto REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(libssh REQUIRED)

pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2)
pkg_check_modules(NGTCP2_GNUTLS REQUIRED IMPORTED_TARGET libngtcp2_crypto_gnutls)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(IDN2 REQUIRED IMPORTED_TARGET libidn2)
# The merged control mode's identifier rewriting.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

include(Archives)
mq_link_archive(OpenSSL::Crypto DEPS ${CMAKE_DL_LIBS} Threads::Threads)
mq_link_archive(OpenSSL::SSL)
mq_link_archive(CapnProto::kj DEPS Threads::Threads)
mq_link_archive(CapnProto::capnp)
mq_link_archive(Boost::url)
mq_archives_of(MQ_GNUTLS_NEEDS ${GNUTLS_STATIC_LIBRARIES})
mq_link_archive(PkgConfig::GNUTLS DEPS ${MQ_GNUTLS_NEEDS})
mq_link_archive(PkgConfig::NGTCP2)
mq_link_archive(PkgConfig::NGTCP2_GNUTLS DEPS PkgConfig::NGTCP2 PkgConfig::GNUTLS)
mq_link_archive(PkgConfig::UTF8PROC)
mq_archives_of(MQ_IDN2_NEEDS ${IDN2_STATIC_LIBRARIES})
mq_link_archive(PkgConfig::IDN2 DEPS ${MQ_IDN2_NEEDS})
mq_link_archive(PkgConfig::RE2 DEPS Threads::Threads)
# libssh's pkg-config file lists nothing of what its archive needs. Its
# GSSAPI calls go to functions that refuse (third_party/gssapi_unavailable.c)
# instead of Kerberos, which no login here uses.
find_package(ZLIB REQUIRED)
mq_link_archive(ssh DEPS OpenSSL::Crypto ZLIB::ZLIB mq_gssapi_unavailable)
mq_link_archive(ZLIB::ZLIB)

if(MQ_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(MQ_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(VTERM IMPORTED_TARGET vterm)
endif()

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# The source revision the build is made from, for --version.
execute_process(COMMAND git rev-parse --short=12 HEAD
                WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE MQ_SOURCE_REVISION
                OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET RESULT_VARIABLE _mq_git_result)
if(NOT _mq_git_result EQUAL 0 OR MQ_SOURCE_REVISION STREQUAL "")
  set(MQ_SOURCE_REVISION "unknown")
endif()

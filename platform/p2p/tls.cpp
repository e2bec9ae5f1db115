// TLS 1.3 of the endpoint's connections (GnuTLS): credentials from the
// endpoint's Ed25519 key as a raw public key, the check of the peer's key,
// and the session a connection's handshake runs in.
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/p2p/endpoint_state.hpp"

// GnuTLS otherwise initialises itself in a constructor at every start of
// the program, building its ASN.1 trees and seeding its generator: tens of
// pages touched by every command, most of which never open an endpoint.
// The endpoint initialises it when it first needs it (init_tls_library).
extern "C" {
GNUTLS_SKIP_GLOBAL_INIT
}

namespace mq::p2p {

namespace {

constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "%DISABLE_TLS13_COMPAT_MODE";

bool pubkey_raw(gnutls_pubkey_t pk, EndpointId& out) {
  if (gnutls_pubkey_get_pk_algorithm(pk, nullptr) != GNUTLS_PK_EDDSA_ED25519) return false;
  gnutls_ecc_curve_t curve;
  gnutls_datum_t x{}, y{};
  if (gnutls_pubkey_export_ecc_raw2(pk, &curve, &x, &y, 0) < 0) return false;
  bool ok = curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32;
  if (ok) std::memcpy(out.bytes.data(), x.data, 32);
  gnutls_free(x.data);
  gnutls_free(y.data);
  return ok;
}

std::string tls_error(int rv) { return gnutls_strerror(rv); }

Connection::State* conn_of(gnutls_session_t s) {
  auto* r = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return static_cast<Connection::State*>(r->user_data);
}

// Runs when the peer's raw public key arrives; GnuTLS itself then checks the
// CertificateVerify signature made with it.
int verify_peer(gnutls_session_t s) {
  Connection::State* c = conn_of(s);
  if (gnutls_certificate_type_get2(s, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  if (!certs || n != 1) return -1;
  gnutls_pubkey_t pk;
  if (gnutls_pubkey_init(&pk) < 0) return -1;
  EndpointId k;
  bool ok = gnutls_pubkey_import(pk, &certs[0], GNUTLS_X509_FMT_DER) >= 0 && pubkey_raw(pk, k);
  gnutls_pubkey_deinit(pk);
  if (!ok) return -1;
  c->peer = k;
  if (c->expect_peer && *c->expect_peer != k) {
    c->wrong_peer = true;
    return -1;
  }
  return 0;
}

// Once per process, before the first GnuTLS call; later endpoints share it.
Status init_tls_library() {
  static const int initialised = gnutls_global_init();
  if (initialised < 0) return err("tls library: {}", tls_error(initialised));
  return ok();
}

}  // namespace

Status make_credentials(const SecretKey& key, gnutls_certificate_credentials_t* out) {
  MQ_TRY(init_tls_library());
  gnutls_privkey_t priv;
  if (int rv = gnutls_privkey_init(&priv); rv < 0) return err("tls key: {}", tls_error(rv));
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.seed().data()), 32};
  gnutls_datum_t x{const_cast<std::uint8_t*>(key.public_key().bytes.data()), 32};
  if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
      rv < 0) {
    gnutls_privkey_deinit(priv);
    return err("tls key import: {}", tls_error(rv));
  }
  gnutls_pubkey_t pk;
  gnutls_pubkey_init(&pk);
  gnutls_pubkey_import_privkey(pk, priv, 0, 0);
  gnutls_pcert_st pcert;
  if (int rv = gnutls_pcert_import_rawpk(&pcert, pk, 0); rv < 0) {
    gnutls_pubkey_deinit(pk);
    gnutls_privkey_deinit(priv);
    return err("tls raw key: {}", tls_error(rv));
  }
  gnutls_certificate_allocate_credentials(out);
  if (int rv = gnutls_certificate_set_key(*out, nullptr, 0, &pcert, 1, priv); rv < 0) {
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return err("tls credentials: {}", tls_error(rv));
  }
  gnutls_certificate_set_verify_function(*out, verify_peer);
  return ok();
}

Status Connection::State::init_tls(const std::vector<std::string>& alpns) {
  if (int rv = gnutls_init(&tls, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_ENABLE_RAWPK |
                                     GNUTLS_NO_END_OF_EARLY_DATA);
      rv < 0)
    return err("tls session: {}", tls_error(rv));
  const char* where = nullptr;
  if (int rv = gnutls_priority_set_direct(tls, kPriority, &where); rv < 0)
    return err("tls priority: {}", tls_error(rv));
  if ((server ? ngtcp2_crypto_gnutls_configure_server_session(tls)
              : ngtcp2_crypto_gnutls_configure_client_session(tls)) != 0)
    return err("tls session for quic");
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, ep->cred);
  if (server) {
    gnutls_certificate_server_set_request(tls, GNUTLS_CERT_REQUIRE);
    // The mandatory flag refuses a mismatching offer but lets a ClientHello
    // without any ALPN through: refuse that here.
    gnutls_handshake_set_hook_function(
        tls, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
        [](gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) -> int {
          gnutls_datum_t p{};
          if (gnutls_alpn_get_selected_protocol(s, &p) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
          // The transport parameters go out after this, in the server's
          // encrypted extensions: the last moment to choose the windows.
          std::string_view chosen(reinterpret_cast<const char*>(p.data), p.size);
          return conn_of(s)->choose_windows(chosen).ok() ? 0 : GNUTLS_E_INTERNAL_ERROR;
        });
  }
  std::vector<gnutls_datum_t> ad;
  for (auto& a : alpns)
    ad.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), unsigned(a.size())});
  if (!ad.empty() &&
      gnutls_alpn_set_protocols(tls, ad.data(), unsigned(ad.size()), server ? GNUTLS_ALPN_MANDATORY : 0) < 0)
    return err("tls alpn");

  return ok();
}

}  // namespace mq::p2p

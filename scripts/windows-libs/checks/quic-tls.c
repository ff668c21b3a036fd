/* What the QUIC client needs of the GMP-to-ngtcp2 chain, run against the Windows DLLs: GnuTLS's
 * public-key half (nettle's hogweed on GMP) signs and verifies, an X.509 certificate goes through
 * DER and back (libtasn1), a TLS 1.3 client session is set up for QUIC by ngtcp2's GnuTLS crypto
 * library, and ngtcp2 writes its first packet with it: an Initial packet holding GnuTLS's
 * ClientHello. Prints OK and exits 0 only when all of it worked. */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif
#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Returns 1 so that a check can report and leave in one statement. Only negative codes are looked
   up as GnuTLS errors; zero and positive ones print without a text. */
static int failed(const char *what, int rv) {
  fprintf(stderr, "FAILED: %s (%d: %s)\n", what, rv, rv < 0 ? gnutls_strerror(rv) : "");
  return 1;
}

static void fill(void *dest, size_t len) { gnutls_rnd(GNUTLS_RND_NONCE, dest, len); }

/* Set by first_packet. ngtcp2's crypto library reaches it from inside GnuTLS through get_conn,
   which ignores its argument because there is just one connection. */
static ngtcp2_conn *the_conn;
static ngtcp2_conn *get_conn(ngtcp2_crypto_conn_ref *ref) { (void)ref; return the_conn; }
static void rand_cb(uint8_t *dest, size_t len, const ngtcp2_rand_ctx *ctx) { (void)ctx; fill(dest, len); }
/* Called when ngtcp2 needs another connection ID. The length has to be stored along with the
   bytes, and 0 reports success. */
static int new_cid_cb(ngtcp2_conn *conn, ngtcp2_cid *cid, uint8_t *token, size_t cidlen, void *user) {
  (void)conn; (void)user;
  fill(cid->data, cidlen);
  cid->datalen = cidlen;
  fill(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

/* RSA, as the pairing keys are: GMP's arithmetic under nettle's RSA. */
static int sign_and_verify(void) {
  gnutls_privkey_t key;
  gnutls_pubkey_t pub;
  gnutls_datum_t sig = {NULL, 0};
  unsigned char msg[] = "quic-tls check";
  /* The terminating zero is left out, so 14 bytes are signed. */
  gnutls_datum_t data = {msg, sizeof msg - 1};
  int rv;
  if ((rv = gnutls_privkey_init(&key)) < 0) return failed("privkey_init", rv);
  if ((rv = gnutls_privkey_generate(key, GNUTLS_PK_RSA, 2048, 0)) < 0) return failed("RSA key generation", rv);
  if ((rv = gnutls_privkey_sign_data(key, GNUTLS_DIG_SHA256, 0, &data, &sig)) < 0) return failed("RSA signing", rv);
  if ((rv = gnutls_pubkey_init(&pub)) < 0 || (rv = gnutls_pubkey_import_privkey(pub, key, 0, 0)) < 0)
    return failed("public key", rv);
  if ((rv = gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_RSA_SHA256, 0, &data, &sig)) < 0)
    return failed("RSA verification", rv);
  /* Flips one bit in the middle of the signature, byte 128 of the 256 that a 2048-bit key gives.
     The test below is turned round: success there would mean that the verifier accepts anything. */
  sig.data[sig.size / 2] ^= 1;
  if (gnutls_pubkey_verify_data2(pub, GNUTLS_SIGN_RSA_SHA256, 0, &data, &sig) >= 0)
    return failed("a changed signature verified", 0);
  gnutls_free(sig.data);

  /* A self-signed certificate, out to DER and back in, verified against itself. */
  gnutls_x509_crt_t crt, back;
  gnutls_datum_t der = {NULL, 0};
  unsigned char serial[] = {1};
  unsigned status = 0;
  char cn[64];
  size_t cnlen = sizeof cn;
  time_t t = time(NULL);
  /* Each step runs only if the one before it succeeded, and rv keeps the code of the one that
     failed. The validity runs from an hour ago to an hour ahead, so the check below falls inside
     it. The certificate is marked as a CA that may sign certificates because it acts as its own
     issuer, which is why crt is passed twice to the signing call. */
  if ((rv = gnutls_x509_crt_init(&crt)) < 0 || (rv = gnutls_x509_crt_set_version(crt, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt, t - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt, t + 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "quayline check", 14)) < 0 ||
      (rv = gnutls_x509_crt_set_basic_constraints(crt, 1, -1)) < 0 ||
      (rv = gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rv = gnutls_x509_crt_set_pubkey(crt, pub)) < 0 ||
      (rv = gnutls_x509_crt_privkey_sign(crt, crt, key, GNUTLS_DIG_SHA256, 0)) < 0 ||
      (rv = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der)) < 0)
    return failed("certificate", rv);
  /* Only the DER bytes reach the second object, so the checks that follow test what was encoded
     and parsed, not what is still in memory from building it. */
  if ((rv = gnutls_x509_crt_init(&back)) < 0 || (rv = gnutls_x509_crt_import(back, &der, GNUTLS_X509_FMT_DER)) < 0)
    return failed("certificate import", rv);
  /* cnlen goes in as the size of cn and comes back as the length of the name. */
  if ((rv = gnutls_x509_crt_get_dn_by_oid(back, GNUTLS_OID_X520_COMMON_NAME, 0, 0, cn, &cnlen)) < 0 ||
      strcmp(cn, "quayline check") != 0)
    return failed("certificate name", rv);
  /* Two results matter: a negative rv means the check could not be carried out, while a nonzero
     status means it ran and rejected the certificate. */
  if ((rv = gnutls_x509_crt_verify(back, &back, 1, 0, &status)) < 0 || status != 0)
    return failed("certificate verification", rv < 0 ? rv : (int)status);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(back);
  gnutls_x509_crt_deinit(crt);
  gnutls_pubkey_deinit(pub);
  gnutls_privkey_deinit(key);
  return 0;
}

static int first_packet(void) {
  gnutls_session_t session;
  /* GnuTLS keeps only a pointer to this, so it must live as long as the session; the session is
     freed before the function returns. */
  ngtcp2_crypto_conn_ref ref = {get_conn, NULL};
  int rv;
  if ((rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA)) < 0) return failed("gnutls_init", rv);
  /* TLS 1.3 alone, as QUIC has it: refused where GnuTLS was built without it. */
  if ((rv = gnutls_priority_set_direct(session, "NORMAL:-VERS-ALL:+VERS-TLS1.3", NULL)) < 0)
    return failed("TLS 1.3 priorities", rv);
  if ((rv = ngtcp2_crypto_gnutls_configure_client_session(session)) != 0)
    return failed("ngtcp2_crypto_gnutls_configure_client_session", rv);
  /* ngtcp2's crypto library expects exactly this kind of reference as the session's user pointer
     and finds the connection through it. */
  gnutls_session_set_ptr(session, &ref);
  gnutls_certificate_credentials_t cred;
  /* No trusted certificates are loaded: the check ends with the client's first packet, so no
     server certificate arrives to be judged. */
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) < 0 ||
      (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred)) < 0)
    return failed("credentials", rv);

  ngtcp2_callbacks cb;
  /* Zeroed first, so that callbacks not set below are null, which ngtcp2 takes as not provided. */
  memset(&cb, 0, sizeof cb);
  /* Starts the handshake on the first write: it derives the Initial keys and has GnuTLS produce
     the ClientHello. */
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = new_cid_cb;

  ngtcp2_cid dcid, scid;
  /* QUIC wants 8 to 20 random bytes for the destination ID a client makes up for its first packet;
     18 lies within that. */
  dcid.datalen = 18;
  fill(dcid.data, dcid.datalen);
  scid.datalen = 17;
  fill(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  /* Time here is just a number that must not run backwards: the connection starts at 1 and the
     packet is written at 2. */
  settings.initial_ts = 1;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_data = 1 << 20;

  /* Addresses only: nothing is sent. */
  struct sockaddr_in local, remote;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = htons(12345);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  remote = local;
  remote.sin_port = htons(12346);
  ngtcp2_path path = {{(ngtcp2_sockaddr *)&local, sizeof local}, {(ngtcp2_sockaddr *)&remote, sizeof remote}, NULL};
  if ((rv = ngtcp2_conn_client_new(&the_conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                   NULL, NULL)) != 0) {
    fprintf(stderr, "FAILED: ngtcp2_conn_client_new (%s)\n", ngtcp2_strerror(rv));
    return 1;
  }
  /* Must come before the first write, whose callbacks fetch the GnuTLS session from the
     connection. */
  ngtcp2_conn_set_tls_native_handle(the_conn, session);

  uint8_t buf[1500];
  /* ngtcp2 stores the path the packet should take here, and the storage type brings its own room
     for both addresses. */
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(the_conn, &ps.path, NULL, buf, sizeof buf, 2);
  if (n < 0) {
    fprintf(stderr, "FAILED: the first packet (%s)\n", ngtcp2_strerror((int)n));
    return 1;
  }
  /* A client's first datagram is at least 1200 bytes, a long-header Initial packet of version 1. */
  if (n < 1200 || (buf[0] & 0xf0) != 0xc0 || buf[1] != 0 || buf[2] != 0 || buf[3] != 0 || buf[4] != 1) {
    /* Of the first byte only the high four bits are tested: long header, fixed bit and the Initial
       type. Header protection scrambles the low four, so 0xc0 and 0xcf both pass. The next four
       bytes are the version, most significant first. */
    fprintf(stderr, "FAILED: the first packet is not a QUIC Initial packet (%d bytes, first byte %02x)\n", (int)n,
            buf[0]);
    return 1;
  }
  printf("Initial packet: %d bytes\n", (int)n);
  /* Freed in reverse order: the connection refers to the session, and the session to the
     credentials. */
  ngtcp2_conn_del(the_conn);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);
  return 0;
}

int main(void) {
  int rv = gnutls_global_init();
  if (rv < 0) return failed("gnutls_global_init", rv);
  /* Both calls ask the libraries loaded at run time, so the line shows which DLLs are being tested
     and not which headers were used. */
  printf("GnuTLS %s, ngtcp2 %s\n", gnutls_check_version(NULL), ngtcp2_version(0)->version_str);
  /* The packet is tried only after the signature and certificate checks pass, and either failure
     ends the program with 1 before OK is printed. */
  if (sign_and_verify() != 0 || first_packet() != 0) return 1;
  gnutls_global_deinit();
  printf("OK\n");
  return 0;
}

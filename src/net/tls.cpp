// SPDX-License-Identifier: GPL-2.0-or-later
// TLS on DCMTK's dcmtls and OpenSSL. The context is made here with what the toolkit's BCP 195
// profile sets for a client (its cipher suites, TLS 1.2 or later, the archive's certificate
// required): the toolkit's layer would first list every cipher suite the library knows on a
// context of its own and make server-side key exchange parameters, milliseconds of each job
// spent on nothing a client uses. The certificates and the key come from memory, so that their
// files are read as the rest of the program reads files. The secure connection
// runs on the association's own plain connection, whose reads end at the association's
// deadline: a peer that trickles the handshake cannot stretch a wait beyond it. The one way in
// is make_tls_connector at the end (tls_connector.h), so that this unit can be a module of its own.
#include "net/tls.h"

#include "tls_connector.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/dcmtrans.h>
#include <dcmtk/dcmtls/tlscond.h>
#include <dcmtk/dcmtls/tlslayer.h>  // for the toolkit's TLS logger
#include <dcmtk/dcmtls/tlstrans.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace vorlane::net {

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Certificate = std::unique_ptr<X509, X509Free>;

Bio memory_bio(const std::string& bytes) {
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw vorlane::Error("TLS: out of memory");
  return bio;
}

// Every certificate of a PEM text, in order. Throws when a block is damaged or none is there.
std::vector<Certificate> read_certificates(const std::string& pem, const char* member) {
  ERR_clear_error();
  const Bio bio = memory_bio(pem);
  std::vector<Certificate> certificates;
  for (;;) {
    Certificate certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    certificates.push_back(std::move(certificate));
  }
  const unsigned long error = ERR_peek_last_error();
  const bool at_end = ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!at_end || certificates.empty()) {
    throw TlsSettingsError(member, certificates.empty() ? "holds no PEM certificate"
                                                        : "holds a PEM certificate that cannot be read");
  }
  return certificates;
}

// OpenSSL would ask on the terminal for the pass phrase of an encrypted key; there is none.
extern "C" int no_pass_phrase(char*, int, int, void*) { return -1; }

std::unique_ptr<EVP_PKEY, KeyFree> read_private_key(const std::string& pem) {
  ERR_clear_error();
  const Bio bio = memory_bio(pem);
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_pass_phrase, nullptr));
  ERR_clear_error();
  if (!key) throw TlsSettingsError("key", "holds no PEM private key, or one that is encrypted with a pass phrase");
  return key;
}

}  // namespace

struct ClientState {
  std::string host;
  bool verify_host = true;
  std::vector<Certificate> trusted;
  std::vector<Certificate> chain;  // our certificate first; empty for none
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  bool has_client_certificate() const { return !chain.empty(); }
  std::optional<std::string> failure;

  // The context, made beside the caller from the checked settings: it costs a millisecond or
  // two, which the run spends meanwhile on its files and the connection.
  std::unique_ptr<SSL_CTX, ContextFree> context;
  std::string context_problem;
  std::future<void> context_made;  // last: it waits for the maker before the rest goes

  // The context once made, or null (context_problem says why).
  SSL_CTX* ready_context() {
    if (context_made.valid()) context_made.get();
    return context.get();
  }
};

namespace {

// What went wrong, in words, from the verification result and OpenSSL's first error.
std::string describe_failure(SSL* ssl, unsigned long error, bool timed_out, bool handshake_done,
                             const ClientState& state) {
  if (timed_out) {
    return handshake_done ? "TLS: the archive did not answer within the time-out after the TLS handshake"
                          : "TLS: the archive did not complete the TLS handshake within the time-out";
  }
  const long verification = SSL_get_verify_result(ssl);
  if (!handshake_done && verification != X509_V_OK) {
    switch (verification) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return "TLS: the archive's certificate does not name " + state.host;
      case X509_V_ERR_CERT_HAS_EXPIRED:
        return "TLS: the archive's certificate has expired";
      case X509_V_ERR_CERT_NOT_YET_VALID:
        return "TLS: the archive's certificate is not valid yet";
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return "TLS: the archive's certificate is not signed by a trusted certificate";
      default:
        return std::string("TLS: the archive's certificate was refused: ") +
               X509_verify_cert_error_string(verification);
    }
  }
  const std::string client_certificate = state.has_client_certificate()
                                             ? "the archive refused our client certificate"
                                             : "the archive requires a client certificate, and the peer record gives none";
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(error)) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_UNKNOWN_PROTOCOL:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_WRONG_SSL_VERSION:
        return "TLS: the archive did not answer in TLS (is this port one without TLS?)";
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "TLS: " + client_certificate;
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
        return state.has_client_certificate() ? "TLS: the archive refused our client certificate"
                                            : "TLS: the archive refused the handshake: " +
                                                  std::string(ERR_reason_error_string(error));
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
        return state.has_client_certificate()
                   ? "TLS: the archive refused the handshake (no TLS version or cipher suite in common, or our "
                     "client certificate)"
                   : "TLS: the archive refused the handshake (it may require a client certificate, which the peer "
                     "record does not give, or have no TLS version or cipher suite in common with us)";
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_UNSUPPORTED_PROTOCOL:
        return "TLS: the archive offers no TLS version from 1.2 on";
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY:
        return "TLS: the archive has no cipher suite of DICOM's BCP 195 profile";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        break;  // below
      default:
        if (const char* reason = ERR_reason_error_string(error)) {
          return std::string("TLS: the handshake with the archive failed: ") + reason;
        }
    }
  }
  if (!handshake_done) return "TLS: the archive closed the connection during the TLS handshake (does this port speak TLS?)";
  return state.has_client_certificate()
             ? "TLS: the archive closed the connection right after the TLS handshake; it may have refused our client "
               "certificate"
             : "TLS: the archive closed the connection right after the TLS handshake; it may require a client "
               "certificate, which the peer record does not give";
}

// The secure connection over the association's plain one. The toolkit's association owns it.
class SecureConnection : public DcmTLSConnection {
 public:
  // The plain connection keeps the socket and closes it; the TLS connection names none.
  SecureConnection(std::unique_ptr<DcmTransportConnection> plain, SSL* ssl, std::shared_ptr<ClientState> state)
      : DcmTLSConnection(static_cast<DcmNativeSocketType>(-1), ssl),
        plain_(std::move(plain)),
        ssl_(ssl),
        state_(std::move(state)) {
    BIO* bio = BIO_new(transport_method());
    if (bio != nullptr) {
      BIO_set_data(bio, this);
      BIO_set_init(bio, 1);
      SSL_set_bio(ssl_, bio, bio);  // the SSL object owns the BIO now
    }
  }

  ~SecureConnection() override { close(); }

  OFCondition clientSideHandshake() override {
    ERR_clear_error();
    const int result = SSL_connect(ssl_);
    if (result == 1) {
      handshake_done_ = true;
      OFString parameters;
      DCMTLS_DEBUG("TLS connection established" << OFendl << dumpConnectionParameters(parameters));
      return EC_Normal;
    }
    note_failure();
    return DCMTLS_EC_OtherSSLError;
  }

  ssize_t read(void* buffer, size_t size) override {
    ERR_clear_error();
    const int result = SSL_read(ssl_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (result > 0) {
      received_data_ = true;
    } else if (!received_data_) {
      note_failure();
    }
    return result;
  }

  ssize_t write(void* buffer, size_t size) override {
    ERR_clear_error();
    const int result = SSL_write(ssl_, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)));
    if (result <= 0 && !received_data_) note_failure();
    return result;
  }

  OFBool networkDataAvailable(int timeout) override {
    if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return OFTrue;
    return plain_->networkDataAvailable(timeout);
  }

  void close() override {
    if (ssl_ != nullptr) {
      // A connection that broke off gets no close_notify: there is no one left to hear it.
      if (!handshake_done_ || failed_) SSL_set_quiet_shutdown(ssl_, 1);
      DcmTLSConnection::close();  // sends close_notify and frees the SSL object and its BIO
      ssl_ = nullptr;
      ERR_clear_error();
    }
    plain_->close();
  }

  void closeTransportConnection() override { plain_->closeTransportConnection(); }

 private:
  static BIO_METHOD* transport_method() {
    static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
      std::unique_ptr<BIO_METHOD, BioMethodFree> made(
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "association transport"));
      BIO_meth_set_write(made.get(), [](BIO* bio, const char* data, int size) -> int {
        auto* self = static_cast<SecureConnection*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        const ssize_t written = self->plain_->write(const_cast<char*>(data), static_cast<size_t>(size));
        return written > 0 ? static_cast<int>(written) : -1;
      });
      BIO_meth_set_read(made.get(), [](BIO* bio, char* data, int size) -> int {
        auto* self = static_cast<SecureConnection*>(BIO_get_data(bio));
        BIO_clear_retry_flags(bio);
        // The plain connection reads nothing once the association's deadline has passed, and
        // then has nothing to offer even at once, where a closed connection offers its end.
        const ssize_t received = self->plain_->read(data, static_cast<size_t>(size));
        if (received == 0 && !self->plain_->networkDataAvailable(0)) self->timed_out_ = true;
        return received > 0 ? static_cast<int>(received) : static_cast<int>(received == 0 ? 0 : -1);
      });
      BIO_meth_set_ctrl(made.get(), [](BIO*, int command, long, void*) -> long {
        return command == BIO_CTRL_FLUSH ? 1 : 0;
      });
      return made;
    }();
    return method.get();
  }

  void note_failure() {
    failed_ = true;
    const unsigned long error = ERR_peek_error();
    state_->failure = describe_failure(ssl_, error, timed_out_, handshake_done_, *state_);
    char text[256];
    ERR_error_string_n(error, text, sizeof text);
    DCMTLS_DEBUG("TLS failure: " << state_->failure->c_str() << " (" << text << ")");
    ERR_clear_error();
  }

  std::unique_ptr<DcmTransportConnection> plain_;
  SSL* ssl_;
  std::shared_ptr<ClientState> state_;
  bool handshake_done_ = false;
  bool received_data_ = false;
  bool timed_out_ = false;
  bool failed_ = false;
};

}  // namespace

namespace {

// The cipher suites of DICOM's BCP 195 profile (non-downgrading): in TLS 1.3 all three of the
// protocol's own, in TLS 1.2 forward-secret AES-GCM ones only.
constexpr const char* BCP195_TLS13_SUITES = "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
constexpr const char* BCP195_TLS12_SUITES =
    "ECDHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES256-GCM-SHA384";

// The context for the checked settings; only what cannot happen with them (no memory, a broken
// OpenSSL) leaves it unmade.
void make_context(ClientState& state) {
  std::unique_ptr<SSL_CTX, ContextFree> made(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* context = made.get();
  // TLS 1.2 or later with the cipher suites of BCP 195 only, never a fallback to older ones.
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_ciphersuites(context, BCP195_TLS13_SUITES) != 1 ||
      SSL_CTX_set_cipher_list(context, BCP195_TLS12_SUITES) != 1) {
    state.context_problem = "TLS: the cipher suites of DICOM's BCP 195 profile cannot be set up";
    ERR_clear_error();
    return;
  }
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_COMPRESSION);
  // Elliptic curves only, X25519 first (the quickest, and the key share sent at once in TLS 1.3),
  // then the NIST and Brainpool ones that archives without it choose from.
  if (SSL_CTX_set1_groups_list(context, "X25519:P-256:P-384:P-521:brainpoolP256r1:brainpoolP384r1:brainpoolP512r1") != 1) {
    state.context_problem = "TLS: the key exchange groups of DICOM's BCP 195 profile cannot be set up";
    ERR_clear_error();
    return;
  }
  // The archive's certificate is required, and its chain verified; a failure ends the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Keys and parameters of at least 2048 bits (RSA, DH) or 224 bits (EC), as BCP 195 asks.
  SSL_CTX_set_security_level(context, 2);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  // The same certificate twice in the file is refused by the store, and no fault.
  for (const Certificate& certificate : state.trusted) X509_STORE_add_cert(store, certificate.get());
  if (state.has_client_certificate()) {
    bool usable = SSL_CTX_use_certificate(context, state.chain.front().get()) == 1;
    for (std::size_t i = 1; usable && i < state.chain.size(); ++i) {
      usable = SSL_CTX_add1_chain_cert(context, state.chain[i].get()) == 1;
    }
    if (!usable || SSL_CTX_use_PrivateKey(context, state.key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
      char reason[256];
      ERR_error_string_n(ERR_peek_last_error(), reason, sizeof reason);
      state.context_problem = std::string("TLS: our client certificate cannot be used: ") + reason;
      ERR_clear_error();
      return;
    }
  }
  ERR_clear_error();
  state.context = std::move(made);
}

}  // namespace

// The connector the entry point hands out: the checked settings, the context made beside the
// caller, and what the last connection's failure was.
class OpenSslConnector : public TlsConnector {
 public:
  // Throws TlsSettingsError as TlsClient's constructor says.
  explicit OpenSslConnector(const TlsSettings& settings);
  std::unique_ptr<DcmTransportConnection> secure(std::unique_ptr<DcmTransportConnection> plain) override;
  std::optional<std::string> failure() const override { return state_->failure; }
  void clear_failure() override { state_->failure.reset(); }

 private:
  std::shared_ptr<ClientState> state_;
};

OpenSslConnector::OpenSslConnector(const TlsSettings& settings) : state_(std::make_shared<ClientState>()) {
  ClientState& state = *state_;
  state.host = settings.host;
  state.verify_host = settings.verify_host;
  state.trusted = read_certificates(settings.ca, "ca");
  if (settings.certificate.empty() != settings.key.empty()) {
    throw TlsSettingsError(settings.certificate.empty() ? "certificate" : "key",
                           std::string("is missing: \"certificate\" and \"key\" come together"));
  }
  if (!settings.certificate.empty()) {
    std::vector<Certificate> chain = read_certificates(settings.certificate, "certificate");
    auto key = read_private_key(settings.key);
    const bool matches = X509_check_private_key(chain.front().get(), key.get()) == 1;
    ERR_clear_error();
    if (!matches) throw TlsSettingsError("key", "does not match the certificate of \"certificate\"");
    if (EVP_PKEY_get_security_bits(key.get()) < 112) {
      throw TlsSettingsError("key", "is too weak for BCP 195 (RSA keys of at least 2048 bits, EC keys of 224)");
    }
    state.chain = std::move(chain);
    state.key = std::move(key);
  }
  state.context_made = std::async(std::launch::async, [&state] { make_context(state); });
}

std::unique_ptr<DcmTransportConnection> OpenSslConnector::secure(std::unique_ptr<DcmTransportConnection> plain) {
  SSL_CTX* context = state_->ready_context();
  if (context == nullptr) {
    state_->failure = state_->context_problem;
    return nullptr;
  }
  SSL* ssl = SSL_new(context);
  if (ssl == nullptr) {
    state_->failure = "TLS: no memory for the connection";
    ERR_clear_error();
    return nullptr;
  }
  if (state_->verify_host) {
    // An address is checked against the certificate's IP addresses, a name against its DNS names.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), state_->host.c_str()) != 1) {
      ERR_clear_error();
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl, state_->host.c_str());
      SSL_set_tlsext_host_name(ssl, state_->host.c_str());  // the name the archive may choose its certificate by
    }
  }
  return std::make_unique<SecureConnection>(std::move(plain), ssl, state_);
}


TlsConnector* make_tls_connector(const TlsSettings* settings, vorlane_worker_tls_refusal refuse, void* context) {
  try {
    return new OpenSslConnector(*settings);  // the caller owns it
  } catch (const TlsSettingsError& error) {
    refuse(context, error.member().c_str(), error.what());
  } catch (const std::exception& error) {
    refuse(context, "", error.what());
  }
  return nullptr;
}

}  // namespace vorlane::net

/*
 * Makes a certificate authority and a server certificate in memory, serves HTTPS on loopback with
 * them, and also opens a listening socket that takes connections but answers nothing. The
 * constructor of HttpsServer writes the PEM texts into a fresh temporary folder, since the SSL
 * server loads its certificate and key by path. start() binds before it launches the serving
 * thread, and the destructor stops that thread before it removes the folder. OpenSSL and socket
 * failures checked with require() end in a std::runtime_error.
 */
#include "support/https_server.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quindal::test {
namespace {

namespace fs = std::filesystem;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void require(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

Pkey make_key()
{
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value)
{
    // The context names issuer and subject, from which OpenSSL computes values such as "hash" and
    // "keyid:always"; without a configuration database a value cannot refer to a named section.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(extension != nullptr, "extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// A null issuer makes a self-signed authority: the certificate is then its own signer and `key`
// signs it. For an issued certificate, `issuer` and `issuer_key` must belong together, or the
// signature will not verify against the issuer.
Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial)
{
    Cert cert(X509_new());
    require(cert != nullptr, "certificate");
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (issuer == nullptr) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        // The hash is taken from the public key, so the key must be set by now; certificates
        // issued later copy this identifier into their authority key identifier.
        add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    // Signing comes last because the signature covers the fields and extensions set above;
    // X509_sign returns the signature's length, or 0 on failure.
    require(X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string cert_pem(X509* cert)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed.
    return std::string(data, static_cast<std::size_t>(length));
}

std::string key_pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

} // namespace

TestCertificates TestCertificates::make()
{
    Pkey ca_key = make_key();
    Cert ca = make_cert(ca_key.get(), "Tezmar test authority", nullptr, nullptr, 1);
    Pkey server_key = make_key();
    Cert server = make_cert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2);
    return {cert_pem(ca.get()), cert_pem(server.get()), key_pem(server_key.get())};
}

HttpsServer::HttpsServer()
{
    std::string pattern = (fs::temp_directory_path() / "tezmar-https-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real folder name
    // afterwards.
    require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
    m_dir = pattern;
    auto certificates = TestCertificates::make();
    m_ca_file = m_dir / "ca.pem";
    // Each temporary stream closes at the end of its statement, so the files are closed before the
    // server loads them.
    std::ofstream(m_ca_file) << certificates.ca_pem;
    std::ofstream(m_dir / "server.pem") << certificates.server_cert_pem;
    std::ofstream(m_dir / "server.key") << certificates.server_key_pem;
    m_server = std::make_unique<httplib::SSLServer>((m_dir / "server.pem").c_str(), (m_dir / "server.key").c_str());
    require(m_server->is_valid(), "the server could not load its certificate");
    // The client sends without delay; a server that waits for the ACK of its small first write
    // before sending the rest meets the client's delayed ACK, and every answer stalls 40 ms.
    m_server->set_tcp_nodelay(true);
}

HttpsServer::~HttpsServer()
{
    stop();
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
}

void HttpsServer::start()
{
    m_port = m_server->bind_to_any_port("127.0.0.1");
    require(m_port > 0, "bind");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpsServer::stop()
{
    // A server never started, or already stopped, has no joinable thread, so a second call does
    // nothing.
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::string HttpsServer::url(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

SilentListener::SilentListener()
{
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(m_fd >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below reads the choice back.
    address.sin_port = 0;
    require(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind");
    // The kernel completes the connections of its backlog without an accept.
    require(::listen(m_fd, 16) == 0, "listen");
    socklen_t length = sizeof address;
    require(::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0, "getsockname");
    m_port = ntohs(address.sin_port);
}

SilentListener::~SilentListener()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::string SilentListener::url(std::string_view path) const
{
    return "https://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

} // namespace quindal::test

#pragma once
// A loopback HTTPS server for tests that talk to the update server or the service: a certificate
// authority and a server certificate for 127.0.0.1 are made fresh for each server, the authority
// is written to ca_file() for the client to trust explicitly, and the server listens on a random
// port of 127.0.0.1. Register routes on routes() before start(); the server stops on destruction.
//
//     test::HttpsServer server;
//     server.routes().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
//     server.start();
//     request.url = server.url("/x"); request.ca_file = server.ca_file();
// The build takes cpp-httplib's flags from pkg-config, which turn its OpenSSL support on.
#include <httplib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace quindal::test {

// A certificate authority and one server certificate it issued, as PEM texts.
struct TestCertificates {
    std::string ca_pem;
    std::string server_cert_pem;
    std::string server_key_pem;

    // The server certificate names 127.0.0.1 and "localhost".
    static TestCertificates make();
};

class HttpsServer {
public:
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    httplib::Server& routes() { return *m_server; }
    // Binds 127.0.0.1 on a free port and serves on its own thread; returns once it listens.
    void start();
    void stop();

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;
    // The authority's certificate, for the client's trust.
    const std::filesystem::path& ca_file() const { return m_ca_file; }

private:
    std::filesystem::path m_dir;
    std::filesystem::path m_ca_file;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    int m_port = 0;
};

// A TCP listener on a free port of 127.0.0.1 that lets connections in and never reads or writes a
// byte: a TLS client connects and then waits for the server's hello for ever.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int port() const { return m_port; }
    // "https://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path) const;

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace quindal::test

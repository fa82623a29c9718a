#include "https_server.h"

#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

namespace test {
namespace {

void require(bool done, const char* step) {
    if (!done) throw std::runtime_error(std::string("HttpsServer cannot ") + step);
}

std::shared_ptr<X509> selfSigned(EVP_PKEY* key, const char* alternativeName) {
    constexpr long kYear = 365L * 24 * 3600;
    static int made = 0;

    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    X509* draft = certificate.get();
    X509_set_version(draft, X509_VERSION_3);
    X509_gmtime_adj(X509_getm_notBefore(draft), -kYear);
    X509_gmtime_adj(X509_getm_notAfter(draft), kYear);
    X509_set_pubkey(draft, key);

    // A store finds certificates by name, so no two may share one.
    const std::string name = "test server " + std::to_string(++made);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(draft), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
    X509_set_issuer_name(draft, X509_get_subject_name(draft));

    X509_EXTENSION* host = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, alternativeName);
    X509_add_ext(draft, host, -1);
    X509_EXTENSION_free(host);
    require(X509_sign(draft, key, EVP_sha256()) > 0, "sign its certificate");
    return certificate;
}

void setVariable(const char* name, const std::string& value) {
    const char* current = std::getenv(name);
    if (current == nullptr || value != current) setenv(name, value.c_str(), 1);
}

void trust(X509* certificate) {
    const std::string bundle = std::filesystem::absolute("trusted-servers.pem");
    const std::shared_ptr<BIO> file(BIO_new_file(bundle.c_str(), "a"), BIO_free);
    require(file && PEM_write_bio_X509(file.get(), certificate) == 1, "write its certificate");
    setVariable("SSL_CERT_FILE", bundle);
}

std::shared_ptr<SSL_CTX> makeContext(HttpsServer::Certificate kind) {
    const std::shared_ptr<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    const bool misnamed = kind == HttpsServer::Certificate::kForAnotherHost;
    const auto certificate = selfSigned(key.get(), misnamed ? "DNS:other.invalid" : "IP:127.0.0.1");
    if (kind != HttpsServer::Certificate::kUntrusted) trust(certificate.get());

    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    require(SSL_CTX_use_certificate(context.get(), certificate.get()) == 1 &&
                SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1,
            "use its certificate");
    return context;
}

bool readExactly(SSL* connection, char* buffer, size_t size) {
    for (size_t done = 0, count = 0; done < size; done += count) {
        if (SSL_read_ex(connection, buffer + done, size - done, &count) != 1) return false;
    }
    return true;
}

bool readLine(SSL* connection, std::string& line) {
    line.clear();
    for (char next = 0; !line.ends_with("\r\n"); line += next) {
        if (!readExactly(connection, &next, 1)) return false;
    }
    line.resize(line.size() - 2);
    return true;
}

void send(SSL* connection, const std::string& text) {
    SSL_write(connection, text.data(), static_cast<int>(text.size()));
}

bool readRequest(SSL* connection, HttpRequest& request) {
    std::string line;
    if (!readLine(connection, line)) return false;
    request.method = line.substr(0, line.find(' '));
    request.target = line.substr(0, line.rfind(' ')).substr(request.method.size() + 1);
    while (readLine(connection, line) && !line.empty()) request.headers.push_back(line);

    if (request.header("Expect") == "100-continue") send(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    request.body.resize(std::stoul("0" + request.header("Content-Length")));
    return readExactly(connection, request.body.data(), request.body.size());
}

std::string response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " Scripted\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    const std::string start = name + ": ";
    for (const std::string& line : headers) {
        if (line.starts_with(start)) return line.substr(start.size());
    }
    return "";
}

HttpsServer::HttpsServer(Certificate certificate)
    : context_(makeContext(certificate)), listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    setVariable("no_proxy", "*");

    sockaddr_in address{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    socklen_t size = sizeof address;
    require(bind(listener_, generic, size) == 0 && listen(listener_, SOMAXCONN) == 0 &&
                getsockname(listener_, generic, &size) == 0,
            "listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&HttpsServer::run, this);
}

HttpsServer::~HttpsServer() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        for (const int socket : sockets_) shutdown(socket, SHUT_RDWR);
    }
    thread_.join();
    close(listener_);
    for (const int socket : sockets_) close(socket);
}

std::string HttpsServer::url(const std::string& target) const {
    return "https://127.0.0.1:" + std::to_string(port_) + target;
}

void HttpsServer::answer(int status, const std::string& body) {
    const std::lock_guard lock(mutex_);
    script_.emplace_back(response(status, body));
}

void HttpsServer::staySilent() {
    const std::lock_guard lock(mutex_);
    script_.emplace_back(std::nullopt);
}

std::vector<HttpRequest> HttpsServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

void HttpsServer::run() {
    // Only on this thread: a SIGPIPE that the library causes must still end the test.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);

    for (int socket = 0; (socket = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        {
            const std::lock_guard lock(mutex_);
            sockets_.push_back(socket);
            if (stopping_) return;
        }
        const std::shared_ptr<SSL> connection(SSL_new(context_.get()), SSL_free);
        SSL_set_fd(connection.get(), socket);
        serve(connection.get());
    }
}

void HttpsServer::serve(SSL* connection) {
    HttpRequest request;
    if (SSL_accept(connection) != 1 || !readRequest(connection, request)) return;
    if (const auto reply = record(std::move(request))) {
        send(connection, *reply);
        SSL_shutdown(connection);
    }
}

std::optional<std::string> HttpsServer::record(HttpRequest request) {
    const std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
    if (script_.empty()) return response(200, "");
    auto reply = std::move(script_.front());
    script_.pop_front();
    return reply;
}

}  // namespace test

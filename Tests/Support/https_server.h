// A real HTTPS server on the loopback address, on a thread of its own. It serves one request a connection,
// records each, and answers as the test has scripted.
#pragma once

#include <openssl/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace test {

struct HttpRequest {
    std::string method;
    std::string target;                ///< The path and the query.
    std::vector<std::string> headers;  ///< Whole lines, "Name: value", in the order sent.
    std::string body;

    /// The value of the first header of exactly this name; empty when there is none.
    std::string header(const std::string& name) const;
};

class HttpsServer {
public:
    enum class Certificate { kTrusted, kUntrusted, kForAnotherHost };

    /// Sets SSL_CERT_FILE and no_proxy, so make the first one before any thread reads the environment.
    explicit HttpsServer(Certificate certificate = Certificate::kTrusted);
    ~HttpsServer();

    std::string url(const std::string& target = "/") const;

    /// Each call scripts one more request. Those beyond the script get an empty 200.
    void answer(int status, const std::string& body = "");
    /// That request is read and recorded, and its connection then held open without an answer.
    void staySilent();

    /// A request is here before its answer is sent.
    std::vector<HttpRequest> requests() const;

private:
    void run();
    void serve(SSL* connection);
    std::optional<std::string> record(HttpRequest request);

    std::shared_ptr<SSL_CTX> context_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    bool stopping_ = false;
    std::vector<int> sockets_;
    std::deque<std::optional<std::string>> script_;
    std::vector<HttpRequest> requests_;
};

}  // namespace test

#pragma once
// HTTPS GET for the online updates (libcurl here, WinHTTP on Windows).
//
// Promises: GET only and only https addresses; the peer's certificate is
// verified against the system store together with its host name; redirects
// are never followed (a 3xx comes back as the response, for the caller to
// refuse); the body is handed over as it arrives, undecoded, so the caller's
// size rules see every byte before it stores one; 10 s to connect and 10 s
// for each read that receives nothing (both set in HttpsOptions).
//
// Threads: a response belongs to the thread that opened it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A failure of the network itself: the address, the connection, TLS or a
// time-out.
class HttpsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct HttpsOptions {
    std::chrono::milliseconds connect_timeout{10000};
    std::chrono::milliseconds read_timeout{10000};
    // Test use only: a CA file trusted in place of the system store, and
    // "host:port:address:port" mappings, so a test name reaches a loopback
    // server while its certificate's host name is still checked.
    std::optional<std::filesystem::path> ca_file;
    std::vector<std::string> connect_to;
};

class HttpsResponse {
public:
    ~HttpsResponse();
    HttpsResponse(const HttpsResponse&) = delete;
    HttpsResponse& operator=(const HttpsResponse&) = delete;

    int status() const;
    // The address the response came from.
    const std::string& url() const;
    // The first value of a header (name compared without case).
    std::optional<std::string> header(std::string_view name) const;
    // Up to `max` bytes of the body; 0 at its end. Raises HttpsError.
    std::size_t read(char* buffer, std::size_t max);
    // Drops the connection.
    void close();

private:
    friend std::unique_ptr<HttpsResponse> https_get(const std::string&,
                                                    const std::vector<std::pair<std::string, std::string>>&,
                                                    const HttpsOptions&);
    HttpsResponse();
    struct State;
    std::unique_ptr<State> state_;
};

// Sends the request and returns once the response's head has arrived.
std::unique_ptr<HttpsResponse> https_get(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const HttpsOptions& options);

}  // namespace platform

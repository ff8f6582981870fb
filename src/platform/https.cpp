#include "platform/https.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

namespace platform {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Body bytes held for the reader before the transfer pauses.
constexpr std::size_t HELD_BYTES = 1024 * 1024;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool same_header_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed_header(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

struct HttpsResponse::State {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* request_headers = nullptr;
    curl_slist* mappings = nullptr;
    char error[CURL_ERROR_SIZE] = {};
    HttpsOptions options;

    std::string held;  // body bytes not yet read, from `offset`
    std::size_t offset = 0;
    bool paused = false;
    bool finished = false;
    CURLcode result = CURLE_OK;
    bool head_done = false;
    int status = 0;
    std::string url;
    std::vector<std::pair<std::string, std::string>> head;
    SteadyClock::time_point last_progress = SteadyClock::now();

    ~State() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
        curl_slist_free_all(request_headers);
        curl_slist_free_all(mappings);
    }

    std::size_t available() const { return held.size() - offset; }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        if (s->available() >= HELD_BYTES) {
            s->paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (s->offset > 0 && s->offset == s->held.size()) {
            s->held.clear();
            s->offset = 0;
        }
        s->held.append(data, size * count);
        s->last_progress = SteadyClock::now();
        return size * count;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
        auto* s = static_cast<State*>(user);
        const std::string_view line(data, size * count);
        s->last_progress = SteadyClock::now();
        if (line.starts_with("HTTP/")) {
            // A new head (after an interim 1xx answer) starts afresh.
            s->head.clear();
            const auto space = line.find(' ');
            s->status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
        } else if (trimmed_header(line).empty()) {
            if (s->status >= 200) s->head_done = true;
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            s->head.emplace_back(trimmed_header(line.substr(0, colon)), trimmed_header(line.substr(colon + 1)));
        }
        return size * count;
    }

    // Drives the transfer once, waiting at most `wait` for the socket.
    void pump(std::chrono::milliseconds wait) {
        int running = 0;
        CURLMcode m = curl_multi_perform(multi, &running);
        if (m != CURLM_OK) throw HttpsError(curl_multi_strerror(m));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE) {
                finished = true;
                result = msg->data.result;
            }
        }
        if (finished || running == 0) {
            finished = true;
            return;
        }
        m = curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        if (m != CURLM_OK) throw HttpsError(curl_multi_strerror(m));
    }

    [[noreturn]] void fail_transfer() const {
        throw HttpsError(error[0] ? std::string(error) : std::string(curl_easy_strerror(result)));
    }

    void check_stall(std::chrono::milliseconds limit) {
        if (SteadyClock::now() - last_progress > limit) throw HttpsError("the server sent nothing in time");
    }
};

HttpsResponse::HttpsResponse() : state_(std::make_unique<State>()) {}
HttpsResponse::~HttpsResponse() = default;

int HttpsResponse::status() const { return state_->status; }
const std::string& HttpsResponse::url() const { return state_->url; }

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
    for (const auto& [key, value] : state_->head) {
        if (same_header_name(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t HttpsResponse::read(char* buffer, std::size_t max) {
    State& s = *state_;
    if (!s.easy) return 0;
    while (s.available() == 0 && !s.finished) {
        if (s.paused) {
            s.paused = false;
            curl_easy_pause(s.easy, CURLPAUSE_CONT);
            continue;
        }
        s.check_stall(s.options.read_timeout);
        s.pump(std::chrono::milliseconds(100));
    }
    if (s.available() == 0) {
        if (s.result != CURLE_OK) s.fail_transfer();
        return 0;
    }
    const std::size_t n = std::min(max, s.available());
    std::memcpy(buffer, s.held.data() + s.offset, n);
    s.offset += n;
    return n;
}

void HttpsResponse::close() {
    State& s = *state_;
    if (s.multi && s.easy) curl_multi_remove_handle(s.multi, s.easy);
    if (s.easy) curl_easy_cleanup(s.easy);
    s.easy = nullptr;
}

std::unique_ptr<HttpsResponse> https_get(const std::string& url,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         const HttpsOptions& options) {
    global_init();
    std::unique_ptr<HttpsResponse> response(new HttpsResponse());
    HttpsResponse::State& s = *response->state_;
    s.options = options;
    s.easy = curl_easy_init();
    s.multi = curl_multi_init();
    if (!s.easy || !s.multi) throw HttpsError("the HTTPS client could not start");
    for (const auto& [name, value] : headers) {
        s.request_headers = curl_slist_append(s.request_headers, (name + ": " + value).c_str());
    }
    for (const auto& mapping : options.connect_to) s.mappings = curl_slist_append(s.mappings, mapping.c_str());
    CURL* e = s.easy;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, s.request_headers);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, s.error);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpsResponse::State::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &s);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpsResponse::State::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &s);
    if (options.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file->c_str());
    if (s.mappings) curl_easy_setopt(e, CURLOPT_CONNECT_TO, s.mappings);
    curl_multi_add_handle(s.multi, e);

    s.last_progress = SteadyClock::now();
    while (!s.head_done && !s.finished) {
        s.check_stall(options.connect_timeout + options.read_timeout);
        s.pump(std::chrono::milliseconds(100));
    }
    if (!s.head_done) {
        if (s.result != CURLE_OK) s.fail_transfer();
        throw HttpsError("the server closed the connection without an answer");
    }
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    s.url = effective ? effective : "";
    return response;
}

}  // namespace platform

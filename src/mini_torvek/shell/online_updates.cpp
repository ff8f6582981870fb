#include "mini_torvek/shell/online_updates.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"
#include "base/text.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;
using update_format::Document;

namespace {

constexpr std::size_t CATALOG_READ_BYTES = update_signature::MAX_CATALOG_BYTES + 1;
constexpr std::size_t DOWNLOAD_BLOCK = 1024 * 1024;
constexpr std::uint64_t MAX_RECORD_BYTES = 4096;
constexpr std::uint64_t MAX_IDENTITY_DOC_BYTES = 262144;
constexpr std::string_view STATE_FILE = "online-update-state.json";
constexpr std::string_view DOWNLOADS = "online-downloads";
constexpr std::string_view DOWNLOAD_PREFIX = ".online-";
constexpr std::string_view STATE_TEMP_PREFIX = ".online-state-";

// The reason a worker failed on the network rather than on a rule.
struct NetworkFailure : std::runtime_error {
    NetworkFailure() : std::runtime_error(std::string(MSG_ONLINE_NETWORK)) {}
};

[[noreturn]] void refuse_online(std::string_view message) { throw std::runtime_error(std::string(message)); }

std::string utc_seconds_text(base::WallTime t) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string trust_text(const Document& doc, const char* key) {
    return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
}

// {"a": 1, "b": 2} with sorted keys, ASCII only, one line.
std::string sequence_record_text(const json& record) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : record.items()) {  // json keeps keys sorted
        if (!first) out += ", ";
        first = false;
        out += json(key).dump(-1, ' ', true) + ": " + value.dump(-1, ' ', true);
    }
    return out + "}\n";
}

void remove_download_folder(const fs::path& downloads, const fs::path& folder) {
    if (folder.parent_path() != downloads || !folder.filename().string().starts_with(DOWNLOAD_PREFIX)) {
        refuse_online(MSG_ONLINE_TEMP_SCOPE);
    }
    update_format::no_links(folder);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

}  // namespace

struct OnlineUpdates::State {
    OnlineUpdatesOptions options;
    Document trust;
    base::Clock* clock = nullptr;
    fs::path runtime;
    fs::path state_file;

    mutable std::mutex mutex;  // guards everything below
    mutable std::condition_variable changed;
    std::stop_source stop;
    std::thread worker;
    bool running = false;
    bool automatic_checked = false;
    std::optional<Document> target;
    json status;

    std::unique_ptr<platform::HttpsResponse> open(const std::string& relative) {
        const std::string url = trust_text(trust, "base_url") + base::percent_encode_path(relative);
        std::unique_ptr<platform::HttpsResponse> response;
        try {
            response = options.opener(url);
        } catch (const platform::HttpsError&) {
            throw NetworkFailure();
        }
        const int code = response->status();
        if (code >= 300 && code < 400) {
            response->close();
            refuse_online(MSG_ONLINE_REDIRECT);
        }
        if (code >= 400) {
            response->close();
            throw NetworkFailure();
        }
        if (code != 200 || response->url() != url) {
            response->close();
            refuse_online(MSG_ONLINE_RESPONSE);
        }
        const auto encoding = response->header("Content-Encoding");
        if (encoding) {
            std::string lower = *encoding;
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (!lower.empty() && lower != "identity") {
                response->close();
                refuse_online(MSG_ONLINE_ENCODING);
            }
        }
        return response;
    }

    static std::size_t read_some(platform::HttpsResponse& response, char* out, std::size_t max) {
        try {
            return response.read(out, max);
        } catch (const platform::HttpsError&) {
            throw NetworkFailure();
        }
    }

    void set_phase(std::string_view phase, std::string_view message) {
        std::lock_guard lock(mutex);
        status["phase"] = phase;
        status["message"] = message;
        changed.notify_all();
    }

    bool stopping() const { return stop.stop_requested(); }

    bool eligible(const Document& catalog) const {
        const json info = options.current_info();
        if (!info.is_object() || !info.contains("product") || info["product"] != catalog["product"].get<std::string>() ||
            !info.contains("version_epoch") || !info["version_epoch"].is_number_integer() ||
            info["version_epoch"].get<long long>() != catalog["version_epoch"].get<long long>()) {
            refuse_online(MSG_ONLINE_OTHER_PRODUCT);
        }
        const auto running = update_signature::version(info.value("version", std::string()));
        const auto offered = update_signature::version(catalog["version"].get<std::string>());
        if (running == offered) {
            if (info.value("revision", std::string()) != catalog["revision"].get<std::string>()) {
                refuse_online(MSG_ONLINE_SAME_VERSION);
            }
            return false;
        }
        return offered > running;
    }

    bool host_compatible(const Document& catalog) const {
        return update_signature::version(options.host_version) >=
               update_signature::version(catalog["minimum_host_version"].get<std::string>());
    }

    // --- the sequence record ---

    std::pair<long long, std::string> read_sequence() const {
        const fs::path path = update_format::no_links(state_file);
        std::error_code ec;
        const auto st = fs::symlink_status(path, ec);
        if (!fs::exists(st)) return {0, ""};
        if (!fs::is_regular_file(st) || fs::file_size(path, ec) > MAX_RECORD_BYTES || ec) {
            refuse_online(MSG_ONLINE_RECORD_UNREADABLE);
        }
        std::string bytes;
        try {
            bytes = base::read_file(path);
        } catch (const std::exception&) {
            refuse_online(MSG_ONLINE_RECORD_UNREADABLE);
        }
        if (bytes.size() > MAX_RECORD_BYTES) refuse_online(MSG_ONLINE_RECORD_UNREADABLE);
        Document record;
        try {
            record = update_format::read_json(bytes);
        } catch (const std::exception&) {
            refuse_online(MSG_ONLINE_RECORD_INVALID);
        }
        const bool valid = record.is_object() && record.contains("schema") &&
                           update_format::integer_equals(record["schema"], 1) &&
                           update_format::text_equals(record, "product", trust_text(trust, "product")) &&
                           update_format::text_equals(record, "channel", trust_text(trust, "channel")) &&
                           update_format::text_equals(record, "base_url", trust_text(trust, "base_url")) &&
                           record.contains("sequence") && record["sequence"].is_number_integer() &&
                           !record["sequence"].is_number_float() && record["sequence"].get<long long>() >= 0 &&
                           record.contains("catalog_sha256") && record["catalog_sha256"].is_string();
        if (!valid) refuse_online(MSG_ONLINE_RECORD_INVALID);
        return {record["sequence"].get<long long>(), record["catalog_sha256"].get<std::string>()};
    }

    void remember(const Document& catalog) {
        const auto [sequence, digest] = read_sequence();
        const long long offered = catalog["sequence"].get<long long>();
        if (offered < sequence) refuse_online(MSG_ONLINE_OLDER_CATALOG);
        if (offered == sequence && catalog["catalog_sha256"].get<std::string>() != digest) {
            refuse_online(MSG_ONLINE_CATALOG_CHANGED);
        }
        const json record = {{"schema", 1},
                             {"product", trust_text(trust, "product")},
                             {"channel", trust_text(trust, "channel")},
                             {"base_url", trust_text(trust, "base_url")},
                             {"sequence", offered},
                             {"catalog_sha256", catalog["catalog_sha256"].get<std::string>()}};
        update_format::directory(runtime);
        const fs::path temp =
            update_format::no_links(runtime / (std::string(STATE_TEMP_PREFIX) + base::random_hex(16)));
        try {
            platform::NewFile file(temp);
            file.write(sequence_record_text(record));
            file.sync();
            file.close();
            update_format::no_links(state_file);
            fs::rename(temp, state_file);
            base::sync_directory(runtime);
        } catch (...) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw;
        }
    }

    // --- the worker's operations ---

    void run_check() {
        auto response = open("stable/" + trust_text(trust, "product") + "/latest.json");
        std::string raw;
        char block[65536];
        while (raw.size() < CATALOG_READ_BYTES) {
            const std::size_t n =
                read_some(*response, block, std::min(sizeof block, CATALOG_READ_BYTES - raw.size()));
            if (n == 0) break;
            raw.append(block, n);
        }
        response->close();
        if (stopping()) refuse_online(MSG_ONLINE_CHECK_CANCELLED);
        const Document catalog = update_signature::verify_catalog(raw, trust, clock->utc_now());
        remember(catalog);
        const bool newer = eligible(catalog);
        const bool compatible = host_compatible(catalog);
        std::lock_guard lock(mutex);
        target = catalog;
        const std::string_view phase = newer && compatible ? "available" : newer ? "host_required" : "current";
        status["phase"] = phase;
        status["message"] = newer && compatible ? ONLINE_AVAILABLE_MESSAGE
                            : newer             ? ONLINE_HOST_REQUIRED_MESSAGE
                                                : ONLINE_CURRENT_MESSAGE;
        status["error"] = "";
        status["available"] = newer ? json{{"version", catalog["version"]},
                                           {"shared_core_version", catalog["shared_core_version"]},
                                           {"revision", catalog["revision"]},
                                           {"summary", catalog["summary"]},
                                           {"minimum_host_version", catalog["minimum_host_version"]}}
                                    : json();
        status["checked_at"] = utc_seconds_text(clock->utc_now());
        status["signature_verified"] = true;
        status["downloaded_bytes"] = 0;
        status["total_bytes"] = newer ? catalog["artifact"]["bytes"].get<std::uint64_t>() : 0;
        changed.notify_all();
    }

    void run_download(const Document& catalog) {
        const auto size = catalog["artifact"]["bytes"].get<std::uint64_t>();
        const std::string expected = catalog["artifact"]["sha256"].get<std::string>();
        const std::string path = catalog["artifact"]["path"].get<std::string>();
        const fs::path downloads = update_format::directory(runtime / std::string(DOWNLOADS));
        update_format::require_space(downloads, 2 * size);
        const fs::path folder = downloads / (std::string(DOWNLOAD_PREFIX) + base::random_hex(16));
        fs::create_directory(folder);
        try {
            const auto deadline = clock->monotonic_now() + options.download_deadline;
            const fs::path file_path = folder / fs::path(path).filename();
            {
                auto response = open(path);
                platform::NewFile file(file_path);
                if (const auto length = response->header("Content-Length")) {
                    const bool digits = !length->empty() && length->size() <= 19 &&
                                        length->find_first_not_of("0123456789") == std::string::npos;
                    if (!digits || std::stoull(*length) != size) {
                        response->close();
                        refuse_online(MSG_ONLINE_LENGTH);
                    }
                }
                base::Sha256 sha;
                std::uint64_t received = 0;
                std::string block(DOWNLOAD_BLOCK, '\0');
                for (;;) {
                    if (stopping()) refuse_online(MSG_ONLINE_CANCELLED);
                    if (clock->monotonic_now() >= deadline) refuse_online(MSG_ONLINE_DEADLINE);
                    const std::uint64_t want = std::min<std::uint64_t>(DOWNLOAD_BLOCK, size - received + 1);
                    const std::size_t n = read_some(*response, block.data(), static_cast<std::size_t>(want));
                    if (n == 0) break;
                    received += n;
                    if (received > size) {
                        response->close();
                        refuse_online(MSG_ONLINE_OVERSIZE);
                    }
                    const std::string_view piece(block.data(), n);
                    file.write(piece);
                    sha.update(piece);
                    std::lock_guard lock(mutex);
                    status["downloaded_bytes"] = received;
                    status["total_bytes"] = size;
                    changed.notify_all();
                }
                response->close();
                file.sync();
                file.close();
                if (received != size || sha.finish_hex() != expected) refuse_online(MSG_ONLINE_DIGEST);
            }
            if (clock->utc_now() >= update_signature::utc_time(catalog["expires_at"].get<std::string>())) {
                refuse_online(MSG_ONLINE_EXPIRED_DURING);
            }
            if (!eligible(catalog)) refuse_online(MSG_ONLINE_VERSION_CHANGED);
            set_phase("verifying", ONLINE_VERIFYING_MESSAGE);
            OnlineUpdates::verify_package(file_path, catalog);
            const json imported = options.import_file(file_path);
            if (stopping()) refuse_online(MSG_ONLINE_CANCELLED);
            set_phase("applying", ONLINE_APPLYING_MESSAGE);
            options.apply(imported.at("name").get<std::string>(), catalog);
        } catch (...) {
            remove_download_folder(downloads, folder);
            throw;
        }
        remove_download_folder(downloads, folder);
    }

    // Runs one operation on the worker thread and records its outcome.
    void run(const std::function<void()>& operation) {
        try {
            operation();
        } catch (const std::exception& ex) {
            std::lock_guard lock(mutex);
            if (stopping()) {
                status["phase"] = "cancelled";
                status["message"] = ONLINE_CANCELLED_MESSAGE;
                status["error"] = "";
            } else {
                status["phase"] = "error";
                status["message"] = ONLINE_ERROR_MESSAGE;
                status["error"] = ex.what();
            }
        }
        std::lock_guard lock(mutex);
        running = false;
        changed.notify_all();
    }

    // Starts `operation` on the worker; the caller holds `mutex` (`held`), so
    // that its own checks and the start are one step.
    template <class Held>
    json begin(const Held& held, std::function<void()> operation, std::string_view phase, std::string_view message) {
        (void)held;
        if (stopping()) refuse_online(MSG_ONLINE_CLOSING);
        if (running || status["phase"] == "applying") refuse_online(MSG_ONLINE_BUSY_WORKER);
        if (worker.joinable()) worker.join();  // it has recorded its outcome
        status["phase"] = phase;
        status["message"] = message;
        status["error"] = "";
        running = true;
        worker = std::thread([this, operation = std::move(operation)] {
            base::set_current_thread_name("torvek-online-update");
            run(operation);
        });
        return status;
    }
};

OnlineUpdates::OnlineUpdates(OnlineUpdatesOptions options) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.options = std::move(options);
    if (!s.options.trust) update_format::fail(update_signature::MSG_NO_TRUST);
    s.trust = update_signature::validate_trust(*s.options.trust);
    s.clock = s.options.clock ? s.options.clock : &base::system_clock();
    if (!s.options.opener) {
        const platform::HttpsOptions https = s.options.https;
        s.options.opener = [https](const std::string& url) {
            return platform::https_get(
                url, {{"User-Agent", "Torvek-Updater/1"}, {"Accept-Encoding", "identity"}, {"Cache-Control", "no-cache"}},
                https);
        };
    }
    s.runtime = update_format::no_links(s.options.install_root) / "runtime";
    s.state_file = s.runtime / std::string(STATE_FILE);
    s.status = {{"enabled", true},
                {"phase", "idle"},
                {"message", ONLINE_IDLE_MESSAGE},
                {"error", ""},
                {"checked_at", nullptr},
                {"available", nullptr},
                {"downloaded_bytes", 0},
                {"total_bytes", 0},
                {"download_page", trust_text(s.trust, "base_url")},
                {"signature_verified", false}};
}

OnlineUpdates::~OnlineUpdates() {
    close();
    std::thread worker;
    {
        std::lock_guard lock(state_->mutex);
        worker = std::move(state_->worker);
    }
    if (worker.joinable()) worker.join();
}

json OnlineUpdates::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->status;
}

json OnlineUpdates::check(bool automatic) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (automatic && s.automatic_checked) return s.status;
    if (s.running || s.status["phase"] == "applying") return s.status;
    if (automatic) s.automatic_checked = true;
    return s.begin(lock, [&s] { s.run_check(); }, "checking", ONLINE_CHECKING_MESSAGE);
}

json OnlineUpdates::download_and_apply(const std::string& revision) {
    State& s = *state_;
    Document catalog;
    {
        std::lock_guard lock(s.mutex);
        const std::string phase = s.status["phase"].get<std::string>();
        if (!s.target || (*s.target)["revision"] != revision || (phase != "available" && phase != "error")) {
            refuse_online(MSG_ONLINE_CHOOSE);
        }
        catalog = *s.target;
    }
    if (!s.eligible(catalog)) refuse_online(MSG_ONLINE_NOT_NEWER);
    if (!s.host_compatible(catalog)) refuse_online(MSG_ONLINE_HOST_FIRST);
    if (s.clock->utc_now() >= update_signature::utc_time(catalog["expires_at"].get<std::string>())) {
        refuse_online(MSG_ONLINE_EXPIRED);
    }
    std::unique_lock lock(s.mutex);
    // A worker that has published its outcome (the check's offer, a failed
    // download's error) has only to mark itself done: the apply waits for
    // that instead of being refused as busy. Any other phase means another
    // operation has started since, which `begin` refuses.
    s.changed.wait(lock, [&s] {
        const std::string phase = s.status["phase"].get<std::string>();
        return !s.running || (phase != "available" && phase != "error");
    });
    return s.begin(lock, [&s, catalog] { s.run_download(catalog); }, "downloading", ONLINE_DOWNLOADING_MESSAGE);
}

void OnlineUpdates::application_result(const std::string& revision, const std::string& error) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (s.status["phase"] != "applying" || !s.target) return;
    if (error.empty() && revision == (*s.target)["revision"].get<std::string>()) {
        s.status["phase"] = "applied";
        s.status["message"] = ONLINE_APPLIED_MESSAGE;
        s.status["error"] = "";
        s.status["available"] = nullptr;
    } else {
        s.status["phase"] = "error";
        s.status["message"] = ONLINE_APPLY_FAILED_MESSAGE;
        s.status["error"] = error;
    }
    s.changed.notify_all();
}

void OnlineUpdates::close() { state_->stop.request_stop(); }

bool OnlineUpdates::eligible(const Document& catalog) const { return state_->eligible(catalog); }

bool OnlineUpdates::wait_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return !state_->running; });
}

void OnlineUpdates::verify_package(const fs::path& zip, const Document& catalog) {
    platform::ReadOnlyFile file(update_format::no_links(zip));
    const auto opened = update_format::open_archive(file);
    ZipArchive& archive = *opened;
    auto member = [&](const std::string& name) {
        for (const ZipEntry& entry : archive.entries()) {
            if (entry.name != name) continue;
            if (entry.size > MAX_IDENTITY_DOC_BYTES) update_format::fail(MSG_PACKAGE_DOC_TOO_LARGE);
            const Document doc = update_format::read_json(update_format::read_small_member(archive, entry, MAX_IDENTITY_DOC_BYTES));
            update_format::require(doc.is_object(), MSG_PACKAGE_ENGINE_DIFFERS);
            return doc;
        }
        update_format::fail(MSG_PACKAGE_ENGINE_DIFFERS);
    };
    const Document manifest = member("manifest.json");
    const Document product = member("resources/product-info.json");
    const Document release = member("resources/engine-release.json");
    update_format::require(update_format::text_equals(manifest, "kind", "engine") && manifest.contains("engine_api") &&
                manifest["engine_api"] == catalog["engine_api"] && manifest.contains("revision") &&
                manifest["revision"] == catalog["revision"],
            std::string(MSG_PACKAGE_ENGINE_DIFFERS));
    for (const Document* doc : {&product, &release}) {
        for (const char* key : {"product", "version", "version_epoch", "shared_core_version", "revision"}) {
            update_format::require(doc->contains(key) && (*doc)[key] == catalog[key], MSG_PACKAGE_VERSION_DIFFERS);
        }
    }
    for (const Document* doc : {&product, &release}) {
        for (const char* key : {"release_id", "update_id"}) {
            update_format::require(doc->contains(key) && (*doc)[key] == catalog["revision"], MSG_PACKAGE_IDS_DIFFER);
        }
    }
    update_format::require(release.contains("minimum_online_host_version") &&
                release["minimum_online_host_version"] == catalog["minimum_host_version"],
            std::string(MSG_PACKAGE_HOST_DIFFERS));
}

}  // namespace mini_torvek

// Online updates against a TLS server on loopback: the check with its
// signature and anti-rollback rules, the download with every kind of server
// misbehaviour, the package identity, cancellation and the hand-over.
#include <atomic>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "fixtures/tls_server.hpp"
#include "fixtures/update_fixtures.hpp"
#include "mini_torvek/shell/online_updates.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using fixtures::Doc;

constexpr std::chrono::milliseconds IDLE_BOUND{120000};
constexpr long long NOW = 1'800'000'000;

// Wall time that the test moves by hand; monotonic time runs as usual.
class ShiftedClock final : public base::Clock {
public:
    std::atomic<long long> shift{0};
    base::WallTime utc_now() override { return base::WallTime{std::chrono::seconds{NOW + shift.load()}}; }
    base::MonoTime monotonic_now() override { return std::chrono::steady_clock::now(); }
    bool sleep_for(base::Duration, std::stop_token) override { return true; }
};
const std::string REVISION = "release-main-20270115-093000";
const std::string CATALOG_PATH = "/stable/main/latest.json";

std::string artifact_path(const std::string& revision) {
    return "/packages/main/" + revision + "/torvek-" + revision + "-app-update.zip";
}

class OnlineUpdatesTest : public ::testing::Test {
protected:
    OnlineUpdatesTest() : server_(dir_.path()) {
        fixtures::write_install(install());
        trust_ = std::make_shared<const update_format::Document>(
            update_format::read_json(fixtures::trust_document({&key_}).dump()));
        packages_ = std::make_shared<UpdatePackages>(install(), install(), trust_);
        zip_ = package_bytes(REVISION);
    }

    fs::path install() const { return dir_.path() / "install"; }

    static Doc identity(const std::string& revision) {
        return {{"product", "main"},           {"version", "2.2.0"},      {"version_epoch", 2},
                {"shared_core_version", "1.4.0"}, {"revision", revision}, {"release_id", revision},
                {"update_id", revision}};
    }

    // An app-update ZIP whose identity documents match the catalog of `revision`.
    static std::string package_bytes(const std::string& revision, Doc product = Doc(), Doc release = Doc(),
                                     std::optional<Doc> manifest_change = std::nullopt) {
        if (product.is_null()) product = identity(revision);
        if (release.is_null()) {
            release = identity(revision);
            release["minimum_online_host_version"] = "1.0.0";
        }
        fixtures::PackageDesc desc;
        desc.revision = revision;
        desc.kind = "engine";
        desc.files["resources/product-info.json"] = product.dump(2);
        desc.files["resources/engine-release.json"] = release.dump(2);
        Doc manifest = fixtures::manifest_of(desc);
        if (manifest_change) manifest.update(*manifest_change);
        return fixtures::build_zip(fixtures::package_members(desc, manifest));
    }

    Doc catalog(const std::string& bytes, long long sequence = 10) const {
        return fixtures::catalog_payload(REVISION, fixtures::sha256_hex(bytes), bytes.size(), NOW, sequence);
    }

    void serve_catalog(const Doc& payload, fixtures::TlsRoute route = {}) {
        route.body = fixtures::dump(fixtures::signed_envelope(key_, update_signature::DOMAIN, payload.dump()));
        server_.route(CATALOG_PATH, route);
    }

    void serve_package(const std::string& bytes, fixtures::TlsRoute route = {}) {
        route.body = bytes;
        server_.route(artifact_path(REVISION), route);
    }

    std::unique_ptr<OnlineUpdates> make(const std::string& running_version = "1.1.0") {
        OnlineUpdatesOptions o;
        o.install_root = install();
        o.trust = trust_;
        o.current_info = [this, running_version] {
            std::lock_guard lock(mutex_);
            return json{{"product", "main"},
                        {"version_epoch", 2},
                        {"version", running_version_ ? *running_version_ : running_version},
                        {"revision", "release-main-20261023-022827"}};
        };
        o.host_version = "1.1.0";
        o.import_file = [this](const fs::path& path) { return packages_->import_file(path); };
        o.apply = [this](const std::string& name, const Doc& c) {
            std::lock_guard lock(mutex_);
            applied_.emplace_back(name, c);
        };
        o.https.ca_file = ca_override_ ? *ca_override_ : server_.ca_file();
        o.https.connect_to = {connect_to_.empty() ? server_.connect_to() : connect_to_};
        o.https.read_timeout = read_timeout_;
        o.clock = &clock_;
        if (wrap_opener_) {
            const platform::HttpsOptions https = o.https;
            o.opener = [this, https](const std::string& url) {
                auto response = platform::https_get(
                    url, {{"User-Agent", "Torvek-Updater/1"}, {"Accept-Encoding", "identity"}}, https);
                wrap_opener_(url);
                return response;
            };
        }
        return std::make_unique<OnlineUpdates>(o);
    }

    json finished(OnlineUpdates& online) {
        EXPECT_TRUE(online.wait_idle(IDLE_BOUND));
        return online.status();
    }

    json checked(OnlineUpdates& online) {
        online.check();
        return finished(online);
    }

    json downloaded(OnlineUpdates& online) {
        EXPECT_EQ(checked(online)["phase"], "available");
        online.download_and_apply(REVISION);
        return finished(online);
    }

    json sequence_record() const {
        const fs::path file = install() / "runtime" / "online-update-state.json";
        return fs::exists(file) ? json::parse(fixtures::read_text(file)) : json();
    }

    bool no_download_left() const {
        const fs::path folder = install() / "runtime" / "online-downloads";
        return !fs::exists(folder) || fs::is_empty(folder);
    }

    fixtures::TempDir dir_;
    fixtures::Ed25519Key key_;
    fixtures::TlsServer server_;
    ShiftedClock clock_;
    std::optional<fs::path> ca_override_;
    std::shared_ptr<const update_format::Document> trust_;
    std::shared_ptr<UpdatePackages> packages_;
    std::string zip_;
    std::string connect_to_;
    std::function<void(const std::string&)> wrap_opener_;
    // Healthy reads never wait this long, however busy the machine; a test
    // that needs the time-out itself shortens it.
    std::chrono::milliseconds read_timeout_ = std::chrono::seconds(60);
    std::mutex mutex_;
    std::optional<std::string> running_version_;
    std::vector<std::pair<std::string, Doc>> applied_;
};

TEST_F(OnlineUpdatesTest, ACheckTellsWhetherANewerCompatibleReleaseExists) {
    struct Row {
        const char* version;
        const char* minimum_host;
        const char* phase;
        std::string_view message;
    };
    const Row rows[] = {
        {"2.2.0", "1.0.0", "available", ONLINE_AVAILABLE_MESSAGE},
        {"2.2.0", "1.2.0", "host_required", ONLINE_HOST_REQUIRED_MESSAGE},
        {"1.0.9", "1.0.0", "current", ONLINE_CURRENT_MESSAGE},
    };
    long long sequence = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.version + std::string(" ") + row.minimum_host);
        Doc payload = catalog(zip_, sequence++);
        payload["version"] = row.version;
        payload["minimum_host_version"] = row.minimum_host;
        serve_catalog(payload);
        auto online = make();
        const json status = checked(*online);
        EXPECT_EQ(status["phase"], row.phase);
        EXPECT_EQ(status["message"], row.message);
        EXPECT_EQ(status["error"], "");
        EXPECT_EQ(status["signature_verified"], true);
        EXPECT_EQ(status["checked_at"], fixtures::utc_text(NOW));
        if (std::string(row.phase) == "current") {
            EXPECT_EQ(status["available"], nullptr);
            EXPECT_EQ(status["total_bytes"], 0);
        } else {
            EXPECT_EQ(status["available"]["version"], row.version);
            EXPECT_EQ(status["available"]["revision"], REVISION);
            EXPECT_EQ(status["total_bytes"], zip_.size());
        }
        if (std::string(row.phase) == "host_required") {
            EXPECT_THROW(online->download_and_apply(REVISION), std::runtime_error);
        }
        EXPECT_EQ(sequence_record()["sequence"], sequence - 1);
    }
    const std::string head = server_.heads().front();
    EXPECT_NE(head.find("GET /stable/main/latest.json HTTP/1.1"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Torvek-Updater/1"), std::string::npos);
    EXPECT_NE(head.find("Accept-Encoding: identity"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    // One automatic check per run; checks the user asks for still run.
    auto online = make();
    online->check(true);
    finished(*online);
    const auto count = server_.requests().size();
    EXPECT_EQ(online->check(true)["phase"], "current");
    EXPECT_EQ(server_.requests().size(), count);
}

TEST_F(OnlineUpdatesTest, OnlyASignedNewerCatalogMovesTheSequenceRecord) {
    Doc payload = catalog(zip_, 20);
    Doc envelope = fixtures::signed_envelope(key_, update_signature::DOMAIN, payload.dump());
    envelope["payload"] = envelope["signature"];  // the signature no longer covers it
    server_.route(CATALOG_PATH, {200, {}, fixtures::dump(envelope)});
    auto online = make();
    json status = checked(*online);
    EXPECT_EQ(status["phase"], "error");
    EXPECT_EQ(status["message"], ONLINE_ERROR_MESSAGE);
    EXPECT_EQ(status["error"], update_signature::MSG_BAD_SIGNATURE);
    EXPECT_EQ(sequence_record(), nullptr);

    struct Row {
        long long sequence;
        std::string summary;
        std::string error;
    };
    const std::vector<Row> rows = {
        {20, "first", ""},
        {19, "older", std::string(MSG_ONLINE_OLDER_CATALOG)},
        {20, "same sequence, other content", std::string(MSG_ONLINE_CATALOG_CHANGED)},
        {20, "first", ""},
        {21, "newer", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.summary);
        payload = catalog(zip_, row.sequence);
        payload["summary"] = row.summary;
        serve_catalog(payload);
        status = checked(*online);
        EXPECT_EQ(status["error"], row.error);
    }
    const json record = sequence_record();
    EXPECT_EQ(record["sequence"], 21);
    EXPECT_EQ(record["base_url"], "https://updates.test/");
    EXPECT_EQ(fixtures::read_text(install() / "runtime" / "online-update-state.json").back(), '\n');

    // A record written for another server stops every check.
    json other = record;
    other["base_url"] = "https://elsewhere.test/";
    fixtures::write_text(install() / "runtime" / "online-update-state.json", other.dump());
    EXPECT_EQ(checked(*online)["error"], MSG_ONLINE_RECORD_INVALID);
}

TEST_F(OnlineUpdatesTest, ServerMisbehaviourFailsTheOperationAndLeavesNoDownload) {
    struct Row {
        const char* what;
        bool on_catalog;
        fixtures::TlsRoute route;
        std::string body;  // empty: the package
        std::string error;
    };
    std::string longer = zip_ + "x";
    std::string changed = zip_;
    changed[changed.size() / 2] ^= 0x20;
    const std::vector<Row> rows = {
        {"redirect", true, {302, {{"Location", "https://elsewhere.test/"}}}, "", std::string(MSG_ONLINE_REDIRECT)},
        {"status 203", true, {203}, "", std::string(MSG_ONLINE_RESPONSE)},
        {"gzip body", true, {200, {{"Content-Encoding", "gzip"}}}, "", std::string(MSG_ONLINE_ENCODING)},
        {"server error", true, {500}, "", std::string(MSG_ONLINE_NETWORK)},
        {"length one off", false, {200, {{"Content-Length", std::to_string(zip_.size() + 1)}}}, "",
         std::string(MSG_ONLINE_LENGTH)},
        {"one byte more than signed", false, {200, {}, "", true}, longer, std::string(MSG_ONLINE_OVERSIZE)},
        {"cut body", false, {200, {}, "", false, zip_.size() / 2}, "", std::string(MSG_ONLINE_NETWORK)},
        {"wrong digest", false, {200}, changed, std::string(MSG_ONLINE_DIGEST)},
        {"stall", false, {200, {}, "", false, std::nullopt, zip_.size() / 2}, "", std::string(MSG_ONLINE_NETWORK)},
    };
    long long sequence = 30;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A stalled body is noticed by the read time-out alone.
        read_timeout_ = row.route.stall_after ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(60000);
        serve_catalog(catalog(zip_, sequence++), row.on_catalog ? row.route : fixtures::TlsRoute{});
        serve_package(row.body.empty() ? zip_ : row.body, row.on_catalog ? fixtures::TlsRoute{} : row.route);
        auto online = make();
        const json status = row.on_catalog ? checked(*online) : downloaded(*online);
        EXPECT_EQ(status["phase"], "error");
        EXPECT_EQ(status["error"], row.error);
        EXPECT_TRUE(no_download_left());
        EXPECT_TRUE(applied_.empty());
    }
    EXPECT_TRUE(!fs::exists(install() / "updates") || fs::is_empty(install() / "updates"));
}

TEST_F(OnlineUpdatesTest, NetworkFailuresAreReportedAsTheConnection) {
    serve_catalog(catalog(zip_));
    {
        connect_to_ = "updates.test:443:127.0.0.1:" + std::to_string(fixtures::closed_port());
        auto online = make();
        EXPECT_EQ(checked(*online)["error"], MSG_ONLINE_NETWORK);
    }
    fixtures::TempDir other_dir;
    fixtures::TlsServer elsewhere(other_dir.path(), "elsewhere.test");
    elsewhere.route(CATALOG_PATH, {200, {}, "{}"});
    connect_to_ = elsewhere.connect_to("updates.test");
    ca_override_ = elsewhere.ca_file();
    auto online = make();
    // Its CA is trusted, but its certificate names another host: refused.
    EXPECT_EQ(checked(*online)["error"], MSG_ONLINE_NETWORK);
    EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(OnlineUpdatesTest, ADownloadMatchingItsCatalogIsImportedAndHandedOver) {
    serve_catalog(catalog(zip_));
    serve_package(zip_);
    auto online = make();
    const json status = downloaded(*online);
    EXPECT_EQ(status["phase"], "applying") << status.dump();
    EXPECT_EQ(status["message"], ONLINE_APPLYING_MESSAGE);
    EXPECT_EQ(status["downloaded_bytes"], zip_.size());
    ASSERT_EQ(applied_.size(), 1u);
    EXPECT_EQ(applied_[0].second["revision"], REVISION);
    EXPECT_EQ(fixtures::read_text(install() / "updates" / applied_[0].first), zip_);
    EXPECT_TRUE(no_download_left());
    // Another download cannot start while the host applies it.
    EXPECT_THROW(online->download_and_apply(REVISION), std::runtime_error);
    online->application_result("release-main-20261023-022827", "");  // not the target: a failure
    EXPECT_EQ(online->status()["phase"], "error");
    EXPECT_EQ(online->status()["message"], ONLINE_APPLY_FAILED_MESSAGE);
    EXPECT_EQ(online->status()["available"]["revision"], REVISION);
    online->download_and_apply(REVISION);
    EXPECT_EQ(finished(*online)["phase"], "applying");
    online->application_result(REVISION, "");
    EXPECT_EQ(online->status()["phase"], "applied");
    EXPECT_EQ(online->status()["message"], ONLINE_APPLIED_MESSAGE);
    EXPECT_EQ(online->status()["available"], nullptr);
}

TEST_F(OnlineUpdatesTest, ACatalogThatExpiresDuringTheDownloadIsRefused) {
    serve_catalog(catalog(zip_));
    serve_package(zip_);
    wrap_opener_ = [this](const std::string& url) {
        if (url.ends_with(".zip")) clock_.shift = 8 * 86400;
    };
    auto online = make();
    const json status = downloaded(*online);
    EXPECT_EQ(status["error"], MSG_ONLINE_EXPIRED_DURING);
    EXPECT_TRUE(applied_.empty());
    EXPECT_TRUE(no_download_left());
}

TEST_F(OnlineUpdatesTest, APackageMustMatchItsCatalogsIdentity) {
    Doc other_product = identity(REVISION);
    other_product["version"] = "2.3.0";
    Doc other_ids = identity(REVISION);
    other_ids["update_id"] = "release-main-20270115-093001";
    Doc other_host = identity(REVISION);
    other_host["minimum_online_host_version"] = "1.1.0";
    struct Row {
        const char* what;
        std::string bytes;
        std::string_view error;
    };
    const std::vector<Row> rows = {
        {"kind left out", package_bytes(REVISION, Doc(), Doc(), Doc{{"kind", nullptr}}), MSG_PACKAGE_ENGINE_DIFFERS},
        {"other version", package_bytes(REVISION, other_product), MSG_PACKAGE_VERSION_DIFFERS},
        {"other update id", package_bytes(REVISION, other_ids), MSG_PACKAGE_IDS_DIFFER},
        {"other host bound", package_bytes(REVISION, Doc(), other_host), MSG_PACKAGE_HOST_DIFFERS},
    };
    long long sequence = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string bytes = row.bytes;
        serve_catalog(catalog(bytes, sequence++));
        serve_package(bytes);
        auto online = make();
        EXPECT_EQ(downloaded(*online)["error"], row.error);
        EXPECT_TRUE(applied_.empty());
    }
}

TEST_F(OnlineUpdatesTest, ClosingDuringADownloadCancelsIt) {
    serve_catalog(catalog(zip_));
    std::promise<void> opened;
    std::atomic<bool> signalled{false};
    wrap_opener_ = [&](const std::string& url) {
        if (url.ends_with(".zip") && !signalled.exchange(true)) opened.set_value();
    };
    serve_package(zip_, {200, {}, "", false, std::nullopt, zip_.size() / 2});
    auto online = make();
    ASSERT_EQ(checked(*online)["phase"], "available");
    online->download_and_apply(REVISION);
    ASSERT_EQ(opened.get_future().wait_for(IDLE_BOUND), std::future_status::ready);
    ASSERT_TRUE(server_.wait_stalled(1, IDLE_BOUND));
    online->close();
    // The stalled read ends when the server drops the connection.
    server_.end_stalls();
    const json status = finished(*online);
    EXPECT_EQ(status["phase"], "cancelled");
    EXPECT_EQ(status["message"], ONLINE_CANCELLED_MESSAGE);
    EXPECT_EQ(status["error"], "");
    EXPECT_TRUE(no_download_left());
    EXPECT_THROW(online->check(), std::runtime_error);
}

}  // namespace
}  // namespace mini_torvek

// What a live engine replacement costs the user: one replacement A -> B of
// an already staged update (real engine children, page callbacks that return
// at once), against a fresh child start with its activation in the same run.
// Also an online check, download and import of a 64 MB artifact from the
// loopback TLS server, against a bare libcurl download of the same bytes.
#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/engine_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/tls_server.hpp"
#include "fixtures/update_fixtures.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_host.hpp"
#include "mini_torvek/shell/online_updates.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using mini_torvek::Seconds;

const std::string TRUST_FILE = "resources/" + std::string(mini_torvek::update_signature::TRUST_FILE);

std::unique_ptr<mini_torvek::EngineClientApi> real_client(const fs::path& install, const fs::path& data,
                                                         const std::optional<fs::path>& root) {
    mini_torvek::EngineClientOptions c;
    c.install_root = install;
    c.location = data;
    c.root = root;
    c.command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
    return std::make_unique<mini_torvek::EngineClient>(c);
}

// An installation running engine A with a signed update to B staged.
struct SwapSetup {
    fixtures::TempDir dir;
    fixtures::Ed25519Key key;
    fs::path install = dir.path() / "install";
    SwapSetup() {
        fixtures::install_test_engine(install, "A");
        fixtures::write_text(install / TRUST_FILE, fixtures::trust_document({&key}).dump(2));
        auto desc = fixtures::engine_package("B", "rB");
        desc.files[TRUST_FILE] = fixtures::read_text(install / TRUST_FILE);
        const fs::path zip = install / "updates" / "rB.zip";
        fixtures::write_package(zip, desc);
        fixtures::sign_package(zip, key, mini_torvek::update_signature::PACKAGE_DOMAIN, "engine", "rB");
        auto trust = std::make_shared<const mini_torvek::update_format::Document>(
            mini_torvek::update_format::read_json(fixtures::trust_document({&key}).dump()));
        mini_torvek::UpdatePackages(install, install, trust).stage("rB.zip");
    }
};

void BM_LiveReplacementAtoB(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        SwapSetup setup;
        mini_torvek::EngineHostOptions o;
        o.location = setup.dir.path() / "data";
        o.install_root = setup.install;
        o.client_factory = [&](const std::optional<fs::path>& root) {
            return real_client(setup.install, setup.dir.path() / "data", root);
        };
        mini_torvek::EngineHost host(o);
        host.set_ui_callbacks([](const fs::path&) { return json::object(); }, [](const fs::path&, const json&) {});
        state.ResumeTiming();
        host.request("patch_import", {{"name", "rB.zip"}});
        host.wait_update_settled(Seconds{120.0});
        state.PauseTiming();
        if (host.update_status()["phase"] != "applied") state.SkipWithError("the replacement failed");
        host.close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LiveReplacementAtoB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FreshChildStart(benchmark::State& state) {
    SwapSetup setup;
    for (auto _ : state) {
        auto client = real_client(setup.install, setup.dir.path() / "data", std::nullopt);
        client->call("__activate__", json::object(), Seconds{120.0});
        state.PauseTiming();
        client->close(Seconds{3.0});
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FreshChildStart)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- online download ---

constexpr long long NOW = 1'800'000'000;
const std::string REVISION = "release-main-20270115-093000";

struct DownloadSetup {
    fixtures::TempDir dir;
    fixtures::Ed25519Key key;
    fixtures::TlsServer server{dir.path()};
    std::string zip;
    DownloadSetup() {
        fixtures::write_install(dir.path() / "install");
        fixtures::PackageDesc desc;
        desc.revision = REVISION;
        desc.kind = "engine";
        json identity = {{"product", "main"},     {"version", "2.2.0"},      {"version_epoch", 2},
                         {"shared_core_version", "1.4.0"}, {"revision", REVISION}, {"release_id", REVISION},
                         {"update_id", REVISION}};
        desc.files["resources/product-info.json"] = identity.dump();
        identity["minimum_online_host_version"] = "1.0.0";
        desc.files["resources/engine-release.json"] = identity.dump();
        // Incompressible, so the artifact itself is 64 MB.
        std::string filler(64u << 20, '\0');
        std::mt19937_64 random(20261215);
        for (std::size_t i = 0; i < filler.size(); i += 8) {
            const std::uint64_t word = random();
            std::memcpy(filler.data() + i, &word, 8);
        }
        desc.files["resources/web-ui/large.png"] = filler;
        zip = fixtures::build_zip(fixtures::package_members(desc));
        const auto payload = fixtures::catalog_payload(REVISION, fixtures::sha256_hex(zip), zip.size(), NOW);
        server.route("/stable/main/latest.json",
                     {200, {}, fixtures::dump(fixtures::signed_envelope(key, mini_torvek::update_signature::DOMAIN,
                                                                        payload.dump()))});
        server.route("/packages/main/" + REVISION + "/torvek-" + REVISION + "-app-update.zip", {200, {}, zip});
    }
};

void BM_OnlineCheckDownloadImport64MB(benchmark::State& state) {
    DownloadSetup setup;
    base::VirtualClock clock(base::WallTime{std::chrono::seconds{NOW}});
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path install = setup.dir.path() / "install";
        fs::remove_all(install / "updates");
        fs::remove_all(install / "runtime");
        auto trust = std::make_shared<const mini_torvek::update_format::Document>(
            mini_torvek::update_format::read_json(fixtures::trust_document({&setup.key}).dump()));
        auto packages = std::make_shared<mini_torvek::UpdatePackages>(install, install, trust);
        mini_torvek::OnlineUpdatesOptions o;
        o.install_root = install;
        o.trust = trust;
        o.current_info = [] {
            return json{{"product", "main"}, {"version_epoch", 2}, {"version", "1.1.0"}, {"revision", "x"}};
        };
        o.host_version = "1.1.0";
        o.import_file = [packages](const fs::path& p) { return packages->import_file(p); };
        o.apply = [](const std::string&, const mini_torvek::update_format::Document&) {};
        o.https.ca_file = setup.server.ca_file();
        o.https.connect_to = {setup.server.connect_to()};
        o.clock = &clock;
        mini_torvek::OnlineUpdates online(o);
        state.ResumeTiming();
        online.check();
        online.wait_idle(std::chrono::minutes(5));
        online.download_and_apply(REVISION);
        online.wait_idle(std::chrono::minutes(5));
        state.PauseTiming();
        if (online.status()["phase"] != "applying") state.SkipWithError(online.status().dump().c_str());
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.zip.size()));
}
BENCHMARK(BM_OnlineCheckDownloadImport64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

void BM_BareCurlDownload64MB(benchmark::State& state) {
    DownloadSetup setup;
    const std::string url = "https://updates.test/packages/main/" + REVISION + "/torvek-" + REVISION + "-app-update.zip";
    const std::string mapping = setup.server.connect_to();
    for (auto _ : state) {
        CURL* curl = curl_easy_init();
        curl_slist* to = curl_slist_append(nullptr, mapping.c_str());
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CONNECT_TO, to);
        curl_easy_setopt(curl, CURLOPT_CAINFO, setup.server.ca_file().c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
        if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("download failed");
        curl_slist_free_all(to);
        curl_easy_cleanup(curl);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * setup.zip.size()));
}
BENCHMARK(BM_BareCurlDownload64MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

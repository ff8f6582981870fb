// The engine as native modules: the real child loading the test engines
// from an installed program and from a staged update, and the refusals
// that end in the child's error hello.
#include <elf.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/engine_fixtures.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/engine_payload_selection.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/engine_payload.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {
using nlohmann::json;
namespace fs = std::filesystem;
using fixtures::Doc;

const std::string SUFFIX(platform::SHARED_LIBRARY_SUFFIX);

// The file offset of an ELF file's .text section: bytes there are code the
// structural check never reads.
std::uint64_t text_offset(const std::string& elf) {
    Elf64_Ehdr header;
    std::memcpy(&header, elf.data(), sizeof header);
    Elf64_Shdr names;
    std::memcpy(&names, elf.data() + header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr), sizeof names);
    for (int i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        std::memcpy(&section, elf.data() + header.e_shoff + i * sizeof(Elf64_Shdr), sizeof section);
        if (std::strcmp(elf.data() + names.sh_offset + section.sh_name, ".text") == 0) return section.sh_offset;
    }
    throw std::runtime_error("no .text");
}

// The ids of this process's live children (zombies not counted).
std::set<int> children() {
    std::set<int> out;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && state != "Z") out.insert(std::stoi(name));
    }
    return out;
}

void flip_code_byte(const fs::path& module) {
    std::string bytes = fixtures::read_text(module);
    bytes[text_offset(bytes) + 16] ^= 0x01;
    fs::remove(module);
    fixtures::write_text(module, bytes);
}

class EngineLoaderTest : public ::testing::Test {
protected:
    EngineLoaderTest() {
        fixtures::install_test_engine(install(), "A");
        trust_ = std::make_shared<const update_format::Document>(
            update_format::read_json(fixtures::trust_document({&key_}).dump()));
    }

    fs::path install() const { return dir_ / "install"; }

    EngineClientOptions options(const std::optional<fs::path>& root = std::nullopt) const {
        EngineClientOptions o;
        o.install_root = install();
        o.location = dir_ / "data";
        o.root = root;
        o.command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
        o.connect_timeout = Seconds{20.0};
        return o;
    }

    // Stages a signed engine package of the variant; answers its folder.
    fs::path stage(const std::string& variant, const std::string& revision, const Doc& release = Doc::object()) {
        const auto desc = fixtures::engine_package(variant, revision, release);
        const fs::path zip = dir_ / "chosen" / (revision + ".zip");
        fixtures::write_package(zip, desc);
        fixtures::sign_package(zip, key_, update_signature::PACKAGE_DOMAIN, "engine", revision);
        UpdatePackages packages(install(), install(), trust_);
        const json imported = packages.import_file(zip);
        return packages.stage(imported["name"].get<std::string>())["root"].get<std::string>();
    }

    // The start's failure text, or "started" (the child then closed).
    std::string start(const std::optional<fs::path>& root = std::nullopt) {
        return fixtures::error_text<std::runtime_error>(
            [&] {
                EngineClient client(options(root));
                client.close();
            },
            "started");
    }

    fixtures::TempDir dir_;
    fixtures::Ed25519Key key_;
    std::shared_ptr<const update_format::Document> trust_;
};

TEST_F(EngineLoaderTest, TheChildServesTheInstalledEngineThroughItsModules) {
    EngineClient client(options());
    EXPECT_EQ(client.actions(),
              (std::vector<std::string>{"bootstrap", "build_label", "component", "echo", "guarded", "settings_save", "snapshot"}));
    EXPECT_EQ(client.call("__activate__"), json({{"ready", true}}));
    const json label = client.call("build_label", json::object());
    EXPECT_EQ(label["data"]["label"], "A");
    EXPECT_EQ(fs::path(label["data"]["install"].get<std::string>()), fs::canonical(install()));
    EXPECT_EQ(fs::path(label["data"]["resources"].get<std::string>()), fs::canonical(install()) / "resources");
    EXPECT_EQ(label["data"]["payload_root"], nullptr);
    EXPECT_EQ(client.call("echo", json{{"x", "값"}})["data"], json({{"x", "값"}}));
    // The launcher's guard reaches the engine through the boundary: it lets
    // the call go ahead, or its refusal (another instance of the product
    // family may run on this machine) arrives word for word.
    const json guarded = client.call("guarded", json::object());
    if (guarded["ok"] != true) {
        EXPECT_EQ(guarded["error"]["message"], std::string(MSG_OTHER_MINI_RUNNING));
    }
    EXPECT_EQ(client.close(), json({{"worker_stopped", true}, {"collector_stopped", true}}));
}

TEST_F(EngineLoaderTest, AStagedUpdateRunsItsOwnEngineAndMapsNoProgramModule) {
    const fs::path staged = stage("B", "rB");
    EngineClient client(options(staged));
    client.call("__activate__");
    const json label = client.call("build_label", json::object())["data"];
    EXPECT_EQ(label["label"], "B");
    EXPECT_EQ(fs::path(label["resources"].get<std::string>()), staged / "resources");
    EXPECT_EQ(fs::path(label["engine_root"].get<std::string>()), staged);
    EXPECT_EQ(fs::path(label["payload_root"].get<std::string>()), staged / "resources" / "integrated-engine");

    const std::string maps = fixtures::read_text("/proc/" + std::to_string(client.process_id()) + "/maps");
    EXPECT_NE(maps.find((staged / "mini_torvek" / ("web_controller" + SUFFIX)).string()), std::string::npos);
    EXPECT_NE(maps.find((staged / "mini_torvek" / ("automation" + SUFFIX)).string()), std::string::npos);
    EXPECT_EQ(maps.find((install() / "mini_torvek").string() + "/"), std::string::npos);

    // Components come from the selection, verified again when loaded.
    const json core = client.call("component", json{{"name", "torvek2.core"}});
    EXPECT_EQ(core["data"]["path"], (staged / "resources/integrated-engine/torvek2/core.so").string());
    const json missing = client.call("component", json{{"name", "torvek2.planner"}});
    EXPECT_EQ(missing["error"]["message"], std::string(MSG_COMPONENT_MISSING) + "torvek2.planner");
    const fs::path map_file = staged / "resources/integrated-engine/torvek_map/torvek_map.so";
    flip_code_byte(map_file);
    EXPECT_EQ(client.call("component", json{{"name", "torvek_map"}})["error"]["message"],
              std::string(MSG_COMPONENT_CHANGED) + map_file.string());
    client.close();
}

TEST_F(EngineLoaderTest, ModuleRefusalsEndInTheErrorHelloAndLeaveNoChild) {
    const fs::path modules = install() / "mini_torvek";
    const fs::path controller = modules / ("web_controller" + SUFFIX);
    auto use_variant = [&](const std::string& variant) { fixtures::install_test_engine(install(), variant); };
    struct Case {
        std::string what;
        std::function<std::optional<fs::path>()> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"larger table", [&] { use_variant("larger"); return std::nullopt; }, "started"},
        {"abi 2", [&] { use_variant("abi2"); return std::nullopt; },
         std::string(MSG_ENGINE_MODULE_MISMATCH) + "web_controller"},
        {"missing", [&] { use_variant("A"); fs::remove(controller); return std::nullopt; },
         std::string(MSG_ENGINE_MODULE_MISSING) + controller.string()},
        {"not a module", [&] {
             use_variant("A");
             const std::string bytes = fixtures::read_text(controller);
             fs::remove(controller);
             fixtures::write_text(controller, bytes.substr(0, 4000));
             return std::nullopt;
         }, std::string(update_format::MSG_BAD_CODE_MODULE) + "mini_torvek/web_controller" + SUFFIX},
        {"changed after staging", [&]() -> std::optional<fs::path> {
             use_variant("A");
             const fs::path staged = stage("B", "rB2");
             flip_code_byte(staged / "mini_torvek" / ("automation" + SUFFIX));
             return staged;
         }, std::string(MSG_ENGINE_MODULE_CHANGED) + (install() / "runtime/updates").string()},
    };
    for (const auto& c : cases) {
        const auto root = c.prepare();
        const auto before = children();
        const std::string message = start(root);
        if (c.what == "changed after staging") {
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
            EXPECT_TRUE(message.ends_with("/mini_torvek/automation" + SUFFIX)) << message;
        } else {
            EXPECT_EQ(message, c.message) << c.what;
        }
        EXPECT_EQ(children(), before) << c.what;
    }
}

TEST_F(EngineLoaderTest, PayloadSelectionTable) {
    fixtures::write_text(install() / "resources/local-ai/model.onnx", "model");
    const Doc good_host = {{"local-ai/model.onnx", {{"bytes", 5}, {"sha256", fixtures::sha256_hex("model")}}}};
    struct Case {
        std::string what;
        std::function<void(Doc& payload, Doc& release)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"good", [](Doc&, Doc&) {}, ""},
        {"engine_api 200", [](Doc& p, Doc&) { p["engine_api"] = 200; }, std::string(MSG_PAYLOAD_REQUIRED)},
        {"no torvek_map", [](Doc& p, Doc&) { p["modules"].erase("torvek_map"); }, std::string(MSG_PAYLOAD_ROOTS)},
        {"malformed name", [&](Doc& p, Doc&) { p["modules"]["torvek2.9x"] = p["modules"]["torvek2.core"]; },
         std::string(MSG_COMPONENT_NAME)},
        {"other root", [&](Doc& p, Doc&) { p["modules"]["quest.x"] = p["modules"]["torvek2.core"]; },
         std::string(MSG_COMPONENT_NAME)},
        {"wrong derived path", [](Doc& p, Doc&) { p["modules"]["torvek2.core"]["path"] = "torvek2/core/core.so"; },
         std::string(MSG_COMPONENT_PATH) + "torvek2.core"},
        {"not a package flag", [](Doc& p, Doc&) { p["modules"]["torvek2.core"]["package"] = 0; },
         std::string(MSG_COMPONENT_FORMAT)},
        {"wrong digest", [](Doc& p, Doc&) { p["modules"]["torvek2.core"]["sha256"] = std::string(64, 'a'); },
         std::string(MSG_COMPONENT_HASH) + "torvek2.core"},
        {"host resource outside local-ai", [](Doc&, Doc& r) {
             r["host_resources"] = {{"models/x.onnx", {{"bytes", 5}, {"sha256", std::string(64, 'a')}}}};
         }, std::string(MSG_UNKNOWN_HOST_RESOURCE)},
        {"host resource of another size", [&](Doc&, Doc& r) {
             r["host_resources"] = good_host;
             r["host_resources"]["local-ai/model.onnx"]["bytes"] = 6;
         }, std::string(MSG_HOST_RESOURCE_SIZE) + "local-ai/model.onnx"},
        {"host resource of another digest", [&](Doc&, Doc& r) {
             r["host_resources"] = good_host;
             r["host_resources"]["local-ai/model.onnx"]["sha256"] = std::string(64, 'b');
         }, std::string(MSG_HOST_RESOURCE_HASH) + "local-ai/model.onnx"},
        {"host resources not an object", [](Doc&, Doc& r) { r["host_resources"] = json::array(); },
         std::string(MSG_HOST_RESOURCES_FORM)},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each selection runs in a fresh child: a process selects once.
        Doc payload = fixtures::payload_manifest();
        Doc release = Doc::object();
        c.change(payload, release);
        const fs::path update = dir_ / ("update-" + std::to_string(n++));
        fixtures::write_text(update / "resources/engine-release.json", release.dump());
        fixtures::write_text(update / "resources/integrated-engine/manifest.json", payload.dump());
        for (const auto& [path, content] : fixtures::payload_files()) {
            fixtures::write_text(update / "resources/integrated-engine" / path, content);
        }
        std::string message;
        try {
            verify_engine_payload(update, install());
        } catch (const std::exception& ex) {
            message = ex.what();
        }
        EXPECT_EQ(message, c.message) << c.what;
    }
}

// The child forwards a module's envelope text into its reply as it is, so
// that text must be exactly what the pipe's encoding makes of the envelope;
// what that encoding cannot write comes out as when the launcher read the
// module's answer back (a NaN as null, text that is not UTF-8 as its error).
TEST(EngineModuleText, TheEnvelopeTextIsThePipesEncodingOfTheEnvelope) {
    EngineLoadOptions load;
    load.install_root = fixtures::test_engine_folder("A");
    const auto modules = load_engine_modules(load);
    fixtures::TempDir data;
    EngineControllerOptions options;
    options.data_path = data.path();
    const auto controller = modules->module().create(options);

    const json payloads[] = {
        json::object(),
        nullptr,
        {{"text", "값 \u0001 \x7f \"q\" \\ \n"}, {"b", {1, -2, 18446744073709551615ULL, -9223372036854775807LL - 1}}},
        {{"f", {0.1, 1e-5, 1e16, 1e15, -0.0, 2.5e-300, 123456.789}}, {"z", {{"b", true}, {"a", nullptr}}}},
    };
    for (const json& payload : payloads) {
        const auto text = controller->request_text("echo", payload);
        ASSERT_TRUE(text) << payload;
        const json envelope = {{"ok", true}, {"data", payload}};
        EXPECT_EQ(*text, encode(envelope)) << payload;
        EXPECT_EQ(controller->request("echo", payload), envelope) << payload;
    }

    const auto nan = controller->request_text("unwritable", {{"kind", "nan"}});
    ASSERT_TRUE(nan);
    EXPECT_EQ(*nan, R"({"data":{"x":null,"y":0.5},"ok":true})");
    std::string by_text, by_value;
    try {
        controller->request_text("unwritable", {{"kind", "bytes"}});
    } catch (const std::runtime_error& ex) {
        by_text = ex.what();
    }
    try {
        controller->request("unwritable", {{"kind", "bytes"}});
    } catch (const std::runtime_error& ex) {
        by_value = ex.what();
    }
    EXPECT_NE(by_text, "");
    EXPECT_EQ(by_text, by_value);
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

// A process selects one payload: the same folder again answers it, another fails.
TEST(EnginePayload, AProcessSelectsOnce) {
    fixtures::TempDir dir;
    fixtures::write_install(dir / "install");
    for (const char* name : {"one", "two"}) {
        const fs::path update = dir / name;
        fixtures::write_text(update / "resources/engine-release.json", "{}");
        fixtures::write_text(update / "resources/integrated-engine/manifest.json", fixtures::payload_manifest().dump());
        for (const auto& [path, content] : fixtures::payload_files()) {
            fixtures::write_text(update / "resources/integrated-engine" / path, content);
        }
    }
    EXPECT_FALSE(activate_engine_payload(std::nullopt, dir / "install"));
    const auto first = activate_engine_payload(dir / "one", dir / "install");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["root"], (dir / "one/resources/integrated-engine").string());
    EXPECT_EQ((*first)["local_model_root"], nullptr);
    EXPECT_EQ(activate_engine_payload(dir / "one", dir / "install"), first);
    try {
        activate_engine_payload(dir / "two", dir / "install");
        ADD_FAILURE() << "a second folder was selected";
    } catch (const std::runtime_error& ex) {
        EXPECT_EQ(std::string(ex.what()), MSG_PAYLOAD_SWITCH);
    }
}

}  // namespace
}  // namespace mini_torvek

#include "mini_torvek/assistant/ondri_ai.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr auto STOP_POLL = std::chrono::milliseconds(100);
constexpr auto TERMINATE_WAIT = std::chrono::milliseconds(5000);
constexpr std::size_t ERROR_TAIL_CHARS = 500;
constexpr std::size_t OUTPUT_TAIL_CHARS = 300;

// The last `count` characters of UTF-8 text.
std::string tail_chars(const std::string& text, std::size_t count) {
    const std::u32string points = base::utf8_to_utf32(text);
    std::string out;
    for (std::size_t i = points.size() > count ? points.size() - count : 0; i < points.size(); ++i) {
        base::append_utf8(out, points[i]);
    }
    return out;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path_text(path));
}

// JSON with ", " between items and ": " after keys, non-ASCII unescaped.
std::string spaced_json(const json& value) {
    return base::dump_canonical(value, {.compact = false, .ensure_ascii = false, .indent = -1});
}

// A manifest entry resolved inside the folder: a relative path without ".."
// and without a link in any component below the folder.
fs::path inside(const fs::path& folder, const std::string& entry) {
    const fs::path relative(entry);
    if (entry.empty() || relative.has_root_path() || relative.has_root_name()) {
        throw std::invalid_argument(std::string(MSG_AI_PATH));
    }
    fs::path path = folder;
    for (const auto& part : relative) {
        if (part == ".." || part == "." || part.empty()) throw std::invalid_argument(std::string(MSG_AI_PATH));
        path /= part;
        if (platform::is_link(path)) throw std::invalid_argument(std::string(MSG_AI_PATH));
    }
    return path;
}

struct Manifest {
    fs::path runtime;
    fs::path model;
    std::string model_repo;
    std::string model_revision;
    std::string model_sha256;
};

// Reads the manifest and checks every listed file's digest. The runtime and
// the model must be listed themselves, so nothing unhashed is ever started.
Manifest checked_manifest(const fs::path& folder) {
    // The user reads these failures on the page: no path, no reader's English.
    if (!local_model_installed(folder)) throw std::runtime_error(std::string(MSG_AI_NOT_INSTALLED));
    json doc;
    try {
        doc = base::read_json_file_strict(folder / std::string(AI_MANIFEST_NAME));
    } catch (const base::JsonError&) {
        throw std::invalid_argument(std::string(MSG_AI_MANIFEST));
    }
    if (!doc.is_object() || !doc.contains("files") || !doc.at("files").is_object()) {
        throw std::invalid_argument(std::string(MSG_AI_MANIFEST));
    }
    const json& files = doc.at("files");
    auto listed = [&](const char* key) {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_string() || !files.contains(it->get<std::string>())) {
            throw std::invalid_argument(std::string(MSG_AI_MANIFEST));
        }
        return it->get<std::string>();
    };
    const std::string runtime = listed("runtime");
    const std::string model = listed("model");
    for (const auto& [name, entry] : files.items()) {
        const fs::path path = inside(folder, name);
        if (!entry.is_object() || !entry.contains("sha256") || !entry.at("sha256").is_string()) {
            throw std::invalid_argument(std::string(MSG_AI_MANIFEST));
        }
        std::string actual;
        try {
            actual = base::file_sha256(path);
        } catch (const std::exception&) {
            throw std::invalid_argument(std::string(MSG_AI_HASH) + name);
        }
        if (actual != entry.at("sha256").get<std::string>()) throw std::invalid_argument(std::string(MSG_AI_HASH) + name);
    }
    auto text = [&](const char* key) {
        const auto it = doc.find(key);
        return (it != doc.end() && it->is_string()) ? it->get<std::string>() : std::string();
    };
    return {inside(folder, runtime), inside(folder, model), text("model_repo"), text("model_revision"),
            files.at(model).at("sha256").get<std::string>()};
}

// The run's temporary folder, removed on every way out.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& runtime_section)
        : path_(contained_directory(runtime_section, {std::string(AI_TEMP_PREFIX) + base::random_hex(16)})) {}
    ~TemporaryFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

json parse_answer(const std::string& output) {
    if (!base::valid_utf8(output)) throw std::invalid_argument(std::string(MSG_AI_FORMAT));
    const auto brace = output.find('{');
    if (brace == std::string::npos) {
        throw std::invalid_argument(std::string(MSG_AI_NO_JSON) + tail_chars(output, OUTPUT_TAIL_CHARS));
    }
    // One value from the brace on; whatever follows it is ignored. The value
    // ends at one of the closing braces after it: the first prefix that
    // parses is that value (the output is a few hundred tokens at most).
    const std::string_view rest = std::string_view(output).substr(brace);
    json answer = json::value_t::discarded;
    for (std::size_t cut = 1; cut <= rest.size(); ++cut) {
        if (rest[cut - 1] != '}') continue;
        answer = json::parse(rest.substr(0, cut), nullptr, false);
        if (!answer.is_discarded()) break;
    }
    if (answer.is_discarded() || !answer.is_object() || answer.size() != 1 || !answer.contains("features") ||
        !answer.at("features").is_array()) {
        throw std::invalid_argument(std::string(MSG_AI_FORMAT));
    }
    return answer;
}

}  // namespace

fs::path default_ai_folder() { return resource_dir() / std::string(AI_FOLDER_NAME); }

bool local_model_installed(const fs::path& folder) {
    std::error_code ec;
    return fs::symlink_status(folder / std::string(AI_MANIFEST_NAME), ec).type() != fs::file_type::not_found && !ec;
}

LocalProposalModel::LocalProposalModel(std::optional<fs::path> folder, fs::path data_root)
    : folder_(folder ? std::move(*folder) : default_ai_folder()), data_root_(std::move(data_root)) {}

LocalProposalModel::~LocalProposalModel() = default;

void LocalProposalModel::cancel() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    stop_changed_.notify_all();
}

bool LocalProposalModel::wait_stop(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return stop_changed_.wait_for(lock, timeout, [&] { return stop_; });
}

std::pair<json, json> LocalProposalModel::plan_text(std::string_view text) {
    const Manifest manifest = checked_manifest(folder_);

    json excerpt = json::array();
    for (const auto& row : feature_catalog()) {
        excerpt.push_back({{"id", row.at("id")}, {"name", row.at("name")}, {"executable", row.at("executable")}});
    }
    const json schema = {
        {"type", "object"},
        {"properties",
         {{"features", {{"type", "array"}, {"maxItems", AI_MAX_FEATURES}, {"items", {{"type", "string"}, {"enum", feature_ids()}}}}}}},
        {"required", json::array({"features"})},
        {"additionalProperties", false},
    };

    const TemporaryFolder temp(runtime_dir(data_root_));
    const fs::path system_file = temp.path() / "system.txt";
    const fs::path prompt_file = temp.path() / "prompt.txt";
    const fs::path schema_file = temp.path() / "schema.json";
    const fs::path output_file = temp.path() / "output.txt";
    const fs::path error_file = temp.path() / "error.txt";
    write_all(system_file, std::string(AI_SYSTEM_PROMPT));
    write_all(prompt_file, spaced_json({{"request", std::string(text)}, {"catalog", excerpt}}));
    write_all(schema_file, spaced_json(schema));

    platform::SpawnOptions options;
    options.arguments = {manifest.runtime.string(), "-m", manifest.model.string(), "-sysf", system_file.string(),
                         "-f", prompt_file.string(), "-jf", schema_file.string(), "-cnv", "-st", "--jinja",
                         "--no-display-prompt", "--simple-io", "--color", "off", "--temp", "0", "-n", "192",
                         "-c", "4096", "-t", "4", "-ngl", "0"};
    options.environment = platform::current_environment();
    options.working_directory = folder_;
    options.output_file = output_file;
    options.error_file = error_file;
    write_all(output_file, "");
    write_all(error_file, "");
    {
        std::lock_guard lock(mutex_);
        if (stop_) throw std::runtime_error(std::string(MSG_AI_CANCELLED));
    }
    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<platform::ChildProcess> child = platform::ChildProcess::spawn(options);
    while (!child->wait_for(std::chrono::milliseconds(0))) {
        if (wait_stop(STOP_POLL)) {
            child->terminate();
            child->wait_for(TERMINATE_WAIT);
            throw std::runtime_error(std::string(MSG_AI_CANCELLED));
        }
    }
    if (child->exit_code().value_or(-1) != 0) {
        throw std::runtime_error(std::string(MSG_AI_FAILED) +
                                 tail_chars(base::lossy_utf8(read_all(error_file)), ERROR_TAIL_CHARS));
    }
    const json answer = parse_answer(read_all(output_file));
    const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    json evidence = {
        {"model", manifest.model_repo},
        {"model_revision", manifest.model_revision},
        {"model_sha256", manifest.model_sha256},
        {"backend", std::string(AI_BACKEND)},
        {"elapsed_ms", static_cast<long long>(elapsed.count() + 0.5)},
        {"system_sha256", base::sha256_hex(AI_SYSTEM_PROMPT)},
        {"model_response", answer},
        {"game_inputs", 0},
    };
    return {answer, std::move(evidence)};
}

}  // namespace mini_torvek

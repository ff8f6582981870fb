#include "torvek2/io/cli_readonly.hpp"

#include <algorithm>
#include <system_error>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

std::string file_name_of(const std::string& path) {
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool absolute_path(const std::string& path) {
    const bool windows_drive = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                               (path[2] == '\\' || path[2] == '/');
    return windows_drive || std::filesystem::path(path).is_absolute();
}

// Undecodable bytes become U+FFFD.
std::string replace_invalid_utf8(const std::string& bytes) {
    if (base::valid_utf8(bytes)) return bytes;
    std::string out;
    for (const char32_t c : base::utf8_to_utf32(bytes)) base::append_utf8(out, c);
    return out;
}

}  // namespace

const std::vector<std::string>& cli_reads() {
    static const std::vector<std::string> reads = {
        "get_items",          "get_quests",          "get_my_info",          "get_activity",
        "get_inventory",      "get_currencies",      "get_altering_works",   "get_alterable_items",
        "get_craftable_items", "get_gatherable_items", "get_current_environment"};
    return reads;
}

const std::vector<std::string>& cli_discovery() {
    static const std::vector<std::string> discovery = {"status", "capabilities"};
    return discovery;
}

CliRunner child_process_runner() {
    return [](const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
        platform::SpawnOptions options;
        options.arguments = arguments;
        options.environment = platform::current_environment();
        options.pipe_output = true;
        auto child = platform::ChildProcess::spawn(options);
        CliRun run;
        if (!child->wait_for(timeout)) {
            child->terminate();
            child->wait_for(std::chrono::seconds(5));
            run.timed_out = true;
            return run;
        }
        const auto out = child->output(std::chrono::seconds(5));
        run.output = out.output;
        run.error = out.error;
        run.returncode = child->exit_code().value_or(-1);
        return run;
    };
}

CliReadOnlyClient::CliReadOnlyClient(std::filesystem::path cli_path, std::optional<std::filesystem::path> evidence_dir,
                                     CliRunner runner, std::chrono::milliseconds timeout, base::Clock& clock, base::Clock& file_clock)
    : cli_path_(std::move(cli_path)),
      evidence_dir_(std::move(evidence_dir)),
      runner_(runner ? std::move(runner) : child_process_runner()),
      timeout_(timeout),
      clock_(clock),
      file_clock_(file_clock),
      commands_(std::make_shared<const json>(json::object())) {}

json CliReadOnlyClient::commands() const {
    std::lock_guard lock(commands_mutex_);
    return *commands_;
}

std::uint64_t CliReadOnlyClient::tool_hashes() const {
    std::lock_guard lock(digest_mutex_);
    return tool_hashes_;
}

std::string CliReadOnlyClient::tool_digest() {
    std::optional<platform::FileIdentity> now;
    try {
        now = platform::target_identity(cli_path_);
    } catch (const std::system_error&) {
        // Hashed below, which reports what is wrong.
    }
    if (now && now->is_regular) {
        std::lock_guard lock(digest_mutex_);
        if (digest_identity_ == now) return digest_;
    }
    // Hashing the tool cost more than the rest of a call. The digest is kept
    // with the identity of the file that was hashed, and only for a file that
    // settled: a file changed within the file system's timestamp step could be
    // changed again with its identity unchanged.
    constexpr auto SETTLED = std::chrono::seconds(2);
    const auto started = std::chrono::duration_cast<std::chrono::nanoseconds>((file_clock_.utc_now() - SETTLED).time_since_epoch()).count();
    try {
        platform::ReadOnlyFile file(std::filesystem::canonical(cli_path_));
        const platform::FileIdentity opened = file.identity();
        if (opened.is_regular) {
            base::Sha256 hash;
            for (std::string piece; !(piece = file.read_at_most(1u << 20)).empty();) hash.update(piece);
            std::string digest = hash.finish_hex();
            std::lock_guard lock(digest_mutex_);
            ++tool_hashes_;
            const bool unchanged = file.identity() == opened;
            if (unchanged && opened.changed_ns < started) {
                digest_identity_ = opened;
                digest_ = digest;
            } else {
                digest_identity_.reset();
            }
            return digest;
        }
    } catch (const std::system_error&) {
        // The plain read below raises what went wrong in its own words.
    }
    {
        std::lock_guard lock(digest_mutex_);
        ++tool_hashes_;
        digest_identity_.reset();
    }
    return base::file_sha256(cli_path_);
}

json CliReadOnlyClient::query(const std::string& method, const json* params) {
    const auto& reads = cli_reads();
    const auto& discovery = cli_discovery();
    if (std::find(reads.begin(), reads.end(), method) == reads.end() &&
        std::find(discovery.begin(), discovery.end(), method) == discovery.end()) {
        throw ValueRefusal("read_only_method_required: " + method);
    }
    const std::string path = cli_path_.string();
    std::string name = file_name_of(path);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!absolute_path(path) || name != "mabinogimobile_cli.exe") {
        throw ValueRefusal("official_cli_absolute_path_required");
    }
    json envelope = {{"method", method},
                     {"params", params ? *params : json()},
                     {"source", "official_cli"},
                     {"observed_at", utc_now(clock_)},
                     {"cli_path", path},
                     {"ok", false},
                     {"game_input_sent", false}};
    std::optional<std::string> error;
    try {
        envelope["cli_sha256"] = tool_digest();
        std::vector<std::string> arguments = {path, method};
        if (params) arguments.push_back("base64:" + base::base64_encode(canonical(*params)));
        const CliRun run = runner_(arguments, timeout_);
        if (run.timed_out) {
            error = "readonly_query_timeout_game_outcome_unknown";
        } else {
            std::string output = run.output;
            if (output.starts_with("\xEF\xBB\xBF")) output.erase(0, 3);
            if (!base::valid_utf8(output)) throw StateRefusal("decode_error:standard output is not UTF-8");
            envelope["returncode"] = run.returncode;
            envelope["raw_response"] = output;
            envelope["stderr"] = replace_invalid_utf8(run.error);
            envelope["response_sha256"] = digest(output);
            json parsed = json::parse(output);
            if (!parsed.is_object() && !parsed.is_array()) throw StateRefusal("unexpected_response_shape");
            json body = parsed;
            if (parsed.is_object() && parsed.contains("status")) {
                body = parsed.value("body", json::object());
                if (body.is_string()) body = json::parse(body.get<std::string>());
                if (parsed["status"] != "accepted") {
                    error = "connector_rejected:" + (parsed["status"].is_string() ? parsed["status"].get<std::string>()
                                                                                   : parsed["status"].dump());
                }
            }
            envelope["body"] = body;
            if (run.returncode != 0) {
                error = "connector_exit:" + std::to_string(run.returncode);
            } else if (body.is_object() && (is_set(body, "error") || body.value("pipe", json()) == "disconnected" ||
                                            is_set(body, "loading"))) {
                const auto reason_of = [&](const char* key) {
                    return body[key].is_string() ? body[key].get<std::string>() : body[key].dump();
                };
                error = is_set(body, "error") ? reason_of("error") : is_set(body, "reason") ? reason_of("reason")
                                                                                           : "connector_unavailable";
            }
        }
    } catch (const json::parse_error& e) {
        // The tool's output (or the body it wraps as text) is no JSON.
        error = std::string("parse_error:") + e.what();
    } catch (const std::exception& e) {
        // The answer's own faults are named as they are; anything else is a
        // failure of the read.
        const Refusal* refusal = refusal_of(e);
        const bool answer_fault = refusal && (refusal->is("unexpected_response_shape") || refusal->reason().starts_with("decode_error:"));
        error = answer_fault ? refusal->reason() : "runtime_error:" + std::string(e.what());
    }
    if (error) envelope["error"] = *error;
    envelope["ok"] = !error.has_value();
    if (evidence_dir_) {
        std::filesystem::create_directories(*evidence_dir_);
        std::string stamp = envelope["observed_at"].get<std::string>();
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const auto file = *evidence_dir_ / (stamp + "-" + method + ".json");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << envelope.dump(2, ' ', false) << '\n';
        out.flush();
        if (!out) throw std::runtime_error("readonly_evidence_write_failed: " + file.string());
    }
    return envelope;
}

json CliReadOnlyClient::connect() {
    const json status = query("status");
    const json capabilities = query("capabilities");
    json rows = json::array();
    const json& body = capabilities.contains("body") ? capabilities["body"] : json();
    if (body.is_object() && body.contains("commands") && body["commands"].is_array()) rows = body["commands"];
    const bool valid = !rows.empty() && std::all_of(rows.begin(), rows.end(), [](const json& row) {
        return row.is_object() && row.contains("Command") && row["Command"].is_string();
    });
    json keyed = json::object();
    if (valid) {
        for (const auto& row : rows) keyed[row["Command"].get<std::string>()] = row;
    }
    {
        std::lock_guard lock(commands_mutex_);
        commands_ = std::make_shared<const json>(keyed);
    }
    const bool ok = status.value("ok", false) && status.contains("body") && status["body"].is_object() &&
                    status["body"].value("pipe", json()) == "connected" && capabilities.value("ok", false) && valid;
    return {{"ok", ok}, {"status", status}, {"capabilities", capabilities}, {"commands", keyed}};
}

}  // namespace torvek2

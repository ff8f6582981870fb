#include "torvek2/snapshot/official_stop.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "platform/process.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/io/cli_readonly.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {
namespace {
namespace official_stop_detail {

using json = nlohmann::json;

class ChildStop : public StopProcess {
public:
    explicit ChildStop(std::unique_ptr<platform::ChildProcess> child) : child_(std::move(child)) {}
    bool wait_for(std::chrono::milliseconds timeout) override { return child_->wait_for(timeout); }
    void kill() override { child_->terminate(); }
    std::string output() override { return child_->output(std::chrono::seconds(5)).output; }
    std::optional<int> exit_code() override { return child_->exit_code(); }

private:
    std::unique_ptr<platform::ChildProcess> child_;
};

// `error` set: present and not null, false, zero or empty.
bool is_set(const json& record, const char* key) {
    const json& v = value_of(record, key);
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

bool blank_text(const json& v) {
    if (!v.is_string()) return true;
    const std::string& s = v.get_ref<const std::string&>();
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// The command is the source's own stop without arguments, for an owned
// operation with its goal and sources, of the context's session and
// character. A StateRefusal otherwise.
void check_stop_command(const json& command, const std::string& operation_id, const InputContext& context) {
    if (!text_is(command, "kind", "official_stop") || !text_is(command, "method", STOP_METHOD) || !value_of(command, "params").is_null() ||
        !text_is(command, "role", STOP_ROLE)) {
        throw StateRefusal("only_source_owned_stop_action_without_arguments");
    }
    if (operation_id.empty() || is_blank(value_of(command, "owned_operation_id")) || is_blank(value_of(command, "source_refs")) ||
        is_blank(value_of(command, "goal_evidence"))) {
        throw StateRefusal("owned_native_action_goal_and_source_required");
    }
    if (value_text(value_of(command, "session_id")) != context.session_id ||
        value_text(value_of(command, "character_id")) != context.character_id || is_blank(json(context.session_id))) {
        throw StateRefusal("stop_owner_changed");
    }
}

// The tool is the absolute official path and its current capabilities
// list the stop: its digest. A StateRefusal otherwise.
std::string stop_tool_digest(CliReadOnlyClient& client) {
    const json capabilities = client.query("capabilities");
    const json& body = value_of(capabilities, "body");
    const json& rows = body.is_object() && is_present(body, "commands") ? body["commands"] : body;
    const bool listed = std::any_of(array_or_empty(rows).begin(), array_or_empty(rows).end(),
                                    [](const json& row) { return text_is(row, "Command", STOP_METHOD); });
    if (!flag_is_true(capabilities, "ok") || !listed) throw StateRefusal("current_official_stop_capability_unavailable");
    const std::filesystem::path tool = client.path();
    std::string name = tool.filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (!tool.is_absolute() || name != "mabinogimobile_cli.exe") throw StateRefusal("official_cli_absolute_path_required");
    return base::file_sha256(tool);
}

// The tool's output once it ended in time (killed when it did not), else
// what failed.
std::string stop_output(StopProcess& process, const StopTimeouts& timeouts, std::string& output) {
    if (!process.wait_for(timeouts.answer)) {
        process.kill();
        process.wait_for(timeouts.after_kill);
        return "timeout";
    }
    try {
        output = process.output();
    } catch (const std::exception& e) {
        return std::string("read_failed:") + exception_kind(e);
    }
    return "";
}

// 7.-9. The answer in the receipt: sent with its effect still to be seen,
// an explicit no effect, or not confirmed; what failed when it does not read.
std::string read_stop_answer(json& receipt, std::string output, StopProcess& process) {
    try {
        if (output.starts_with("\xEF\xBB\xBF")) output.erase(0, 3);
        if (!base::valid_utf8(output)) throw std::runtime_error("decode_error");
        receipt["response_sha256"] = digest(output);
        const std::optional<int> code = process.exit_code();
        receipt["returncode"] = code ? json(*code) : json();
        const json parsed = json::parse(output);
        json answer = parsed;
        bool accepted = true;
        if (parsed.is_object() && parsed.contains("status")) {
            accepted = parsed["status"] == "accepted";
            answer = parsed.value("body", json::object());
            if (answer.is_string()) answer = json::parse(answer.get<std::string>());
        }
        receipt["response"] = answer;
        if (code == 0 && accepted && answer.is_object() && !is_set(answer, "error") && !blank_text(value_of(answer, "message"))) {
            receipt["status"] = "sent_unconfirmed";
            receipt["reason"] = "stop_accepted_current_idle_effect_required";
        } else if (answer.is_object() && text_is(answer, "error", "invalid_state")) {
            receipt["status"] = "no_effect";
            receipt["reason"] = "official_explicit_invalid_state";
            receipt["explicit_no_effect"] = true;
        } else {
            receipt["reason"] = "stop_response_does_not_confirm_effect";
        }
    } catch (const json::parse_error&) {
        // The tool's answer (or the body it wraps as text) is no JSON.
        return "parse_error";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

}  // namespace official_stop_detail
}  // namespace

using nlohmann::json;
namespace os = official_stop_detail;

StopLauncher child_process_stop_launcher() {
    return [](const std::vector<std::string>& arguments) -> std::unique_ptr<StopProcess> {
        platform::SpawnOptions options;
        options.arguments = arguments;
        options.environment = platform::current_environment();
        options.pipe_output = true;
        return std::make_unique<os::ChildStop>(platform::ChildProcess::spawn(options));
    };
}

GuardedOfficialStop::GuardedOfficialStop(WindowsInputAdapter& adapter, CliReadOnlyClient& client, StopGates gates, StopLauncher launcher,
                                         StopTimeouts timeouts)
    : adapter_(adapter),
      client_(client),
      gates_(std::move(gates)),
      launcher_(launcher ? std::move(launcher) : child_process_stop_launcher()),
      timeouts_(timeouts) {}

json GuardedOfficialStop::send(const json& command, const std::string& operation_id, const InputContext& context) {
    const std::lock_guard<std::recursive_mutex> lock(adapter_.send_lock());
    base::Clock& clock = adapter_.clock();
    json receipt = {{"status", "blocked"},   {"attempted", false},          {"command", command},       {"observed_at", utc_now(clock)},
                    {"effect_confirmed", false}, {"reason", nullptr},       {"explicit_no_effect", false}, {"dispatch_started", false},
                    {"process_created", false}, {"duplicate_prevented", false}};
    const auto blocked = [&receipt](const std::string& reason) {
        receipt["status"] = "blocked";
        receipt["attempted"] = false;
        receipt["reason"] = reason;
        return receipt;
    };

    // 1. One stop per operation id.
    std::string fingerprint;
    try {
        fingerprint = digest(canonical(command));
    } catch (const std::exception&) {
        return blocked("only_source_owned_stop_action_without_arguments");
    }
    std::string stored_fingerprint;
    json stored;
    if (!operation_id.empty() && adapter_.ledger().get(operation_id, &stored_fingerprint, &stored)) {
        if (stored_fingerprint == fingerprint) {
            stored["duplicate_prevented"] = true;
            return stored;
        }
        return blocked("operation_id_reused_with_different_stop");
    }

    const json& activity = value_of(command, "current_activity");
    const auto activity_fresh = [&] {
        const auto at = text_field(activity, "observed_at");
        if (!at) return false;
        try {
            return evidence::within_window(clock.utc_now(), evidence::stamp(*at));
        } catch (const std::invalid_argument&) {
            return false;
        }
    };
    const auto termination_gate = [&] {
        if (!flag_is_true(command, "cleanup_only") && !is_present(command, "termination_context")) return;
        if (!gates_.validate_gather_termination_stop) throw StateRefusal("gather_termination_gate_unavailable");
        const std::string refused = gates_.validate_gather_termination_stop(command, context);
        if (!refused.empty()) throw StateRefusal(refused);
    };
    const auto same_epoch = [&](const char* reason) {
        if (!adapter_.armed() || adapter_.input_epoch() != value_text(value_of(command, "input_epoch"))) throw StateRefusal(reason);
    };

    // 2. Checks before the intent.
    try {
        os::check_stop_command(command, operation_id, context);
        termination_gate();
        if (!gates_.activity_stoppable || !gates_.activity_stoppable(activity)) throw StateRefusal("current_free_Stop_eligibility_required");
        if (!activity_fresh()) throw StateRefusal("current_Stop_activity_stale");
        const WindowSnapshot window = adapter_.guard(!adapter_.dry_run(), true);
        if (context.window.client_rect != window.client_rect) {
            throw StateRefusal("stop_current_window_changed");
        }
        if (adapter_.dry_run()) {
            receipt["status"] = "dry_run";
            receipt["reason"] = "game_input_disabled";
            return receipt;
        }
        same_epoch("same_armed_input_epoch_required");
        receipt["cli_sha256"] = os::stop_tool_digest(client_);
        adapter_.guard(true, true);
        same_epoch("stop_input_lease_changed");
        termination_gate();
        if (!activity_fresh()) throw StateRefusal("current_Stop_activity_stale_after_capability_read");
    } catch (const std::runtime_error& e) {
        return blocked(e.what());
    } catch (const std::invalid_argument& e) {
        return blocked(e.what());
    }

    // 3. The intent.
    receipt["status"] = "unknown";
    receipt["attempted"] = true;
    adapter_.ledger().reserve(operation_id, fingerprint, receipt);
    const auto finish = [&] {
        adapter_.ledger().finish(operation_id, receipt);
        return receipt;
    };

    // 4. Checks after the intent.
    try {
        adapter_.guard(true, true);
        same_epoch("stop_input_lease_changed_before_dispatch");
        termination_gate();
        if (!activity_fresh()) throw StateRefusal("current_Stop_activity_stale_before_dispatch");
    } catch (const std::runtime_error& e) {
        receipt["status"] = "blocked";
        receipt["attempted"] = false;
        receipt["explicit_no_effect"] = true;
        receipt["reason"] = std::string("stop_cancelled_before_dispatch:") + e.what();
        return finish();
    }

    // 5.-6. The process creation, decided under the fence a stop takes too.
    std::unique_ptr<StopProcess> process;
    std::string failure;
    {
        const std::lock_guard<std::recursive_mutex> fence(adapter_.dispatch_fence());
        if (adapter_.stopped() || !adapter_.armed() || adapter_.dry_run() || adapter_.input_epoch() != value_text(value_of(command, "input_epoch"))) {
            receipt["status"] = "blocked";
            receipt["attempted"] = false;
            receipt["explicit_no_effect"] = true;
            receipt["reason"] = "stop_cancelled_before_process_creation";
            return finish();
        }
        receipt["dispatch_started"] = true;
        receipt["attempted"] = true;
        receipt["dispatch_boundary"] = "owned_process_creation_started";
        receipt["dispatch_started_at"] = utc_now(clock);
        try {
            process = launcher_({client_.path().string(), std::string(STOP_METHOD)});
        } catch (const std::exception& e) {
            failure = std::string("launch_failed:") + exception_kind(e);
        }
    }
    if (!process && failure.empty()) failure = "launch_failed:no_process";
    std::string output;
    if (process) {
        receipt["process_created"] = true;
        receipt["dispatch_boundary"] = "owned_process_created";
        failure = os::stop_output(*process, timeouts_, output);
    }

    // 7.-9. The answer.
    if (failure.empty()) failure = os::read_stop_answer(receipt, std::move(output), *process);
    if (!failure.empty()) {
        receipt["status"] = "unknown";
        receipt["reason"] = "stop_dispatch_outcome_unknown:" + failure;
    }
    return finish();
}

}  // namespace torvek2

#include "platform/shell_execute.hpp"

#include <system_error>

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace platform {

std::string quote_windows_argument(std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(argument);
    std::string out = "\"";
    std::size_t slashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * slashes + 1, '\\');
        } else {
            out.append(slashes, '\\');
        }
        slashes = 0;
        out.push_back(c);
    }
    out.append(2 * slashes, '\\');
    out.push_back('"');
    return out;
}

std::vector<std::string> split_windows_parameters(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    for (;;) {
        while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || (text[i] != ' ' && text[i] != '\t'))) {
            std::size_t slashes = 0;
            while (i < n && text[i] == '\\') {
                ++slashes;
                ++i;
            }
            if (i < n && text[i] == '"') {
                arg.append(slashes / 2, '\\');
                if (slashes % 2 == 1) {
                    arg.push_back('"');
                } else if (quoted && i + 1 < n && text[i + 1] == '"') {
                    // A doubled quote inside quotes is one literal quote.
                    arg.push_back('"');
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                arg.append(slashes, '\\');
                if (i < n && (quoted || (text[i] != ' ' && text[i] != '\t'))) arg.push_back(text[i++]);
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

RunasStandIn::RunasStandIn(std::filesystem::path self) : self_(self.empty() ? executable_path() : std::move(self)) {}

RunasStandIn::~RunasStandIn() = default;

std::uint32_t RunasStandIn::shell_execute_ex(ShellExecuteInfoW& info) {
    std::lock_guard lock(mutex_);
    Call call{info.lpVerb, info.lpFile, info.lpParameters, info.lpDirectory, info.nShow, info.fMask,
              split_windows_parameters(info.lpParameters), 0, 0};
    info.hProcess = 0;
    auto answer = [&](std::uint32_t code, std::shared_ptr<ChildProcess> child = nullptr) {
        call.result = code;
        calls_.push_back(call);
        children_.push_back(std::move(child));
        return code;
    };
    if (fail_ != 0) return answer(fail_);
    if (info.lpVerb != "runas") return answer(ERROR_INVALID_PARAMETER);
    // Only the running executable itself, reached through no link.
    const std::filesystem::path file(info.lpFile);
    const auto target = file_identity(file);
    const auto self = file_identity(self_);
    if (!target || !self || !target->is_regular || !target->same_file(*self) || path_or_ancestor_linked(file)) {
        return answer(ERROR_FILE_NOT_FOUND);
    }
    SpawnOptions options;
    options.arguments.push_back(file.string());
    for (const auto& a : call.arguments) options.arguments.push_back(a);
    options.environment = current_environment();
    options.working_directory = info.lpDirectory;
    std::shared_ptr<ChildProcess> child;
    try {
        child = ChildProcess::spawn(options);
    } catch (const std::system_error&) {
        return answer(ERROR_FILE_NOT_FOUND);
    }
    call.pid = child->pid();
    if ((info.fMask & SEE_MASK_NOCLOSEPROCESS) != 0) {
        // The child is not reaped before this handle exists, so the id is its own.
        const auto opened = processes().open_process(call.pid, SYNCHRONIZE);
        info.hProcess = opened.handle;
    }
    return answer(ERROR_SUCCESS, std::move(child));
}

void RunasStandIn::fail_with(std::uint32_t code) {
    std::lock_guard lock(mutex_);
    fail_ = code;
}

std::vector<RunasStandIn::Call> RunasStandIn::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::optional<int> RunasStandIn::exit_code(std::size_t index) {
    std::shared_ptr<ChildProcess> child;
    {
        std::lock_guard lock(mutex_);
        if (index >= children_.size() || !children_[index]) return std::nullopt;
        child = children_[index];
    }
    return child->exit_code();
}

ShellExecutor& system_shell_executor() {
    static RunasStandIn executor;
    return executor;
}

}  // namespace platform

#include "mini_torvek/shell/update_file_picker.hpp"

#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread_name.hpp"

namespace mini_torvek {
using nlohmann::json;

struct UpdateFilePicker::State {
    PackageImporter importer;
    FileChooser chooser;
    std::function<bool()> available;
    mutable std::mutex mutex;  // guards state, running and worker
    json state = {{"phase", "idle"}};
    bool running = false;
    std::thread worker;

    bool allowed() const { return !available || available(); }

    void choose() {
        json result;
        try {
            const auto path = chooser ? chooser() : std::optional<std::filesystem::path>{};
            if (!path || !allowed()) {
                result = {{"phase", "cancelled"}};
            } else {
                {
                    std::lock_guard lock(mutex);
                    state = {{"phase", "importing"}};
                }
                const json package = importer(*path);
                // An update that began meanwhile wins: the file stays in the
                // inbox, but the picker reports nothing chosen.
                result = allowed() ? json{{"phase", "selected"}, {"package", package}} : json{{"phase", "cancelled"}};
            }
        } catch (const std::exception& ex) {
            result = {{"phase", "error"}, {"message", ex.what()}};
        }
        std::lock_guard lock(mutex);
        state = std::move(result);
        running = false;
    }
};

UpdateFilePicker::UpdateFilePicker(PackageImporter importer, FileChooser chooser, std::function<bool()> available)
    : state_(std::make_shared<State>()) {
    state_->importer = std::move(importer);
    state_->chooser = std::move(chooser);
    state_->available = std::move(available);
}

UpdateFilePicker::~UpdateFilePicker() {
    std::thread worker;
    {
        std::lock_guard lock(state_->mutex);
        worker = std::move(state_->worker);
    }
    if (worker.joinable()) worker.join();
}

json UpdateFilePicker::start() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.allowed()) throw std::runtime_error(std::string(MSG_PICKER_UNAVAILABLE));
    if (!s.running) {
        if (s.worker.joinable()) s.worker.join();  // it has stored its result
        s.state = {{"phase", "selecting"}};
        s.running = true;
        s.worker = std::thread([&s] {
            base::set_current_thread_name("mini-update-file-picker");
            s.choose();
        });
    }
    return s.state;
}

json UpdateFilePicker::status() const {
    std::lock_guard lock(state_->mutex);
    return state_->state;
}

}  // namespace mini_torvek

#pragma once
// Ordinary chat and the character identity's settings and probe as one
// object of the page controller: the chat sender with the page's chat
// settings actions, the display-log row of every chat outcome, the dungeon
// entry message, the identity options and the three hooks the acquisition
// collector uses to probe the character (may it type now, its options, the
// probe send with the approval popup pressed once).
//
// Threads: any request thread, the job's worker (the dungeon message) and
// the collector's identity thread (its hooks). The chat sender is under this
// object's own lock, held only to read or replace it, never while calling
// out; a settings change holds the controller's lock around its gate and the
// save, so that nothing closes the controller between.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace base {
class Clock;
}

namespace mini_torvek {

class AcquisitionCollector;
class AutomationService;
class ChatMessages;
class Connector;
class ControllerGate;
class FocusedOCR;
class GameUiSettingsReader;
class Store;
class UiRouteRuntime;
struct QuestInputOwner;
namespace chat_confirmation {
class ChatConfirmation;
}

class ChatActions {
public:
    // What chat and the identity probe read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        Store& store;
        Connector& connector;
        base::Clock& clock;
        // Run before every game input; throws to refuse.
        std::function<void()> execution_guard;
        std::shared_ptr<UiRouteRuntime> coordinate_runtime;
        std::shared_ptr<GameUiSettingsReader> ui_settings_reader;
        // The reader of the approval popup (empty: the shipped models).
        std::function<std::shared_ptr<FocusedOCR>()> confirmation_ocr;
        // The running quest item's input owner (empty: none ever runs).
        std::function<QuestInputOwner()> quest_input;
        // Under the gate's lock: the service of the running job, or null
        // while none runs or a blocking read keeps the controller busy.
        std::function<std::shared_ptr<AutomationService>()> busy_service;
        std::function<void(std::string text)> set_status;
        std::function<void(const std::string& message, std::string_view event)> record;
        // The controller's identity status, which a composing controller
        // may replace.
        std::function<nlohmann::json()> identity_status;
        // The collector (null until it is started, and without tracking).
        std::function<std::shared_ptr<AcquisitionCollector>()> collector;
    };

    explicit ChatActions(Links links);
    ~ChatActions();

    // The rows of the chat and identity settings actions.
    static const ActionTableOf<ChatActions>& table();

    // The chat sender now (an update's end replaces it).
    std::shared_ptr<ChatMessages> sender() const;
    // A new chat sender on the saved chat settings (the defaults and the
    // status note when they are refused).
    void rebuild_sender();
    // Closes the sender now.
    void close_sender();
    // Whether a chat send is under way.
    bool sending() const;

    // One chat outcome as a display-log row.
    void outcome_row(const nlohmann::json& outcome);
    // The dungeon job's entry message; never raises.
    void dungeon_chat(const std::string& event_id, AutomationService& service);
    // The identity options {automatic, message} as saved, checked.
    nlohmann::json identity_settings();
    // Whether the collector's probe may type now.
    bool identity_input_ready();
    // The collector's probe: one confirmed chat line with the approval popup
    // pressed once; the chat outcome record.
    nlohmann::json identity_chat_send(const std::string& message,
                                      const std::function<void(const std::string& phase)>& before_send,
                                      const std::function<void()>& check);

private:
    nlohmann::json chat_state(const nlohmann::json& payload);
    nlohmann::json chat_configure(const nlohmann::json& payload);
    nlohmann::json acquisition_identity_configure(const nlohmann::json& payload);
    // Raises the refusal once the controller closed; under the gate's lock.
    void require_open();
    // The sender of the approval key through a running quest item's input
    // adapter, or an empty one when no armed adapter owns the input.
    std::function<bool(const std::string&, const std::function<bool()>&, const std::function<void()>&)>
    identity_confirmation_dispatch(chat_confirmation::ChatConfirmation& confirmation);

    Links links_;
    // Guards the sender below.
    mutable std::mutex lock_;
    std::shared_ptr<ChatMessages> sender_;
};

}  // namespace mini_torvek

#pragma once
// Character identification by a read of the game's memory as one object of
// the page controller: the page's `character_identify` and
// `acquisition_identify_fast`, the read on its own named thread, and what it
// adds to the identity status. Nothing here sends game input; the read may
// run while a job runs.
//
// Threads: any request thread, and the read's own thread. The read's slot
// and record are under this object's own lock, held only briefly and never
// while calling out, so the identity status reads them from any thread. A
// start holds the controller's lock around its gate, so that no update or
// reset begins between.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class AcquisitionCollector;
class ControllerGate;

class IdentityActions {
public:
    // Reads the character the user controls in a game process: the id
    // expected (decimal, or null), the cancel signal and a progress line.
    using Reader = std::function<nlohmann::json(std::uint32_t pid, bool elevated, const nlohmann::json& expected_id,
                                                std::stop_token stop,
                                                const std::function<void(const std::string&)>& progress)>;

    // What the identification reads of the controller it belongs to.
    struct Links {
        ControllerGate& gate;
        // The data root, whose runtime folder the elevated helper uses.
        std::filesystem::path data_root;
        // In place of the elevated helper and the in-process memory reader.
        Reader reader;
        // The controller's identity status (which a composing controller may
        // replace), its identity options and its read-only client check.
        std::function<nlohmann::json()> identity_status;
        std::function<nlohmann::json()> identity_settings;
        std::function<nlohmann::json()> client_status;
        // The collector (null until it is started, and without tracking).
        std::function<std::shared_ptr<AcquisitionCollector>()> collector;
        // Tells the quest journal the identity a read found.
        std::function<void(const nlohmann::json& identity)> journal_identity;
    };

    explicit IdentityActions(Links links);
    ~IdentityActions();

    // The rows of the identification's actions.
    static const ActionTableOf<IdentityActions>& table();

    // The collector's identity status, or the waiting record without one,
    // with this object's lookup added.
    nlohmann::json collector_status();
    // An identity status with this object's own lookup added: pending while
    // it runs, its failure as the message while no identity is known.
    nlohmann::json with_character_lookup(nlohmann::json status) const;
    // The last identification as the page shows it: {busy, error, identity
    // and seconds after a success}, with the current identity's decimal id
    // in place of the stored one and the error cleared once one is known.
    nlohmann::json character_identity_status();
    // Signals a running identification to stop, without waiting for it.
    void cancel();
    // Cancels a running identification and waits for its thread; call it
    // without the controller's lock held (the thread takes it at its end).
    void end();

private:
    nlohmann::json character_identify(const nlohmann::json& payload);
    nlohmann::json acquisition_identify_fast(const nlohmann::json& payload);
    // The identification thread's body.
    void identify_character(std::uint32_t pid, bool elevated, const nlohmann::json& boundary, std::stop_token stop);

    Links links_;
    struct Slot;
    std::unique_ptr<Slot> slot_;
};

}  // namespace mini_torvek

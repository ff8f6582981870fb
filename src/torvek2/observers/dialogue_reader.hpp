#pragma once
// The opt-in reader of the character's own dialogue for the dialogue nodes
// of the quest graph (talk, accept, report): one read of the current
// dialogue on the bound game process, its validation, the joins that say
// whom it serves, the one keyword button it may press and, for an accept or
// report dialogue without a provable quest owner, an owned selection request
// instead. A selection sent earlier is followed by its UI progress proof.
// Nothing here sends input, calls a game function or writes.
//
// Disabled, the reader opens nothing. Threads: the reader holds only its
// settings and may be shared; a session belongs to the read that opened it
// and is closed before any join runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace torvek2::dialogue_reader {

inline constexpr std::string_view READ_DISABLED = "dialogue_read_disabled";
inline constexpr std::string_view PID_REQUIRED = "bound_dialogue_pid_required";
inline constexpr std::string_view SINGLE_CONFIRM_REQUIRED = "talk_requires_current_single_confirm_prompt";
inline constexpr std::string_view DESCRIPTOR_REQUIRED = "one_current_dialogue_descriptor_required";

// What the reader needs of a dialogue session: one whole, stable read of
// the current dialogue (the dialogue snapshot), or a memory refusal.
class DialogueReadSession {
public:
    virtual ~DialogueReadSession() = default;
    virtual nlohmann::json current_dialogue() = 0;
};

// Opens a session on the game process `pid`.
using DialogueSessionFactory = std::function<std::unique_ptr<DialogueReadSession>(std::uint32_t pid)>;

// The production factory: a DialogueBindingSession per read, on `sources`
// (the system's process memory, resources and clock where empty).
DialogueSessionFactory dialogue_session_factory(mini_torvek::ReadSources sources = {});

class DialogueBindingReader {
public:
    // Enabled, the reader needs a factory (std::invalid_argument otherwise);
    // production passes dialogue_session_factory(). The dialogue rules,
    // schema, request contract and UI map a read joins are those below
    // `data_root`, the root its sessions read below.
    explicit DialogueBindingReader(bool enabled = false, DialogueSessionFactory session_factory = {}, std::filesystem::path data_root = {});

    // The reader result for the frame, the dialogue node, the bound UI layout
    // and the pending input record (null: none).
    nlohmann::json read(const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& current_ui,
                        const nlohmann::json& receipt) const;
    // The same without a pending input record.
    nlohmann::json read(const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& current_ui) const;

private:
    bool enabled_;
    DialogueSessionFactory factory_;
    std::filesystem::path data_root_;
};

}  // namespace torvek2::dialogue_reader

#pragma once
// The dialogue of the dialogue benchmarks: the character (with its autoplay
// component) talking to an NPC whose prompt offers `selections` choices under
// a root action with two chained continuations, built into the image on the
// synthetic client.

#include <string>

#include "fixtures/client_files.hpp"
#include "fixtures/dialogue_scene.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"

namespace bench_kit {

inline void build_dialogue(fixtures::Il2cppBuilder& b, const fixtures::ClientFolder& client, int selections) {
    fixtures::CharacterDesc c;
    c.autoplay_component = true;
    auto character = fixtures::build_character_scene(b, client, c);
    fixtures::DialogueDesc desc;
    desc.continuations = 2;
    desc.selections.clear();
    for (int i = 0; i < selections; ++i) desc.selections.push_back({"선택 " + std::to_string(i), 1, 1, 900 + i});
    fixtures::build_dialogue_scene(b, character, desc);
}

}  // namespace bench_kit

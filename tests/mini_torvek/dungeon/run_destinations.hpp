#pragma once
// Destinations of the shipped catalog that the dungeon job tests enter,
// and a job of the given options into one.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "mini_torvek/dungeon/dungeon_automation.hpp"

namespace mini_torvek::dungeon::runs {

inline const nlohmann::json RUN_MADNESS = {{"name", "광기의 동굴"}, {"difficulty", "어려움"}, {"party", "함께하기"}};
inline const nlohmann::json RUN_HARBOR = {{"name", "허상의 정박지"}, {"difficulty", "입문"}, {"party", "혼자하기"}};
inline const nlohmann::json RUN_WATERWAY = {{"name", "흩어진 물길"}, {"difficulty", "입문"}, {"party", "혼자하기"}};
inline const nlohmann::json RUN_VANGUARD = {{"name", "뱅가드 브리치"}, {"difficulty", "일반"}, {"party", "함께하기"}};
inline const nlohmann::json RUN_BARI = {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "혼자하기"}, {"section", "1-2"}};

inline DungeonJob job_of(const char* module, const char* mode, std::int64_t repetitions, nlohmann::json destination) {
    DungeonJob job;
    job.module = module;
    job.mode = mode_of(mode).value();
    job.repetitions = repetitions;
    job.destination = destination_of(destination);
    return job;
}

}  // namespace mini_torvek::dungeon::runs

#pragma once
// The bag cleanup page's own list of material cleanup definitions, run as a
// job over all or some of them, and its saved lists. Definitions can also be
// copied into the life queue, where they run between other life tasks.

#include "mini_torvek/store/life_queue.hpp"

namespace mini_torvek {

inline constexpr const char* BAG_CLEANUP_KEY = "bag_cleanup";
inline constexpr const char* BAG_CLEANUP_LISTS_KEY = "bag_cleanup_lists";

class BagCleanupQueue : public LifeQueue {
public:
    explicit BagCleanupQueue(Store& store);

    // The items to run, in queue order: all of them, or those of `ids`.
    nlohmann::json selected();
    nlohmann::json selected(const nlohmann::json& ids);
    // One pass over the selected definitions; completed ones run again.
    nlohmann::json run(LifeQueueService& service);
    nlohmann::json run(LifeQueueService& service, const nlohmann::json& ids);
    // Appends the selected definitions to the life queue as new items;
    // answers {bag_cleanup, life_queue}.
    nlohmann::json to_life_queue(const nlohmann::json& ids, LifeQueue& life_queue);

protected:
    std::pair<nlohmann::json, std::string> normalize(const nlohmann::json& payload) override;
    void check_record(const nlohmann::json& record) override;
    std::string_view tasks_not_array_message() const override;
};

class BagCleanupLists : public LifeQueueLists {
public:
    explicit BagCleanupLists(Store& store);

protected:
    std::pair<nlohmann::json, std::string> normalize(const nlohmann::json& payload) override;
    void check_task(const nlohmann::json& params) override;
    std::string_view tasks_not_array_message() const override;
};

}  // namespace mini_torvek

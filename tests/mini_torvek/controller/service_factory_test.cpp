// The controller's service factory gives life jobs their own service, whose
// run record goes to the controller's store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/service_factory.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

TEST(ServiceFactory, LifeJobsGetALifeServiceWritingToTheControllersStore) {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    Store store(dir.path(), clock);
    ServiceFactory::Options options;
    options.store = &store;
    options.clock = &clock;
    const auto service = ServiceFactory(options).life_service();
    ASSERT_NE(service->run_store(), nullptr);
    EXPECT_EQ(&service->clock(), &clock);
    service->run_store()->begin_run("gather", "s", {{"actions_completed", 3}, {"state", "running"}});
    EXPECT_EQ(store.snapshot()["run"]["actions_completed"], 3);

    // Without a store (tools) there is nowhere to write.
    EXPECT_EQ(ServiceFactory(ServiceFactory::Options{}).life_service()->run_store(), nullptr);
}

TEST(ServiceFactory, EveryLifeJobKindRunsOnALifeService) {
    const ServiceFactory factory(ServiceFactory::Options{});
    for (const char* kind : {"gather", "fishing", "processing", "life_queue", "bag_cleanup"}) {
        EXPECT_NE(dynamic_cast<LifeService*>(
                      factory.service_for(kind_of(kind), {}, {base::Seconds(1.0), base::Seconds(3.0)}).get()),
                  nullptr)
            << kind;
    }
    EXPECT_EQ(dynamic_cast<LifeService*>(
                  factory.service_for(Kind::map_move, {}, {base::Seconds(1.0), base::Seconds(3.0)}).get()),
              nullptr);
}

}  // namespace
}  // namespace mini_torvek

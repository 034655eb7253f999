/*
 * Registers counting factories in a local registry, then checks lookup, activation, listing,
 * refused registrations and removal in turn, each step relying on the entries left by those
 * before.
 */
#include <gtest/gtest.h>

#include <memory>

#include "kovplatform/activation_registry.h"
#include "kovplatform/platform_error.h"

using namespace kovplatform;

namespace {

class CountingFactory : public ActivationFactory {
public:
    // Increments before copying, so the first object holds 1, the second 2.
    std::shared_ptr<void> activate_instance() override { return std::make_shared<int>(++made); }
    int made = 0;
};

TEST(ActivationRegistry, FindsFactoriesByClassName) {
    ActivationRegistry registry;
    auto factory = std::make_shared<CountingFactory>();
    registry.register_factory("Tirnel.TirnelImpl", factory);
    registry.register_factory("Tirnel.VpnBackgroundTask", std::make_shared<CountingFactory>());
    EXPECT_EQ(registry.find("Tirnel.TirnelImpl"), factory);
    EXPECT_EQ(registry.find("Tirnel.Missing"), nullptr);
    // Differs only in case: lookup is case-sensitive, and a miss yields null instead of throwing.
    EXPECT_EQ(registry.find("tirnel.tirnelimpl"), nullptr);
    auto object = std::static_pointer_cast<int>(registry.find("Tirnel.TirnelImpl")->activate_instance());
    // The value 1 also proves that neither registering nor the earlier lookups activated anything.
    EXPECT_EQ(*object, 1);
    EXPECT_EQ(registry.class_names(),
              (std::vector<std::string>{"Tirnel.TirnelImpl", "Tirnel.VpnBackgroundTask"}));
    EXPECT_THROW(registry.register_factory("", factory), PlatformError);
    EXPECT_THROW(registry.register_factory("X", nullptr), PlatformError);
    EXPECT_TRUE(registry.unregister_factory("Tirnel.TirnelImpl"));
    // The entry is already gone, so a repeated removal reports false.
    EXPECT_FALSE(registry.unregister_factory("Tirnel.TirnelImpl"));
    EXPECT_EQ(&activation_registry(), &activation_registry());
}

}  // namespace

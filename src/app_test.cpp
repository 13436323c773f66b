/*
 * Checks two cases of building the configuration on its own thread. A normal build carries the
 * fixed identifier, window and five page assets. A throwing builder ends in status 101, with the
 * thrown message after the fixed prefix.
 */
#include "src/app.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace folioscan {
namespace {

TEST(StartUp, ConfigurationIsBuiltOnItsOwnThread) {
  auto config = build_config_on_thread(&app_config);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->identifier, "com.folioscan.app");
  EXPECT_EQ(config->window.title, "folioscan");
  EXPECT_EQ(config->window.width, 900.0);
  EXPECT_EQ(config->window.height, 720.0);
  EXPECT_EQ(config->assets.size(), 5u);
}

TEST(StartUp, AFailingConfigurationEndsWithStatus101) {
  auto config = build_config_on_thread(
      []() -> shell::ShellConfig { throw std::runtime_error("no page assets"); });
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().status, 101);
  EXPECT_EQ(config.error().message,
            "folioscan: the generated configuration failed during its creation: no page assets");
}

}  // namespace
}  // namespace folioscan

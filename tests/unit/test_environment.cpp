// Every unit test sees the default component domain, whatever domain the
// program was built with.
#include <gtest/gtest.h>

#include "connection/settings.h"

namespace {

class DefaultDomain : public ::testing::Environment {
 public:
  void SetUp() override { theSettings.domain = "bot.localhost"; }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new DefaultDomain);

}  // namespace

// Every unit test has a script state to work with, which sees the default
// component domain, whatever domain the program was built with.
#include <gtest/gtest.h>

#include "script/state.h"

namespace {

class DefaultState : public ::testing::Environment {
 public:
  void SetUp() override {
    L = newScriptState();
    stateData(L).settings.domain = "bot.localhost";
  }
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new DefaultState);

}  // namespace

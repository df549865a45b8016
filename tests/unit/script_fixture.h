// A fresh script state for each test, installed as the process's state, and
// a parser that turns XML text into the element a handler receives.
#pragma once

#include <memory>
#include <string>

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "connection/settings.h"
#include "host/startup.h"

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    theSettings.domain = "bot.localhost";  // what the tests expect, whatever the build's default
    L = luaL_newstate();
    luaL_openlibs(L);
  }
  void TearDown() override {
    lua_close(L);
    L = nullptr;
  }

  // Runs a chunk; fails the test on an error.
  void run(const std::string& chunk) {
    ASSERT_EQ(0, luaL_dostring(L, chunk.c_str())) << lua_tostring(L, -1);
  }

  // Parses one element, as the component connection would receive it.
  static std::unique_ptr<gloox::Tag> parse(const std::string& xml) {
    struct Keep : gloox::TagHandler {
      gloox::Tag* tag = nullptr;
      void handleTag(gloox::Tag* t) override { tag = t->clone(); }
    } keep;
    gloox::Parser parser(&keep);
    std::string data = xml;
    EXPECT_EQ(-1, parser.feed(data)) << xml;
    return std::unique_ptr<gloox::Tag>(keep.tag);
  }
};

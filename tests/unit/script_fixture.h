// A fresh script state for each test, installed as the process's state, a
// sink that keeps what the script sends, and a parser that turns XML text
// into the element a handler receives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gloox/parser.h>
#include <gloox/tag.h>
#include <gloox/taghandler.h>
#include <gtest/gtest.h>
#include <lua.hpp>

#include "script/output.h"
#include "script/state.h"

// Keeps every stanza the script or a dispatcher sends, as a connection that
// is up would write it.
struct KeptOutput : Output {
  std::vector<std::string> sent;
  bool up = true;
  bool sendStanza(const std::string& xml) override {
    if (!up) return false;
    sent.push_back(xml);
    return true;
  }
  void flush() override {}
};

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override { useState(newScriptState()); }
  void TearDown() override {
    closeScriptState(L);
    L = outer_;
  }

  // Makes `state` the process's state for this test, with the domain the
  // tests expect, whatever the build's default, and `out_` as its output.
  void useState(lua_State* state) {
    if (own_) closeScriptState(L);
    else outer_ = L;
    own_ = true;
    L = state;
    stateData(L).settings.domain = "bot.localhost";
    stateData(L).output = &out_;
  }

  KeptOutput out_;
  lua_State* outer_ = nullptr;  // the state of the tests without a fixture
  bool own_ = false;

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

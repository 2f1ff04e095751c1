/*
 * Pins the exact identity, label and filter strings, and the engine messages that count as a
 * volume in use. The identity tests compare different spellings of one directory, and the message
 * tests run a table of engine outputs through VolumeInUse.
 */
#include "runner/container/agent_label.h"

#include <gtest/gtest.h>

#include "base/crypto.h"

namespace pellora::runner {
namespace {

TEST(AgentIdentity, StableShortAndFreeOfThePath) {
  const std::string a = AgentIdentity("/home/dev/.pellora/runner-state");
  EXPECT_EQ(a, SHA256Hex("/home/dev/.pellora/runner-state").substr(0, 12));
  EXPECT_EQ(a.size(), 12u);
  // One directory, however it is written.
  EXPECT_EQ(AgentIdentity("/home/dev/.pellora/runner-state/"), a);
  // Trimming removes the outer spaces and lexical normalising drops the "./" element, so the
  // hashed text is the same as above.
  EXPECT_EQ(AgentIdentity(" /home/dev/./.pellora/runner-state "), a);
  // Two agents on one engine are told apart.
  EXPECT_NE(AgentIdentity("/home/other/.pellora/runner-state"), a);
  EXPECT_EQ(a.find("home"), std::string::npos);
}

TEST(AgentLabel, ArgumentsAndFilters) {
  EXPECT_TRUE(AgentLabelArgs("").empty());
  // The empty identity wins over prunable; otherwise a label with an empty value would result.
  EXPECT_TRUE(AgentLabelArgs("", true).empty());
  EXPECT_EQ(AgentLabelArgs("abc"), (std::vector<std::string>{"--label", "io.pellora.agent=abc"}));
  EXPECT_EQ(AgentLabelArgs("abc", true),
            (std::vector<std::string>{"--label", "io.pellora.agent=abc", "--label", "io.pellora.agent.prunable=abc"}));
  EXPECT_EQ(AgentLabelFilter("abc"), "label=io.pellora.agent=abc");
  EXPECT_EQ(AgentPrunableFilter("abc"), "label=io.pellora.agent.prunable=abc");
}

TEST(VolumeInUse, WhatEachEngineSays) {
  struct Case {
    const char* text;
    bool in_use;
  };
  const Case cases[] = {
      // Podman, and the docker command line over Podman's socket.
      {"exit status 2: Error: volume v is being used by the following container(s): 0123abcd: volume is being used",
       true},
      {"exit status 1: Error response from daemon: volume v is being used by the following container(s): 01: volume "
       "is being used",
       true},
      // Docker's own engine.
      {"exit status 1: Error response from daemon: remove v: volume is in use - [0123abcd]", true},
      {"exit status 1: Error: no volume with name \"v\" found: no such volume", false},
      {"exit status 1: Error response from daemon: get v: no such volume", false},
  };
  // Podman's texts match on "being used" and Docker's on "in use"; neither phrase occurs in the
  // "no such volume" texts, so a missing volume is not taken for a busy one.
  for (const Case& c : cases) EXPECT_EQ(VolumeInUse(Error(c.text)), c.in_use) << c.text;
}

}  // namespace
}  // namespace pellora::runner

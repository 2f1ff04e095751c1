#include "agent/panel/panel_page.h"

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/engine_env.h"

namespace pellora::agent {
namespace {

std::string ReadSourcePage() {
  std::ifstream in(testsupport::SourceDir() + "/src/agent/panel/panel_page.html", std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The build cuts the page into several literals; joined they must give the file byte for byte.
TEST(PanelPage, EmbedsTheHTMLFileByteForByte) {
  std::string file = ReadSourcePage();
  ASSERT_GT(file.size(), 8000u) << "the page should span several embedded pieces";
  EXPECT_EQ(PanelPageHTML(), file);
}

TEST(PanelPage, IsOneSelfContainedDocument) {
  std::string page(PanelPageHTML());
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  EXPECT_NE(page.find("<title>Pellora Agent Panel</title>"), std::string::npos);
  // Nothing is fetched from anywhere: no external script, style, font or image.
  EXPECT_FALSE(std::regex_search(page, std::regex(R"((src|href)\s*=\s*(?!["']?data:))", std::regex::icase)))
      << "only data: references are allowed";
  for (const char* banned : {"http://", "https://", "@import", "url(", "@font-face", "<iframe", "<object"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
}

// Texts from the agent (run names, log lines, errors) reach the page only as text nodes.
TEST(PanelPage, NeverInsertsMarkupFromScript) {
  std::string page(PanelPageHTML());
  for (const char* banned :
       {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function"}) {
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  }
}

}  // namespace
}  // namespace pellora::agent

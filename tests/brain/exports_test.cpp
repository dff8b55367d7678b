// The brain library must export its interface and nothing else: a leaked text
// helper would bind the program's calls to the library's copy, whose built-in
// texts differ.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> exported_symbols(const std::string& library) {
  const std::string command = "nm -D --defined-only -C '" + library + "' 2>&1";
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen(command.c_str(), "r"), &pclose);
  EXPECT_TRUE(pipe) << command;
  std::vector<std::string> lines;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe.get())) {
    std::string line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool belongs_to_brain(const std::string& line) {
  // "<address> <type> <name>"; the name may be prefixed by "typeinfo for " and the like.
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  if (second == std::string::npos) return false;
  std::string name = line.substr(second + 1);
  for (const char* prefix : {"typeinfo for ", "typeinfo name for ", "vtable for ", "VTT for "}) {
    if (name.rfind(prefix, 0) == 0) name = name.substr(std::char_traits<char>::length(prefix));
  }
  return name.rfind("quorin::brain::", 0) == 0;
}

TEST(BrainLibrary, ExportsOnlyTheBrainInterface) {
  const auto lines = exported_symbols(QUORIN_BRAIN_LIBRARY);
  std::vector<std::string> foreign;
  for (const auto& line : lines) {
    if (line.empty()) continue;
    if (!belongs_to_brain(line)) foreign.push_back(line);
  }
  EXPECT_TRUE(foreign.empty()) << "first foreign symbol: " << foreign.front() << " (" << foreign.size() << " in all)";
}

TEST(BrainLibrary, SymbolFilterRecognisesForeignNames) {
  EXPECT_TRUE(belongs_to_brain("0000000000001234 T quorin::brain::Response::poll()"));
  EXPECT_TRUE(belongs_to_brain("0000000000001234 V typeinfo for quorin::brain::Runtime"));
  EXPECT_FALSE(belongs_to_brain("0000000000001234 T quorin::catalog_text(unsigned long)"));
  EXPECT_FALSE(belongs_to_brain("0000000000001234 W std::vector<int>::_M_realloc_insert()"));
  EXPECT_FALSE(belongs_to_brain("0000000000001234 T pcre2_match_16"));
}

}  // namespace

// The provider table against what a user configures from: every variable of every row has its
// row in docs/configuration.md (a secret's _FILE too) and its line in
// deploy/notifications.env.example, every provider is among PROVIDER's values there, and no
// name or variable is taken twice.
#include "notifier/providers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "testing/temp_dir.h"

namespace notifier {
namespace {

// The names of the rows "| `NAME` | ..." of a Markdown table.
std::set<std::string> DocumentedRows(const std::string& markdown) {
  std::set<std::string> names;
  std::istringstream in(markdown);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find("` |", 3);
    if (end != std::string::npos) names.insert(line.substr(3, end - 3));
  }
  return names;
}

// The variables an env file sets, or shows commented out: "NAME=" or "# NAME=".
std::set<std::string> ExampleLines(const std::string& env) {
  std::set<std::string> names;
  std::istringstream in(env);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) line.erase(0, 2);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string name = line.substr(0, eq);
    if (name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos)
      names.insert(name);
  }
  return names;
}

TEST(ProvidersTest, EveryVariableIsDocumented) {
  const std::string docs_path = std::string(SOURCE_DIR) + "/docs/configuration.md";
  const std::string example_path = std::string(SOURCE_DIR) + "/deploy/notifications.env.example";
  const std::string docs = testing_support::ReadFile(docs_path);
  ASSERT_FALSE(docs.empty()) << docs_path;
  const std::set<std::string> documented = DocumentedRows(docs);
  const std::set<std::string> example = ExampleLines(testing_support::ReadFile(example_path));
  ASSERT_FALSE(example.empty()) << example_path;

  std::string provider_row;
  std::istringstream in(docs);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("| `PROVIDER` |", 0) == 0) provider_row = line;
  }
  ASSERT_FALSE(provider_row.empty()) << docs_path << " has no row for PROVIDER";

  for (const Provider& p : Providers()) {
    // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "`" + a temporary string.
    std::string quoted = "`";
    quoted.append(p.name).append("`");
    EXPECT_THAT(provider_row, ::testing::HasSubstr(quoted))
        << docs_path << ": PROVIDER's row does not name " << p.name;
    for (const Setting& s : p.settings) {
      const std::string variable(s.variable);
      EXPECT_TRUE(documented.contains(variable)) << docs_path << " has no row \"| `" << variable << "` |\"";
      if (s.secret) {
        EXPECT_TRUE(documented.contains(variable + "_FILE"))
            << docs_path << " has no row \"| `" << variable << "_FILE` |\"";
      }
      EXPECT_TRUE(example.contains(variable))
          << example_path << " has no line \"" << variable << "=\" or \"# " << variable << "=\"";
    }
  }
}

TEST(ProvidersTest, NamesAndVariablesAreTakenOnce) {
  std::set<std::string_view> names, variables;
  for (const Provider& p : Providers()) {
    EXPECT_TRUE(names.insert(p.name).second) << p.name;
    EXPECT_EQ(FindProvider(p.name), &p) << p.name;
    // PROVIDER is matched exactly, in lower case.
    EXPECT_EQ(p.name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string_view::npos)
        << p.name;
    for (const Setting& s : p.settings) EXPECT_TRUE(variables.insert(s.variable).second) << s.variable;
  }
  EXPECT_EQ(FindProvider("Webhook"), nullptr);
  EXPECT_EQ(FindProvider(""), nullptr);
}

}  // namespace
}  // namespace notifier

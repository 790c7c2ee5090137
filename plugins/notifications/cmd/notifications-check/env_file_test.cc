// The environment file read as systemd reads EnvironmentFile=: comments, quotes, escapes,
// continued lines, and the lines it passes over, each named by its number.
#include "notifications-check/env_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/loopback.h"
#include "testing/temp_dir.h"

namespace check {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Vars = std::vector<std::pair<std::string, std::string>>;

TEST(CheckEnvFile, ReadsValuesAsSystemdDoes) {
  struct Case {
    std::string what;
    std::string text;
    Vars vars;
  };
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"no final line break", "A=1", {{"A", "1"}}},
      {"white space around key and value", "  A =  x y  \t\n", {{"A", "x y"}}},
      {"empty value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"comments and blank lines",
       "# x=1\n; y=2\n\n   # z=3\nA=1 # not a comment\n",
       {{"A", "1 # not a comment"}}},
      {"single quotes are verbatim", "A=' a \\n \"b\" $c '\n", {{"A", " a \\n \"b\" $c "}}},
      {"single quotes span lines", "A='one\ntwo'\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"double quotes keep space", "A=\"  spaced  \"\n", {{"A", "  spaced  "}}},
      {"double-quote escapes",
       R"(A="q\"b\\s\`d\$e\nf")"
       "\n",
       {{"A", "q\"b\\s`d$e\\nf"}}},
      {"double quotes span lines", "A=\"one\ntwo\"\n", {{"A", "one\ntwo"}}},
      {"continued in double quotes", "A=\"one \\\ntwo\"\n", {{"A", "one two"}}},
      {"unquoted escapes", "A=a\\ b\\\\c\\#d\\\"e\n", {{"A", "a b\\c#d\"e"}}},
      {"unquoted continuation",
       "A=https://example.com\\\n/path\nB=2\n",
       {{"A", "https://example.com/path"}, {"B", "2"}}},
      {"quotes after the start stay", "A=it's \"here\"\n", {{"A", "it's \"here\""}}},
      {"quoted pieces join", "A='a' \"b\"c\n", {{"A", "abc"}}},
      {"nothing expanded", "A=$HOME/${USER}\n", {{"A", "$HOME/${USER}"}}},
      {"CRLF", "A=1\r\nB=\"x\"\r\n", {{"A", "1"}, {"B", "x"}}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}}},
      {"later wins when applied, both kept", "A=1\nA=2\n", {{"A", "1"}, {"A", "2"}}},
      {"unterminated quote runs to the end", "A=\"open\nB=1\n", {{"A", "open\nB=1\n"}}},
      {"a comment ends at its line, backslash or not", "# note \\\nA=1\n", {{"A", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const EnvFile f = ParseEnvFile(c.text);
    EXPECT_EQ(f.vars, c.vars);
    EXPECT_THAT(f.warnings, IsEmpty());
  }
}

TEST(CheckEnvFile, LinesWithoutAssignmentAreIgnoredByNumber) {
  const EnvFile f = ParseEnvFile(
      "# header\n"
      "A='multi\n"
      "line'\n"
      "no equals sign here\n"
      "B=1\n"
      "9LIVES=x\n"
      "C-D=y\n"
      "TAIL");
  EXPECT_EQ(f.vars, (Vars{{"A", "multi\nline"}, {"B", "1"}}));
  EXPECT_THAT(f.warnings,
              ElementsAre("line 4: no \"=\", line ignored", "line 6: not a variable name, line ignored",
                          "line 7: not a variable name, line ignored", "line 8: no \"=\", line ignored"));
}

TEST(CheckEnvFile, ReadingNamesThePath) {
  testing_support::TempDir dir;
  platform::Result<EnvFile> missing = ReadEnvFile(dir.Join("absent.env"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "open " + dir.Join("absent.env") + ": No such file or directory");
  std::ofstream(dir.Join("ok.env")) << "A=1\n";
  platform::Result<EnvFile> ok = ReadEnvFile(dir.Join("ok.env"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->vars, (Vars{{"A", "1"}}));
}

TEST(CheckEnvFile, TheUnitsStateDirectoryUnlessTheFileSetsOne) {
  struct Case {
    std::string path;
    Vars vars;
    Vars want;
  };
  const Case cases[] = {
      {"/etc/notifications/front-door.env",
       {{"A", "1"}},
       {{"A", "1"}, {"OSTRA_PLUGIN_STATE_DIR", "/var/lib/notifications/front-door"}}},
      {"back-yard.env", {}, {{"OSTRA_PLUGIN_STATE_DIR", "/var/lib/notifications/back-yard"}}},
      {"/etc/notifications/front-door.env",
       {{"OSTRA_PLUGIN_STATE_DIR", "/srv/x"}},
       {{"OSTRA_PLUGIN_STATE_DIR", "/srv/x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EnvFile f;
    f.vars = c.vars;
    AddUnitDefaults(f, c.path);
    EXPECT_EQ(f.vars, c.want);
  }
}

// The whole environment of the test program, put back as it was when it goes.
class SavedEnvironment {
 public:
  SavedEnvironment() {
    for (char** e = environ; *e != nullptr; ++e) saved_.emplace_back(*e);
  }
  ~SavedEnvironment() {
    ::clearenv();
    for (const std::string& entry : saved_) {
      const size_t eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  std::vector<std::string> saved_;
};

TEST(CheckEnvFile, ReplacesTheEnvironmentKeepingOnlyPathZoneHomeAndProxies) {
  SavedEnvironment saved;
  testing_support::ScopedEnv leak("CAMERA_ID", "from-the-shell");
  testing_support::ScopedEnv proxy("https_proxy", "http://127.0.0.1:9");
  testing_support::ScopedEnv zone("TZ", "UTC");
  EnvFile f;
  f.vars = {{"PROVIDER", "ntfy"}, {"TZ", "Europe/Berlin"}, {"PROVIDER", "webhook"}};
  ReplaceEnvironment(f);
  EXPECT_EQ(std::getenv("CAMERA_ID"), nullptr);
  EXPECT_STREQ(std::getenv("PROVIDER"), "webhook");
  EXPECT_STREQ(std::getenv("https_proxy"), "http://127.0.0.1:9");
  EXPECT_STREQ(std::getenv("TZ"), "Europe/Berlin");  // the file's own value wins
  for (const char* kept : {"PATH", "TZ", "HOME", "http_proxy", "https_proxy", "no_proxy", "HTTP_PROXY",
                           "HTTPS_PROXY", "NO_PROXY"}) {
    EXPECT_TRUE(KeptFromProcess(kept)) << kept;
  }
  EXPECT_FALSE(KeptFromProcess("SSL_CERT_FILE"));
}

}  // namespace
}  // namespace check

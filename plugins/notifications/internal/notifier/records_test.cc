// The notifier's records: the one-line text, the webhook body and cursor file in their exact
// JSON forms, and which stored cursors are taken back at start-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "notifier/notifier.h"
#include "testing/temp_dir.h"

namespace notifier {
namespace {

using ::testing::StartsWith;

TEST(MessageText, NamesCameraLabelAndRoundedPercentage) {
  struct Case {
    std::string name, id, label;
    double confidence;
    std::string want;
  };
  const Case cases[] = {
      {"Front door", "cam-1", "person", 0.875, "OSTRA: Front door detected person (88%)"},
      {"Front door", "cam-1", "person", 0.125, "OSTRA: Front door detected person (12%)"},
      {"Front door", "cam-1", "person", 0.845, "OSTRA: Front door detected person (84%)"},  // exactly 84.5
      {"Front door", "cam-1", "person", 0.555,
       "OSTRA: Front door detected person (56%)"},  // a bit above 55.5
      {"Front door", "cam-1", "person", 0.9, "OSTRA: Front door detected person (90%)"},
      {"Front door", "cam-1", "person", 1, "OSTRA: Front door detected person (100%)"},
      {"Front door", "cam-1", "person", 0, "OSTRA: Front door detected person (0%)"},
      {"Front door", "cam-1", "person", 1.5, "OSTRA: Front door detected person (150%)"},
      {"Front door", "cam-1", "person", -0.25, "OSTRA: Front door detected person (-25%)"},
      {"  Porch \t", "cam-1", "car", 0.5, "OSTRA: Porch detected car (50%)"},
      {" \u3000 ", " cam-1 ", "car", 0.5, "OSTRA:  cam-1  detected car (50%)"},  // id as held
      {"", "cam-1", "", 0.5, "OSTRA: cam-1 detected  (50%)"},
      {"Porch", "cam-1", " car ", 0.5, "OSTRA: Porch detected  car  (50%)"},
  };
  for (const Case& c : cases) {
    Message m;
    m.CameraID = c.id;
    m.CameraName = c.name;
    m.Detection.Label = c.label;
    m.Detection.Confidence = c.confidence;
    EXPECT_EQ(m.Text(), c.want) << c.confidence;
  }
}

TEST(MessageJSON, WritesEveryKeyInOrderWithHTMLEscapes) {
  Message m{
      "cam:notification:d1", std::string(kPluginID), "cam", "", {"d1", 1700000000123, "a<b>&c", 0.875, ""}};
  auto text = platform::json::Marshal(m);
  ASSERT_TRUE(text.ok()) << text.error().text();
  EXPECT_EQ(
      *text,
      R"({"delivery_id":"cam:notification:d1","plugin_id":"com.quilvane.notifications","camera_id":"cam",)"
      R"("camera_name":"","detection":{"id":"d1","time_ms":1700000000123,"label":"a\u003cb\u003e\u0026c",)"
      R"("confidence":0.875,"source":""}})");
}

TEST(CursorJSON, LeavesOutEmptyAfterIDAndSource) {
  auto fresh = platform::json::Marshal(NewCursor(" cam-1 ", "", -5));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","mode":"ingest"},)"
                    R"("from_ms":-5})");

  Cursor moved = NewCursor("cam-1", " front ", 0);
  moved.FromMS = 1700000000000;
  moved.AfterID = "d<7>";
  auto text = platform::json::Marshal(moved);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","source":"front",)"
                   R"("mode":"ingest"},"from_ms":1700000000000,"after_id":"d\u003c7\u003e"})");
}

TEST(CursorFile, SavedAtomicallyAndLoadedBack) {
  testing_support::TempDir dir;
  const std::string path = dir.Join("state/cursor.json");
  Cursor c = NewCursor("cam-1", "front", 10);
  c.FromMS = 1700000000000;
  c.AfterID = "d9";
  ASSERT_TRUE(SaveCursor(path, c).ok());
  EXPECT_EQ(testing_support::ReadFile(path),
            R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","source":"front",)"
            R"("mode":"ingest"},"from_ms":1700000000000,"after_id":"d9"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto loaded = LoadCursor(path, "cam-1", "front", 5);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(*loaded, c);
}

TEST(CursorFile, LoadTakesOnlyAPositionOfThisFeed) {
  const Cursor fresh = NewCursor("cam-1", "front", 42);
  Cursor stored = fresh;
  stored.FromMS = 99999999999999;  // far in the future: used as stored
  stored.AfterID = "d7";
  Cursor noTime = fresh;
  noTime.FromMS = 0;
  noTime.AfterID = "x";
  const std::string binding =
      R"({"version":1,"resource":"detections","camera_id":"cam-1","source":"front","mode":"ingest"})";

  struct Case {
    std::string name;
    std::optional<std::string> file;  // absent: no file at all
    Cursor want;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, fresh},
      {"stored", R"({"binding":)" + binding + R"(,"from_ms":99999999999999,"after_id":"d7"})" + "\n", stored},
      {"keys in any order and case",
       R"({"AFTER_ID":"d7","From_MS":99999999999999,"extra":[1],"Binding":)" + binding + "}", stored},
      {"other camera",
       R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-2","source":"front","mode":"ingest"},"from_ms":7})",
       fresh},
      {"other source",
       R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","mode":"ingest"},"from_ms":7})",
       fresh},
      {"version 0",
       R"({"binding":{"version":0,"resource":"detections","camera_id":"cam-1","source":"front","mode":"ingest"},"from_ms":7})",
       fresh},
      {"no binding", R"({"from_ms":7,"after_id":"d7"})", fresh},
      {"null", "null\n", fresh},
      {"empty object", "{}", fresh},
      {"matching binding without time", R"({"binding":)" + binding + R"(,"after_id":"x"})", noTime},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const std::string path = dir.Join("cursor.json");
    if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
    auto got = LoadCursor(path, " cam-1 ", "front ", 42);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CursorFile, LoadFailsOnAFileItCannotUse) {
  struct Case {
    std::string file;
    std::string prefix;
  };
  const Case cases[] = {
      {"", "decode cursor: "},
      {"{\"from_ms\":", "decode cursor: "},
      {R"({"binding":{"version":1,"resource":"detections","camera_id":"cam-1","mode":"ingest"},"from_ms":"7"})",
       "decode cursor: "},
      {"{} {}", "decode cursor: "},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    const std::string path = dir.Join("cursor.json");
    std::ofstream(path, std::ios::binary) << c.file;
    auto got = LoadCursor(path, "cam-1", "", 42);
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_THAT(got.error().text(), StartsWith(c.prefix)) << c.file;
  }

  testing_support::TempDir dir;  // a directory where the file should be
  auto got = LoadCursor(dir.path(), "cam-1", "", 42);
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().text(), StartsWith("read cursor: "));
}

TEST(CursorFile, SaveReportsTheStateFileError) {
  testing_support::TempDir dir;
  auto err = SaveCursor(dir.path(), NewCursor("cam-1", "", 1));  // the target is a directory
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().text(), StartsWith("replace cursor: "));
}

}  // namespace
}  // namespace notifier

// The tag and age_detect tasks through the dispatcher against an in-process fake sidecar: what is
// sent, what is stored, and the exact texts of every outcome.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "services/tagging/auto_tag_task.h"
#include "services/tagging/tagging_fixture.h"
#include "support/fake_http_server.h"

namespace tessara::services {
namespace {

namespace fs = std::filesystem;
using core::Json;
using tessara::testing::FakeHttpServer;
using tessara::testing::FakeRequest;
using tessara::testing::FakeResponse;

// Runs whole tag and age_detect tasks and checks the request sent, the error returned, the rows
// stored and the lines logged. A table gives the fake server's answer and the expected outcome for
// each case, and one loop sets up a fresh library, server and payload for it. Two further tests
// cover what the table cannot: a server that is gone, and the choice among several file rows of
// one image. The two tasks differ in how they fail: a tag task reports an unreachable or refusing
// add-on as its error, while an age task logs it and ends without one.
struct TaskCase {
  const char* name;
  const char* type;          // "tag" or "age_detect"
  const char* file;          // the image's file name in the watched folder
  int status;                // the fake's answer
  std::string body;
  std::string error;         // the task's error text; "" for success
  // For messages that end in the JSON parser's own words, which the table does not spell out.
  bool error_is_prefix;
  std::string stored;        // tag: links_of; age: "faces|min|max|ages|data"
  std::string log;           // a line that must be logged ("" for none)
  bool sends = true;         // whether the fake is asked
  const char* addon = "Running";
  Json payload_extra = Json::object();  // age_detect: members merged over the default payload
};

// Joins the five age columns with bars and shows NULL as "null", so an untouched row differs from
// a stored empty text. An answer with num_faces 2.0, min_age -3, max_age 1e3 and detected_ages 7
// reads 0|-3|null| and then an empty text: values that are not integers or strings are not
// converted, but the last column still keeps the whole answer.
std::string age_row(testing::TaggingFixture& f, std::int64_t dir, std::int64_t image) {
  auto c = f.dir_conn(dir);
  auto st = c->prepare(
      "SELECT num_faces, min_detected_age, max_detected_age, detected_ages, age_detection_data FROM images WHERE id = ?1");
  st.bind(1, image);
  // The step's result is not looked at, so the image row must exist before this is called.
  st.step();
  auto opt = [&](int i) {
    auto v = st.get<std::optional<std::int64_t>>(i);
    return v ? std::to_string(*v) : std::string("null");
  };
  auto text = [&](int i) { return st.get<std::optional<std::string>>(i).value_or("null"); };
  return opt(0) + "|" + opt(1) + "|" + opt(2) + "|" + text(3) + "|" + text(4);
}

// Well above the limit of 2,048, and all single-byte letters, so the cut at 2,048 characters is
// the same as one at 2,048 bytes.
const std::string kLong5000(5000, 'e');

// The messages name directory 1 and image 1 literally, which holds because each case starts with
// an empty library. Cases that must not reach the server set sends to false, so a request made by
// mistake fails them even when the stored values look right.
std::vector<TaskCase> task_cases() {
  // The number after this text counts the entries of the answer and not the links stored: "hat"
  // and "HAT" give one link but are logged as 2.
  const std::string tagged = "[TaskQueue] Tagged directory #1 image #1 with ";
  // Names are trimmed, lower-cased and joined with underscores, so " Long Hair " is stored as
  // long_hair, and U+0130 becomes an i followed by U+0307. Of two entries with the same resulting
  // name the higher confidence wins with its own category, and on a tie the first stays. One bad
  // entry refuses the whole answer: in the case with "ok" at 0.3 and "X" at 1.5 nothing is stored,
  // and the message gives the normalised name x.
  return {
      // tag: the answer's names, confidences and categories.
      {"normalised name", "tag", "a.png", 200, R"({"tags":[{"name":" Long Hair ","confidence":0.9}],"rating":"x"})",
       "", false, "long_hair:general:0.9:0", tagged + "1 automatic tags"},
      {"unicode name", "tag", "a.png", 200, "{\"tags\":[{\"name\":\"\\u3000\\u0130STANBUL Night\",\"confidence\":1}]}",
       "", false, "i\u0307stanbul_night:general:1:0", tagged + "1 automatic tags"},
      {"higher duplicate wins", "tag", "a.png", 200,
       R"({"tags":[{"name":"hat","confidence":0.5,"category":"character"},{"name":"HAT","confidence":0.8}]})", "",
       false, "hat:general:0.8:0", tagged + "2 automatic tags"},
      {"equal duplicate keeps the first", "tag", "a.png", 200,
       R"({"tags":[{"name":"hat","confidence":0.5,"category":"artist"},{"name":"Hat","confidence":0.5},{"name":"b","confidence":0}]})",
       "", false, "b:general:0:0 hat:artist:0.5:0", tagged + "3 automatic tags"},
      {"null category is general", "tag", "a.png", 200, R"({"tags":[{"name":"x","confidence":0.25,"category":null}]})",
       "", false, "x:general:0.25:0", ""},
      {"empty list", "tag", "a.png", 200, R"({"tags":[]})", "", false, "", tagged + "0 automatic tags"},
      {"confidence above 1", "tag", "a.png", 200, R"({"tags":[{"name":"ok","confidence":0.3},{"name":"X","confidence":1.5}]})",
       "Internal error: Auto Tagger returned invalid confidence for tag 'x'", false, "", ""},
      {"negative confidence", "tag", "a.png", 200, R"({"tags":[{"name":"x","confidence":-0.1}]})",
       "Internal error: Auto Tagger returned invalid confidence for tag 'x'", false, "", ""},
      {"confidence as text", "tag", "a.png", 200, R"({"tags":[{"name":"x","confidence":"0.5"}]})",
       "Internal error: Auto Tagger returned invalid confidence for tag 'x'", false, "", ""},
      {"capital category", "tag", "a.png", 200, R"({"tags":[{"name":"x","confidence":0.5,"category":"Character"}]})",
       "Internal error: Auto Tagger returned invalid category 'Character' for tag 'x'", false, "", ""},
      {"blank name", "tag", "a.png", 200, R"({"tags":[{"name":"  ","confidence":0.5}]})",
       "Internal error: Auto Tagger returned a tag without a name", false, "", ""},
      {"entry not an object", "tag", "a.png", 200, R"({"tags":["x"]})",
       "Internal error: Auto Tagger returned a tag without a name", false, "", ""},
      {"tags missing", "tag", "a.png", 200, R"({"rating":"general"})",
       "Internal error: Auto Tagger response omitted tags for directory 1, image 1", false, "", ""},
      {"tags not an array", "tag", "a.png", 200, R"({"tags":{}})",
       "Internal error: Auto Tagger response omitted tags for directory 1, image 1", false, "", ""},
      {"body not JSON", "tag", "a.png", 200, "<html>",
       "Internal error: Failed to parse Auto Tagger response for directory 1, image 1: ", true, "", ""},
      {"error status cut to 2048 characters", "tag", "a.png", 503, kLong5000,
       "Internal error: Auto Tagger returned 503 Service Unavailable for directory 1, image 1: " + kLong5000.substr(0, 2048),
       false, "", ""},
      {"status without a phrase", "tag", "a.png", 599, "down",
       "Internal error: Auto Tagger returned 599 <unknown status code> for directory 1, image 1: down", false, "", ""},
      {"video is left alone", "tag", "clip.MP4", 200, R"({"tags":[]})", "", false, "", "", false},
      {"stopped add-on", "tag", "a.png", 200, "", "Internal error: Auto Tagger is not running for directory 1, image 1 (status: Stopped)",
       false, "", "", false, "Stopped"},
      {"failed add-on", "tag", "a.png", 200, "",
       "Internal error: Auto Tagger is not running for directory 1, image 1 (status: Error(\"exited \\\"1\\\"\"))", false, "",
       "", false, "Error(\"exited \\\"1\\\"\")"},

      // age_detect: the values taken from the answer and the logged successes.
      {"two faces", "age_detect", "a.png", 200,
       R"({"num_faces":2,"faces":[{"age":34},{"age":12}],"min_age":12,"max_age":34,"detected_ages":"34,12"})", "", false,
       R"(2|12|34|34,12|{"detected_ages":"34,12","faces":[{"age":34},{"age":12}],"max_age":34,"min_age":12,"num_faces":2})",
       "[TaskQueue] Age detection for image #1: 2 faces, ages 34,12"},
      {"no faces", "age_detect", "a.png", 200, R"({"num_faces":0,"faces":[],"min_age":null,"max_age":null,"detected_ages":""})",
       "", false, R"(0|null|null||{"detected_ages":"","faces":[],"max_age":null,"min_age":null,"num_faces":0})",
       "[TaskQueue] Age detection for image #1: 0 faces, ages "},
      {"fractional count, negative age", "age_detect", "a.png", 200, R"({"num_faces":2.0,"min_age":-3,"max_age":1e3,"detected_ages":7})",
       "", false, R"(0|-3|null||{"detected_ages":7,"max_age":1000.0,"min_age":-3,"num_faces":2.0})", ""},
      {"error status", "age_detect", "a.png", 404, "Image file not found", "", false, "null|null|null|null|null",
       "[TaskQueue] age-detector returned 404 Not Found for image #1: Image file not found"},
      {"503 is logged and not retried", "age_detect", "a.png", 503, R"({"detail":"MiVOLO required"})", "", false,
       "null|null|null|null|null",
       R"([TaskQueue] age-detector returned 503 Service Unavailable for image #1: {"detail":"MiVOLO required"})"},
      {"answer not JSON", "age_detect", "a.png", 200, "nope",
       "Internal error: Failed to parse age-detector response for image #1: ", true, "null|null|null|null|null", ""},
      {"capital MOV is a video", "age_detect", "clip.MOV", 200, "{}", "", false, "null|null|null|null|null", "", false},
      {"stopped add-on", "age_detect", "a.png", 200, "{}", "", false, "null|null|null|null|null",
       "[TaskQueue] Skipping age detect for image #1 (age-detector not running)", false, "Stopped"},
      {"no directory_id", "age_detect", "a.png", 200, R"({"num_faces":1,"detected_ages":"30"})", "", false,
       "null|null|null|null|null", "", true, "Running", Json{{"directory_id", nullptr}}},
      {"no path at all", "age_detect", "a.png", 200, "{}", "", false, "null|null|null|null|null",
       "[TaskQueue] Age detect task for image #1: file not found at ''", false, "Running",
       Json{{"directory_id", nullptr}, {"image_path", nullptr}}},
      {"no image_id", "age_detect", "a.png", 200, "{}", "Internal error: Missing image_id in age_detect task", false,
       "null|null|null|null|null", "", false, "Running", Json{{"image_id", nullptr}}},
  };
}

TEST(SidecarTasks, EachAnswerGivesItsOutcome) {
  for (const TaskCase& c : task_cases()) {
    SCOPED_TRACE(std::string(c.type) + ": " + c.name);
    // A new fixture for each case makes the ids start at 1 again and keeps rows and add-on states
    // from leaking into the next case.
    testing::TaggingFixture f;
    core::log::Capture logs;
    // The handler refers to the current case, which is fine as the server ends with this round of
    // the loop.
    FakeHttpServer server([&](const FakeRequest&) {
      FakeResponse r;
      r.status = c.status;
      r.reason = "";  // the phrase comes from our own table, not from the wire
      r.body = c.body;
      return r;
    });
    const bool tag = std::string(c.type) == "tag";
    const std::string_view addon = tag ? kAutoTaggerAddonId : kAgeDetectorAddonId;
    f.addon_states[std::string(addon)] = c.addon;
    // The address is set even for an add-on that is not running. If no request arrives, it is the
    // state that stopped the task and not a missing address.
    f.addon_urls[std::string(addon)] = server.base_url() + "//";  // trailing slashes are dropped
    const std::int64_t dir = f.add_directory(f.folder());
    const fs::path file = f.folder() / c.file;
    const std::int64_t image = f.add_image(dir, file);
    // The expected texts contain these ids, so going on with others would only produce misleading
    // failures.
    ASSERT_EQ(dir, 1);
    ASSERT_EQ(image, 1);

    Json payload = {{"directory_id", dir}, {"image_id", image}};
    // The tag task gets no path and has to find the file through the catalogue. The age task can
    // take it from the payload, which is why it still sends a request in the case without a
    // directory_id, though it then stores nothing.
    if (!tag) payload["image_path"] = file.string();
    for (auto& [k, v] : c.payload_extra.items()) {
      // A null in the table means that the member is absent, not that null is sent: {"image_id":
      // null} takes image_id out of the default payload.
      if (v.is_null()) {
        payload.erase(k);
      } else {
        payload[k] = v;
      }
    }
    const std::string error = f.run(c.type, payload);
    if (c.error_is_prefix) {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }

    const auto requests = server.requests();
    // Stops the test on a wrong count, because the checks below read the first request.
    ASSERT_EQ(requests.size(), c.sends ? 1u : 0u);
    if (c.sends) {
      EXPECT_EQ(requests[0].method, "POST");
      // The target is exact, so the two slashes added to the address must be gone and not turn up
      // as "///predict".
      EXPECT_EQ(requests[0].target, tag ? "/predict" : "/detect");
      const std::string path_json = Json(file.string()).dump();
      // Compared as text, which fixes the order of the members and the lack of blanks. Only the
      // tag request carries the image id.
      EXPECT_EQ(requests[0].body, tag ? "{\"file_path\":" + path_json + ",\"image_id\":1}" : "{\"file_path\":" + path_json + "}");
      EXPECT_NE(requests[0].headers.find("Content-Type: application/json"), std::string::npos);
    }
    // Checked after failures too, where nothing may have been stored.
    EXPECT_EQ(tag ? f.links_of(dir, image) : age_row(f, dir, image), c.stored);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << c.log;
    }
  }
}

TEST(SidecarTasks, UnreachableSidecarFailsTagAndIsLoggedForAge) {
  testing::TaggingFixture f;
  core::log::Capture logs;
  std::string closed;
  {
    // The server lives only inside this block. Its address is kept, and once it is gone nothing
    // listens there, so the connection fails.
    FakeHttpServer gone([](const FakeRequest&) { return FakeResponse{}; });
    closed = gone.base_url();
  }
  f.run_addon(kAutoTaggerAddonId, closed);
  f.run_addon(kAgeDetectorAddonId, closed);
  const std::int64_t dir = f.add_directory(f.folder());
  const std::int64_t image = f.add_image(dir, f.folder() / "a.png");
  const std::string error = f.run("tag", {{"directory_id", dir}, {"image_id", image}});
  // Finding the text at position 0 means that the error starts with it; the rest is the
  // connection's own message and is left open.
  EXPECT_EQ(error.rfind("Internal error: Failed to reach Auto Tagger for directory 1, image 1: ", 0), 0u) << error;
  // The payload has no image_path here, so the age task looks the file up by directory and image
  // before it tries to connect.
  EXPECT_EQ(f.run("age_detect", {{"directory_id", dir}, {"image_id", image}}), "");
  EXPECT_TRUE(logs.contains("[TaskQueue] Failed to reach age-detector for image #1: ")) << "age line";
}

TEST(SidecarTasks, TagNeedsAnAvailableFileAndARunningAddonWithAnAddress) {
  testing::TaggingFixture f;
  const std::int64_t dir = f.add_directory(f.folder());
  // Rows in file-row order: gone from disk, offline, discarded, a folder; none qualifies.
  const std::int64_t image = f.add_image(dir, f.folder() / "gone.png", false);
  auto c = f.dir_conn(dir);
  // The folder carries a picture's name and its row says available, so only a check for a regular
  // file can rule it out.
  fs::create_directories(f.folder() / "dir.png");
  for (auto [path, status] : {std::pair{"off.png", "drive_offline"}, {"dir.png", "available"}})
    c->execute("INSERT INTO image_files (image_id, original_path, file_status) VALUES (?1, ?2, ?3)", image,
               (f.folder() / path).string(), status);
  // This file exists and its status is left at the default, which leaves the discard date as the
  // one reason to refuse it.
  tessara::testing::write_file(f.folder() / "discarded.png", "x");
  c->execute("INSERT INTO image_files (image_id, original_path, curation_discarded_at) VALUES (?1, ?2, '2024-01-01')",
             image, (f.folder() / "discarded.png").string());
  // The lookup of the file comes before the questions about the add-on: no state has been set for
  // it yet, and the error is still about the file.
  EXPECT_EQ(f.run("tag", {{"directory_id", dir}, {"image_id", image}}),
            "Not found: No available file for image 1 in directory 1");
  // Until now the offline row had no file either. With the file in place, the status alone must
  // keep it out.
  tessara::testing::write_file(f.folder() / "off.png", "x");
  EXPECT_THROW(find_available_file_path(f.library(), dir, image), core::AppError) << "offline rows never qualify";
  const fs::path good = f.folder() / "good.png";
  tessara::testing::write_file(good, "x");
  // Added after the rows that do not qualify, so the lookup has to go on past them and not give up
  // at the first.
  c->execute("INSERT INTO image_files (image_id, original_path) VALUES (?1, ?2)", image, good.string());
  EXPECT_EQ(find_available_file_path(f.library(), dir, image), good.string());

  f.addon_states[std::string(kAutoTaggerAddonId)] = "Running";  // but no address
  // The image has a usable file by now, so the task gets past the lookup and the state and fails
  // only at the missing address.
  EXPECT_EQ(f.run("tag", {{"directory_id", dir}, {"image_id", image}}),
            "Internal error: Auto Tagger URL is unavailable for directory 1, image 1");
}

}  // namespace
}  // namespace tessara::services

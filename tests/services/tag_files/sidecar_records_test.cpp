// The run records: the report's exact JSON, the counting table, and the order of results.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "services/tag_files/sidecar_records.h"

namespace tessara::services::tag_files {
namespace {

// Checks how the outcomes for single tag files become a run report. The helpers build one-target
// groups, make_sidecar_result turns a group and a status into a result, count_result adds that
// result to a summary, and sort_sidecar_results and report_json produce the order and text that
// are compared with hand-written values. A result has to be counted before it is moved into the
// report, and the report is sorted before it is printed. The tests share no state, so each can
// change its own inputs freely.
StemGroup group(const std::string& path, std::int64_t image_id = 1) {
  StemGroup g;
  g.sidecar_path = path;
  // The target's picture is named after the image id and not after the tag file, so
  // group("/m/03.txt", 3) points at /m/3.png.
  g.targets.push_back(MediaTarget{"primary", "/m/" + std::to_string(image_id) + ".png", 7, image_id, "/m"});
  return g;
}

// Two digits, so that path order is number order.
std::string padded(std::int64_t id) {
  std::string digits = std::to_string(id);
  // One zero is added at most, which is enough up to 99. With three digits the order would break
  // again: "100" sorts before "11".
  if (digits.size() < 2) digits.insert(digits.begin(), '0');
  return digits;
}

SidecarResult result(const std::string& path, SidecarStatus status, std::optional<std::string> error = std::nullopt) {
  return make_sidecar_result(group(path), status, 0, 0, std::move(error));
}

TEST(SidecarRecords, ReportWithEveryStatusIsExactJson) {
  std::vector<SidecarResult> results;
  // The array size is tied to the status count. If the count grows, this still compiles, but the
  // unfilled places take the enumerator of value 0 and the result no longer matches; if it
  // shrinks, the initialiser does not compile.
  const std::array<SidecarStatus, kSidecarStatusCount> statuses = {
      SidecarStatus::ConflictingMediaStem, SidecarStatus::FailedWrite,   SidecarStatus::FailedDatabase,
      SidecarStatus::FailedRead,           SidecarStatus::FailedValidation, SidecarStatus::ImportedNotRemoved,
      SidecarStatus::SkippedExists,        SidecarStatus::SkippedMissing, SidecarStatus::Exported,
      SidecarStatus::Absorbed,             SidecarStatus::Imported};
  SidecarReport report;
  report.operation = SidecarOperation::Absorb;
  report.summary.directories = 2;
  report.summary.media_candidates = 12;
  std::int64_t id = 0;
  for (SidecarStatus s : statuses) {
    ++id;
    // The first six statuses have rank 0, the failures. They get an error and no added tags, the
    // other five get two added tags and a null error.
    const bool failed = status_rank(s) == 0;
    // The error text holds quotation marks so that the report has to escape them: bad "1" must
    // come out as "bad \"1\"".
    SidecarResult r = make_sidecar_result(group("/m/" + padded(id) + ".txt", id), s, 3, failed ? 0 : 2,
                                          failed ? std::optional<std::string>("bad \"" + std::to_string(id) + "\"")
                                                 : std::nullopt);
    // Counting reads the result, so it has to happen before the move below.
    count_result(report.summary, r);
    results.push_back(std::move(r));
  }
  // The statuses were listed by rising rank and the paths rise with the id, so sorting must leave
  // this list as it is. Ids 1 to 11 therefore appear in that order in the expected text.
  sort_sidecar_results(results);
  report.results = std::move(results);
  // The error argument is pasted in as raw JSON, so callers pass either null or a string with its
  // own quotes. The tag file has the padded id and the picture the plain one: /m/03.txt beside
  // /m/3.png.
  auto entry = [](int id, const char* status, int added, const char* error) {
    return std::string(R"({"sidecar_path":"/m/)") + padded(id) + R"(.txt","targets":[{"library_id":"primary","directory_id":7,"image_id":)" +
           std::to_string(id) + R"(,"media_path":"/m/)" + std::to_string(id) + R"(.png"}],"status":")" + status +
           R"(","tags_parsed":3,"tags_added":)" + std::to_string(added) + R"(,"error":)" + error + "}";
  };
  // The totals follow from the loop: 11 results with 3 parsed tags give 33, and 5 results without
  // failure with 2 added tags give 10. Succeeded, skipped and failed are 3, 2 and 6, which add up
  // to 11.
  const std::string expected =
      std::string(R"({"operation":"absorb","summary":{"directories":2,"media_candidates":12,"sidecars_found":6,)"
                  R"("sidecars_succeeded":3,"sidecars_skipped":2,"sidecars_failed":6,"tags_parsed":33,"tags_added":10,)"
                  R"("sidecars_written":1,"sidecars_removed":1},"results":[)") +
      entry(1, "conflicting_media_stem", 0, R"("bad \"1\"")") + "," + entry(2, "failed_write", 0, R"("bad \"2\"")") + "," +
      entry(3, "failed_database", 0, R"("bad \"3\"")") + "," + entry(4, "failed_read", 0, R"("bad \"4\"")") + "," +
      entry(5, "failed_validation", 0, R"("bad \"5\"")") + "," + entry(6, "imported_not_removed", 0, R"("bad \"6\"")") +
      "," + entry(7, "skipped_exists", 2, "null") + "," + entry(8, "skipped_missing", 2, "null") + "," +
      entry(9, "exported", 2, "null") + "," + entry(10, "absorbed", 2, "null") + "," + entry(11, "imported", 2, "null") +
      "]}";
  EXPECT_EQ(report_json(report), expected);
}

TEST(SidecarRecords, CountingTableRowByRow) {
  struct Row {
    SidecarStatus status;
    std::array<std::uint64_t, 6> counts;  // found, succeeded, skipped, failed, written, removed
  };
  // Each status falls under exactly one of succeeded, skipped and failed. Found is separate: a
  // failed read counts as found, a failed write does not, and an export counts as written without
  // being found.
  const std::vector<Row> rows = {
      {SidecarStatus::Imported, {1, 1, 0, 0, 0, 0}},        {SidecarStatus::Absorbed, {1, 1, 0, 0, 0, 1}},
      {SidecarStatus::Exported, {0, 1, 0, 0, 1, 0}},        {SidecarStatus::SkippedMissing, {0, 0, 1, 0, 0, 0}},
      {SidecarStatus::SkippedExists, {1, 0, 1, 0, 0, 0}},   {SidecarStatus::ImportedNotRemoved, {1, 0, 0, 1, 0, 0}},
      {SidecarStatus::FailedValidation, {0, 0, 0, 1, 0, 0}}, {SidecarStatus::FailedRead, {1, 0, 0, 1, 0, 0}},
      {SidecarStatus::FailedDatabase, {1, 0, 0, 1, 0, 0}},  {SidecarStatus::FailedWrite, {0, 0, 0, 1, 0, 0}},
      {SidecarStatus::ConflictingMediaStem, {0, 0, 0, 1, 0, 0}},
  };
  for (const Row& row : rows) {
    // A new summary for each row keeps the counts of one status from hiding in those of another.
    SidecarSummary s;
    SidecarResult r = make_sidecar_result(group("/a.txt"), row.status, 5, 4, std::nullopt);
    count_result(s, r);
    const std::array<std::uint64_t, 6> got = {s.sidecars_found,  s.sidecars_succeeded, s.sidecars_skipped,
                                              s.sidecars_failed, s.sidecars_written,   s.sidecars_removed};
    EXPECT_EQ(got, row.counts) << status_text(row.status);
    // Tags are added up whatever the status is, so even the failure rows must show 5 and 4.
    EXPECT_EQ(s.tags_parsed, 5u);
    EXPECT_EQ(s.tags_added, 4u);
  }
}

// Takes the list by value, so sorting leaves the caller's list alone. The error is joined on so
// that two results with the same path can be told apart, as in "/m/a.txt|first".
std::vector<std::string> order_of(std::vector<SidecarResult> results) {
  sort_sidecar_results(results);
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.sidecar_path + (r.error ? "|" + *r.error : ""));
  return out;
}

// In the first list the rank order is the exact reverse of the path order, so sorting by path
// first would give a, b, c. The second mixes exported, imported and absorbed, which works only
// while they share one rank.
TEST(SidecarRecords, ResultsOrderByRankThenPathBytesKeepingTies) {
  // Rank decides before the path.
  EXPECT_EQ(order_of({result("/a.txt", SidecarStatus::Imported), result("/b.txt", SidecarStatus::SkippedMissing),
                      result("/c.txt", SidecarStatus::FailedRead)}),
            (std::vector<std::string>{"/c.txt", "/b.txt", "/a.txt"}));
  // Equal ranks: path bytes, a prefix first, '.' (0x2E) before '/' (0x2F), ASCII before UTF-8 lead
  // bytes, upper case before lower; equal paths keep their order.
  EXPECT_EQ(order_of({result("/m/\xC3\xA4.txt", SidecarStatus::Exported), result("/m/a/b.txt", SidecarStatus::Imported),
                      result("/m/a.txt", SidecarStatus::Absorbed, "first"), result("/m/a", SidecarStatus::Imported),
                      result("/m/B.txt", SidecarStatus::Imported), result("/m/a.txt", SidecarStatus::Imported, "second")}),
            (std::vector<std::string>{"/m/B.txt", "/m/a", "/m/a.txt|first", "/m/a.txt|second", "/m/a/b.txt",
                                      "/m/\xC3\xA4.txt"}));
}

TEST(SidecarRecords, ResultCopiesTheGroupWithReplacementCharacters) {
  StemGroup g = group("/m/bad\xFF.txt", 4);
  // The ids 9 and 5 differ from each other and from the first target, so swapped fields or a
  // target copied twice would show.
  g.targets.push_back(MediaTarget{"lib-2", "/n/x.png", 9, 5, "/n"});
  SidecarResult r = make_sidecar_result(g, SidecarStatus::FailedRead, 0, 0, "Sidecar is not valid UTF-8");
  // The single byte 0xFF becomes the three bytes of U+FFFD, which keeps the path valid UTF-8 for
  // the JSON report.
  EXPECT_EQ(r.sidecar_path, "/m/bad\xEF\xBF\xBD.txt");
  ASSERT_EQ(r.targets.size(), 2u);
  EXPECT_EQ(r.targets[1].library_id, "lib-2");
  EXPECT_EQ(r.targets[1].directory_id, 9);
  EXPECT_EQ(r.targets[1].image_id, 5);
  EXPECT_EQ(r.targets[1].media_path, "/n/x.png");
}

}  // namespace
}  // namespace tessara::services::tag_files

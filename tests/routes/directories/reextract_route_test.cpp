/*
 * Checks the POST that queues metadata extraction for a directory: the tasks it puts in the
 * library's task_queue, the counts in its reply, and what the workers then store in the
 * directory's images table. The first test needs the workers held back until start_workers, so
 * that tasks stay pending while they are counted and a repeated request can be seen to add
 * nothing. It sets the prompt nodes only after queuing, which shows that the configuration is read
 * when a task runs. The second test covers an empty directory, an unknown directory and an unknown
 * library.
 */
#include <gtest/gtest.h>

#include "db/directory_db.h"
#include "directory_server.h"
#include "services/metadata/png_fixture.h"

namespace tessara::routes::directories::testing {
namespace {

using core::Json;

// One queued extraction, with its payload parsed so that fields can be compared by key.
struct ExtractTask {
  std::int64_t priority;
  std::string status;
  Json payload;
};

// Ordering by id lists the tasks in the order they were queued; tasks of other types are left out.
std::vector<ExtractTask> extract_tasks(DirectoryServer& s) {
  auto conn = s.primary().pool.get();
  auto st = conn->prepare(
      "SELECT priority, status, payload FROM task_queue WHERE task_type = 'extract_metadata' ORDER BY id");
  std::vector<ExtractTask> out;
  while (st.step())
    out.push_back({st.get<std::int64_t>(0), st.get<std::string>(1), Json::parse(st.get<std::string>(2))});
  return out;
}

// Writes a PNG whose "prompt" text chunk holds a graph of two nodes, "6" and "7". Both have the
// same class_type, so nothing in the file marks one text as the positive prompt; the directory's
// configuration has to say so. The file has no pixel data, only what is needed to read metadata.
void write_generated_png(const fs::path& path, const std::string& positive, const std::string& other) {
  using namespace tessara::testing;
  Json graph = Json::object();
  graph["6"] = Json{{"class_type", "CLIPTextEncode"}, {"inputs", Json{{"text", positive}}}};
  graph["7"] = Json{{"class_type", "CLIPTextEncode"}, {"inputs", Json{{"text", other}}}};
  write_file(path, kPngSignature + ihdr_chunk() + text_chunk("prompt", graph.dump()) + iend_chunk());
}

TEST(ReextractRoute, QueuesOneTaskPerPresentFileOnceAndTheWorkersUseTheConfiguredNode) {
  DirectoryServer s;
  const fs::path folder = s.make_folder("gen");
  const std::int64_t id = s.add(folder);
  s.exec(s.primary(), "DELETE FROM task_queue");  // the first scan is not wanted here
  const std::string f = fs::canonical(folder).string();
  write_generated_png(folder / "a.png", "a red fox", "blurry");
  write_generated_png(folder / "copy-of-a.png", "a red fox", "blurry");
  write_generated_png(folder / "b.png", "a blue bird", "noise");
  {
    // Image 1 has two present files, image 2 has one, and image 3 has one marked as gone, which
    // was never written to disk.
    auto conn = db::directory_db_pool(s.primary().directory_dbs, id).get();
    conn->exec(
        "INSERT INTO images (id, filename, file_hash) VALUES (1, 'a.png', 'h1'), (2, 'b.png', 'h2'), (3, 'c.png', 'h3');"
        "INSERT INTO image_files (image_id, original_path, file_exists) VALUES "
        "(1, '" + f + "/a.png', 1), (1, '" + f + "/copy-of-a.png', 1), (2, '" + f + "/b.png', 1), "
        "(3, '" + f + "/c.png', 0);");
  }
  const std::string target = "/api/directories/" + std::to_string(id) + "/reextract-metadata";

  // Two present files of image 1: the second is a duplicate while the first task waits.
  Reply first = s.post(target, "", std::nullopt);
  ASSERT_EQ(first.status, 200u) << first.body;
  // Image 1 gives one task for its two files, image 2 gives one and image 3 none, so 2 are queued.
  // The total still counts all 3 images.
  EXPECT_EQ(first.body, Json({{"directory_id", id},
                              {"message", "Queued metadata extraction for 2 images"},
                              {"queued", 2},
                              {"total_images", 3}})
                            .dump());
  auto tasks = extract_tasks(s);
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t.priority, 1);
    EXPECT_EQ(t.status, "pending");
    EXPECT_EQ(t.payload["library_id"], s.primary_uuid());
    EXPECT_EQ(t.payload["directory_id"], id);
  }
  // Pins the number of payload fields, so that a field added or dropped is noticed.
  EXPECT_EQ(tasks[0].payload.size(), 4u);

  // The workers are held: every task still waits, so nothing more is queued.
  Reply second = s.post(target + "?library_id=primary", "", std::nullopt);
  ASSERT_EQ(second.status, 200u) << second.body;
  // Naming the library explicitly leads to the same queue as leaving it out, so the waiting tasks
  // are found and nothing is added.
  EXPECT_EQ(second.json()["queued"], 0);
  EXPECT_EQ(second.json()["total_images"], 3);
  EXPECT_EQ(second.json()["message"], "Queued metadata extraction for 0 images");
  EXPECT_EQ(extract_tasks(s).size(), 2u);

  // The configuration in force when a task runs decides which node is the prompt.
  ASSERT_EQ(s.patch("/api/directories/" + std::to_string(id) + "/comfyui-config",
                    R"({"metadata_format":"comfyui","comfyui_prompt_node_ids":"6","comfyui_negative_node_ids":"7"})")
                .status,
            200u);
  // Started only after the configuration is stored; a worker running earlier could extract without
  // knowing the nodes.
  s.start_workers();
  // The prompt is optional because the column stays NULL until a worker has filled it in.
  auto prompt_of = [&](std::int64_t image) {
    auto conn = db::directory_db_pool(s.primary().directory_dbs, id).get();
    return conn->query_one<std::optional<std::string>>("SELECT prompt FROM images WHERE id = ?1", image);
  };
  EXPECT_TRUE(eventually([&] { return prompt_of(1) == "a red fox" && prompt_of(2) == "a blue bird"; }))
      << prompt_of(1).value_or("<null>");
  auto conn = db::directory_db_pool(s.primary().directory_dbs, id).get();
  // Read once, without polling, so it relies on the negative prompt being stored no later than the
  // prompt awaited above. Node 7 of b.png holds "noise".
  EXPECT_EQ(conn->query_one<std::string>("SELECT negative_prompt FROM images WHERE id = 2"), "noise");
}

TEST(ReextractRoute, EmptyDirectoriesAndMisses) {
  DirectoryServer s;
  const std::int64_t id = s.add(s.make_folder("empty"));
  Reply empty = s.post("/api/directories/" + std::to_string(id) + "/reextract-metadata", "", std::nullopt);
  ASSERT_EQ(empty.status, 200u) << empty.body;
  // A directory without images is a success with zero counts, not an error.
  EXPECT_EQ(empty.body, Json({{"directory_id", id},
                              {"message", "Queued metadata extraction for 0 images"},
                              {"queued", 0},
                              {"total_images", 0}})
                            .dump());
  Reply missing = s.post("/api/directories/999/reextract-metadata", "", std::nullopt);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.detail(), "Directory not found");
  Reply library = s.post("/api/directories/1/reextract-metadata?library_id=nope", "", std::nullopt);
  EXPECT_EQ(library.status, 404u);
  // Both misses answer 404, so only the detail tells an unknown library from an unknown directory.
  EXPECT_EQ(library.detail(), "Library 'nope' not found or not mounted");
}

}  // namespace
}  // namespace tessara::routes::directories::testing

// Import checks and bulk loads of SST files made by the real builders, read
// back by key family.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/data_type/vertex.h"
#include "store/kv/utils/code_util.h"
#include "support/query_server/db_dump.h"
#include "support/query_server/import_check.h"
#include "support/query_server/stand_in_test_util.h"
#include "support/schema_builders.h"
#include "tools/zarn_direct_load/sst_builder/code_util.h"
#include "tools/zarn_direct_load/sst_builder/edge_csv.h"
#include "tools/zarn_direct_load/sst_builder/index_csv.h"
#include "tools/zarn_direct_load/sst_builder/sst_test_util.h"
#include "tools/zarn_direct_load/sst_builder/vertex_csv.h"

namespace velmora::testing {
namespace {

using ::testing::HasSubstr;
namespace zdl = zarn_direct_load;

// These ids reappear in the expected dump lines as type=1, type=3, index=2 and index=4.
constexpr uint32_t kPerson = 1;
constexpr uint32_t kKnows = 3;
constexpr uint16_t kPkIndex = 2;
constexpr uint16_t kNameIndex = 4;
// The import task id is also the folder name under leader/import that build_task fills and a
// successful load removes.
constexpr char kTask[] = "6f1c2a9e-0000-4000-8000-000000000001";

// Writes each byte as two uppercase hex digits, matching the value= and values= fields of the dump
// report; for example {0x0A, 0xFF} gives "0AFF".
std::string hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02X}", b);
  return out;
}

// Gives the vid that VertexKey derives for a person with this oid. It is used both in the name
// index keys and in the expected vertex line.
uint64_t vid(uint64_t oid) { return VertexKey(kPerson, oid).vid; }

common::VertexSchemaMsg person_schema() {
  common::VertexSchemaMsg schema =
      test_support::vertex_schema(kPerson, "person", {{"id", "int64"}, {"name", "string"}, {"_oid", "uint64"}});
  schema.set_data_version(1);
  schema.set_key_type("int64");
  return schema;
}

// The schema is rankable, so the edge CSVs carry a rank column and the dump's edge lines show
// rank=.
common::EdgeSchemaMsg knows_schema() {
  common::EdgeSchemaMsg schema =
      test_support::edge_schema(kKnows, "knows", {{kPerson, kPerson}}, {{"since", "int32", true}});
  schema.set_data_version(1);
  schema.set_rankable(true);
  return schema;
}

// The key text of a sorted index file: the bytes in decimal, joined by ",".
std::string key_text(const kv::Bytes& key) {
  std::string out;
  for (uint8_t b : key) out += (out.empty() ? "" : ",") + std::to_string(b);
  return out;
}

// If encoding fails, the test records the failure and gets empty bytes instead of aborting, so
// build_task still runs to its file count check.
kv::Bytes pk_key(int64_t id) {
  const Value value = Value::Int64(id);
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 7, kPkIndex, std::span(&value, 1));
  EXPECT_TRUE(key.ok());
  return key.ok() ? *key : kv::Bytes{};
}

// The key is the scan prefix for the name followed by the complemented vid. Entries with equal
// names therefore sort by descending vid.
kv::Bytes name_key(const std::string& name, uint64_t oid) {
  const Value value = Value::String(name);
  Result<kv::Bytes> key = kv::encode_unique_index_scan_prefix(kGraphId, 0, 5, kNameIndex, std::span(&value, 1));
  EXPECT_TRUE(key.ok());
  kv::Bytes out = key.ok() ? *key : kv::Bytes{};
  // Because ~vid is written big-endian, a larger vid yields a smaller suffix and sorts first.
  put_fixed64_be(out, ~vid(oid));
  return out;
}

class StandInLoadTest : public StandInTest {
 protected:
  std::filesystem::path tmp_dir() const { return dir_.path() / "tmp"; }
  // This is where the leader's import folder holds the task, as the later checks on
  // dir_/leader/import expect.
  std::filesystem::path task_dir() const { return dir_.path() / "leader" / "import" / kTask; }

  // Three people, who know each other in a ring (out and in files), their
  // primary-key index and an index on their names: 7 SST files, 3 entries
  // each, moved into the task folder. Returns their metas.
  std::vector<query::ImportFileMeta> build_task() {
    // The builders write their SST files under tmp_dir()/sst, which the loop at the end lists and
    // moves.
    const ConfigManager config = zdl::testing_util::sst_config(tmp_dir());
    const auto csv = [&](const std::string& name, const std::string& text) { return dir_.write(name, text); };
    EXPECT_TRUE(zdl::VertexCSV::build_sst(csv("person.csv", "id,name,_oid\n3,carol,3\n2,bob,2\n1,alice,1\n"),
                                          config, kGraphId, person_schema())
                    .ok());
    // 1 -> 2 (rank 5), 2 -> 3 (rank 0), 3 -> 1 (rank -2); out-edges by
    // source, in-edges by destination, both descending.
    EXPECT_TRUE(zdl::EdgeCSV::build_sst(csv("out.csv", "src,dst,since,rank\n3,1,2020,-2\n2,3,,0\n1,2,2019,5\n"),
                                        config, kGraphId, 0, knows_schema(), 0)
                    .ok());
    // These are the same three edges as out.csv, built with last argument 1 instead of 0. The rows
    // are ordered by destination, descending.
    EXPECT_TRUE(zdl::EdgeCSV::build_sst(csv("in.csv", "src,dst,since,rank\n2,3,,0\n1,2,2019,5\n3,1,2020,-2\n"),
                                        config, kGraphId, 0, knows_schema(), 1)
                    .ok());
    std::string pk = "key,_oid\n";
    // Each pk row is the quoted key text followed by the oid. For id 1 the row reads "<key
    // text>",1.
    for (int64_t id : {1, 2, 3}) pk += fmt::format("\"{}\",{}\n", key_text(pk_key(id)), id);
    EXPECT_TRUE(zdl::IndexCSV::build_sst_pkoid(csv("pk.csv", pk), config, person_schema(),
                                               test_support::index_schema("person_pk", kPkIndex, {"id"}, true))
                    .ok());
    std::string names = "key\n";
    for (const auto& [name, oid] : {std::pair{"alice", 1}, std::pair{"bob", 2}, std::pair{"carol", 3}}) {
      // Normal index rows carry only the key, since the vertex is already inside it as the
      // complemented vid.
      names += "\"" + key_text(name_key(name, oid)) + "\"\n";
    }
    EXPECT_TRUE(zdl::IndexCSV::build_sst_normal(csv("names.csv", names), config).ok());

    std::filesystem::create_directories(task_dir());
    std::vector<query::ImportFileMeta> metas;
    // Each file's meta (name, size, checksum) is read before the rename. A rename keeps the
    // content, so the metas still describe the files in the task folder.
    for (const auto& file : test_support::list_files(tmp_dir() / "sst")) {
      Result<query::ImportFileMeta> meta = zdl::CodeUtil::get_file_meta(file);
      EXPECT_TRUE(meta.ok());
      metas.push_back(*meta);
      std::filesystem::rename(file, task_dir() / file.filename());
    }
    // Five builds give seven files, matching the seven key families of three entries each that the
    // dump shows after a load.
    EXPECT_EQ(metas.size(), 7u);
    return metas;
  }

  static ImportFileList file_list(const std::vector<query::ImportFileMeta>& metas) {
    return ImportFileList(metas.begin(), metas.end());
  }

  // The graph defaults to kGraph, the one the leader serves. Any other name must be refused.
  static query::BulkloadRequest bulkload_request(const std::vector<query::ImportFileMeta>& metas,
                                                 std::string graph = kGraph) {
    query::BulkloadRequest request;
    request.set_task_id(kTask);
    request.set_graph_name(std::move(graph));
    *request.mutable_files() = file_list(metas);
    request.set_aux_value(0);
    return request;
  }
};

TEST_F(StandInLoadTest, ImportFilesAreCheckedByNameSizeAndChecksum) {
  StandInServer& server = start_leader();
  const std::vector<query::ImportFileMeta> metas = build_task();
  // Meta file names lack the .sst suffix that the files on disk have, so both the path and the
  // expected message add it.
  const std::string victim = metas[0].file_name() + ".sst";
  const std::filesystem::path victim_path = task_dir() / victim;
  std::string bytes = test_support::read_file(victim_path);

  const auto ask = [&](std::string_view task_id, const std::vector<query::ImportFileMeta>& files) {
    client_lib::ClientSession session = login_ok(server);
    query::CheckImportFilesRequest request;
    request.set_task_id(std::string(task_id));
    *request.mutable_files() = file_list(files);
    auto reply = session.client.check_import_files(request);
    EXPECT_TRUE(reply.ok());
    return reply.ok() ? reply.value() : query::CheckImportFilesResponse();
  };
  const auto write_victim = [&](const std::string& content) {
    std::ofstream(victim_path, std::ios::binary | std::ios::trunc) << content;
  };

  query::CheckImportFilesResponse reply = ask(kTask, metas);
  EXPECT_TRUE(reply.success()) << reply.msg();
  // An empty file list passes as long as the task folder exists; the "no-such-task" request at the
  // end fails even with no files.
  EXPECT_TRUE(ask(kTask, {}).success());

  std::string altered = bytes;
  // Flipping one bit keeps the size unchanged, so only the CRC-32 can catch this case.
  altered[altered.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::string content;  // the victim's bytes; empty: removed
    std::string says;
  };
  const Case cases[] = {
      {"missing", "", "is missing"},
      {"short", bytes.substr(0, bytes.size() - 1), fmt::format("has {} bytes, {} listed", bytes.size() - 1, bytes.size())},
      {"altered", altered, "has CRC-32"},
  };
  // Each case sets the victim's content from scratch, by removal or a full rewrite. One case's
  // damage therefore does not carry over to the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.content.empty()) {
      std::filesystem::remove(victim_path);
    } else {
      write_victim(c.content);
    }
    reply = ask(kTask, metas);
    EXPECT_FALSE(reply.success());
    EXPECT_THAT(reply.msg(), HasSubstr("\"" + victim + "\""));
    EXPECT_THAT(reply.msg(), HasSubstr(c.says));
  }
  // With the original bytes restored the task must pass again, so the check keeps no memory of
  // earlier failures.
  write_victim(bytes);
  EXPECT_TRUE(ask(kTask, metas).success());

  // Neither the task id nor a file name can reach outside the task folder.
  for (const char* bad : {"", ".", "..", "a/b", "../leader"}) {
    SCOPED_TRACE(bad);
    reply = ask(bad, metas);
    EXPECT_FALSE(reply.success());
    EXPECT_THAT(reply.msg(), HasSubstr("is not a plain folder name"));
  }
  // One request carries two faults: a name that reaches the same task folder through "..", which
  // is still refused, and metas[0] listed a second time. Both must appear in the one message, so
  // the check reports every fault and not only the first.
  std::vector<query::ImportFileMeta> escaping = metas;
  escaping[1].set_file_name("../" + std::string(kTask) + "/" + metas[1].file_name());
  escaping.push_back(metas[0]);
  reply = ask(kTask, escaping);
  EXPECT_FALSE(reply.success());
  EXPECT_THAT(reply.msg(), HasSubstr("is not a plain file name"));
  EXPECT_THAT(reply.msg(), HasSubstr("\"" + victim + "\" is listed twice"));
  EXPECT_FALSE(ask("no-such-task", {}).success());
}

TEST_F(StandInLoadTest, BulkloadIngestsEveryFamilyAndRemovesTheTask) {
  StandInServer& server = start_leader();
  const std::vector<query::ImportFileMeta> metas = build_task();
  client_lib::ClientSession session = login_ok(server);

  auto refused = session.client.bulkload(bulkload_request(metas, "other"));
  ASSERT_TRUE(refused.ok());
  // State 1 is the load-failed state. The refusal must leave the task in place, since the next
  // request loads the same files.
  EXPECT_EQ(refused->state(), 1);
  EXPECT_THAT(refused->msg(), HasSubstr("\"other\" is not served"));

  auto reply = session.client.bulkload(bulkload_request(metas));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->state(), 0) << reply->msg();
  // A successful load removes the task folder itself, leaving the import folder empty.
  EXPECT_FALSE(std::filesystem::exists(task_dir()));
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "leader" / "import"));

  // Seven groups of three entries make the total of 21. The groups print in the dump's own order,
  // not in build order.
  const std::string counts =
      "vertices graph=7 type=1 count=3\n"
      "out_edges graph=7 type=3 count=3\n"
      "in_edges graph=7 type=3 count=3\n"
      "out_edge_prefixes graph=7 type=3 count=3\n"
      "in_edge_prefixes graph=7 type=3 count=3\n"
      "normal_index graph=7 index=4 count=3\n"
      "pk_index graph=7 index=2 count=3\n"
      "total count=21\n";
  Result<std::string> dumped = server.dump(0);
  ASSERT_TRUE(dumped.ok());
  EXPECT_EQ(*dumped, counts);

  // The first entry of each group in key order: vertices by descending oid,
  // edges by their leading vertex descending, index entries by value.
  const std::vector<Value> carol = {Value::UInt64(vid(3)), Value::Int64(3), Value::String("carol")};
  // Encodes the expected vertex value from vid, id and name. It must match byte for byte what the
  // vertex builder wrote for carol.
  Result<kv::Bytes> carol_record = kv::encode_value(1, carol, kv::NullIndexMap());
  ASSERT_TRUE(carol_record.ok());
  const std::vector<Value> since_2020 = {Value::Int32(2020)};
  Result<kv::Bytes> since_record =
      kv::encode_value(1, since_2020, zdl::CodeUtil::generate_null_index_map(knows_schema().properties()));
  ASSERT_TRUE(since_record.ok());
  // The first out-edge is 3 -> 1 with rank -2, because out keys lead with the source and oids sort
  // descending.
  const std::string edge = "type=3 src_type=1 src_oid=3 dst_type=1 dst_oid=1 rank=-2 value=" + hex(*since_record);
  // The in-edge file leads with the destination: 2 -> 3 comes first.
  const std::string in_edge = "type=3 src_type=1 src_oid=2 dst_type=1 dst_oid=3 rank=0 value=";
  const std::string listed =
      counts + fmt::format("vertex graph=7 type=1 oid=3 vid={} value={}\n", vid(3), hex(*carol_record)) +
      "out_edge graph=7 " + edge + "\n" +
      "in_edge graph=7 " + in_edge + hex(*kv::encode_value(1, std::vector<Value>{Value::None()},
                                                          zdl::CodeUtil::generate_null_index_map(
                                                              knows_schema().properties()))) + "\n" +
      "out_edge_prefix graph=7 type=3 src_type=1 src_oid=3 dst_type=1 dst_oid=1 rank=-2 value=00\n"
      "in_edge_prefix graph=7 " + in_edge + "00\n"
      "normal_index graph=7 index=4 values=616C69636580000005 type=1 oid=1\n"
      "pk_index graph=7 index=2 values=8000000000000001 type=1 oid=1\n";
  // `dump(1)` adds the first entry of each group after the count lines.
  dumped = server.dump(1);
  ASSERT_TRUE(dumped.ok());
  EXPECT_EQ(*dumped, listed);

  // The same report from the database folder, read-only, once the server
  // is gone.
  server.stop();
  dumped = dump_database_at(dir_.path() / "leader" / "db", 1);
  ASSERT_TRUE(dumped.ok()) << dumped.error().to_string();
  EXPECT_EQ(*dumped, listed);
}

// The descriptors of this process open on SST files of `db_dir`.
size_t open_sst_files_in(const std::filesystem::path& db_dir) {
  const std::string prefix = std::filesystem::canonical(db_dir).native() + "/";
  size_t open = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).native();
    if (!ec && target.starts_with(prefix) && target.ends_with(".sst")) ++open;
  }
  return open;
}

TEST_F(StandInLoadTest, NoFileOfALoadStaysOpenOnceItIsLoaded) {
  // A server that kept every loaded file open ran out of descriptors after
  // some hundred loads of the demo.
  StandInServer& server = start_leader();
  client_lib::ClientSession session = login_ok(server);
  // The task is rebuilt for each of the three loads, because a successful load removes its folder.
  for (int load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    const std::vector<query::ImportFileMeta> metas = build_task();
    auto reply = session.client.bulkload(bulkload_request(metas));
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->state(), 0) << reply->msg();
    // This is checked after every load and not only at the end, so a descriptor kept by any single
    // load shows up.
    EXPECT_EQ(open_sst_files_in(dir_.path() / "leader" / "db"), 0u);
  }
  // Nor once it has been read.
  Result<std::string> dumped = server.dump(0);
  ASSERT_TRUE(dumped.ok());
  EXPECT_THAT(*dumped, HasSubstr("vertices graph=7 type=1 count=3\n"));
  EXPECT_EQ(open_sst_files_in(dir_.path() / "leader" / "db"), 0u);
}

TEST_F(StandInLoadTest, AFailedLoadIngestsNothingAndKeepsTheTask) {
  StandInServer& server = start_leader();
  std::vector<query::ImportFileMeta> metas = build_task();
  client_lib::ClientSession session = login_ok(server);

  // The last file's checksum is now off by one. The check fails before ingestion, so nothing is
  // ingested and all seven files stay in the task folder.
  metas.back().set_checksum(metas.back().checksum() + 1);
  auto reply = session.client.bulkload(bulkload_request(metas));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->state(), 1);
  EXPECT_THAT(reply->msg(), HasSubstr("\"" + metas.back().file_name() + ".sst\""));
  EXPECT_EQ(test_support::list_files(task_dir()).size(), 7u);
  Result<std::string> dumped = server.dump(0);
  ASSERT_TRUE(dumped.ok());
  // An empty database prints no group lines, only the total.
  EXPECT_EQ(*dumped, "total count=0\n");

  // A file RocksDB cannot ingest, listed with its true size and checksum,
  // fails the whole task at ingestion.
  const std::filesystem::path junk = task_dir() / "junk.sst";
  // The junk file is written straight into the task folder, so its meta is true while its content
  // is not a table.
  std::ofstream(junk, std::ios::binary) << "not an sst file";
  // Restoring the last checksum leaves the junk file as the only fault. The failure must therefore
  // come from ingestion and not from the check.
  metas.back().set_checksum(metas.back().checksum() - 1);
  Result<query::ImportFileMeta> junk_meta = zdl::CodeUtil::get_file_meta(junk);
  ASSERT_TRUE(junk_meta.ok());
  metas.push_back(*junk_meta);
  reply = session.client.bulkload(bulkload_request(metas));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->state(), 1);
  EXPECT_THAT(reply->msg(), HasSubstr("ingesting the files failed"));
  // All files go in one ingestion call, so its failure leaves all eight files in place and the
  // database still empty.
  EXPECT_EQ(test_support::list_files(task_dir()).size(), 8u);
  dumped = server.dump(0);
  ASSERT_TRUE(dumped.ok());
  EXPECT_EQ(*dumped, "total count=0\n");
}

TEST_F(StandInLoadTest, FilesWhoseKeysInterleaveLoadInOneTask) {
  StandInServer& server = start_leader();
  const ConfigManager config = zdl::testing_util::sst_config(tmp_dir());
  // This file's oids (5, 3, 1) interleave with the next file's (4, 2). Ingested together in one
  // task, all five vertices must land.
  EXPECT_TRUE(zdl::VertexCSV::build_sst(dir_.write("a.csv", "id,name,_oid\n5,e,5\n3,c,3\n1,a,1\n"), config, kGraphId,
                                        person_schema())
                  .ok());
  EXPECT_TRUE(zdl::VertexCSV::build_sst(dir_.write("b.csv", "id,name,_oid\n4,d,4\n2,b,2\n"), config, kGraphId,
                                        person_schema())
                  .ok());
  std::filesystem::create_directories(task_dir());
  std::vector<query::ImportFileMeta> metas;
  for (const auto& file : test_support::list_files(tmp_dir() / "sst")) {
    metas.push_back(*zdl::CodeUtil::get_file_meta(file));
    std::filesystem::rename(file, task_dir() / file.filename());
  }
  ASSERT_EQ(metas.size(), 2u);
  client_lib::ClientSession session = login_ok(server);
  auto reply = session.client.bulkload(bulkload_request(metas));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->state(), 0) << reply->msg();
  Result<std::string> dumped = server.dump(0);
  ASSERT_TRUE(dumped.ok());
  EXPECT_EQ(*dumped, "vertices graph=7 type=1 count=5\ntotal count=5\n");
}

}  // namespace
}  // namespace velmora::testing

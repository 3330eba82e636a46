/*
 * Checks that a Manifest survives the way from JSON file to record and back to JSON. Most tests
 * write a small file, load it with LoadFromFile and compare the encoded result as text, which
 * fixes key order and null handling as well as values. The failure tests tell a file that cannot
 * be opened from one whose content does not fit by the log line each leaves. The last test loads
 * the manifest shipped with the program and checks it against the same records.
 */
#include "quop/edgeapp/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quop/json/json_reader.h"
#include "tests/support/log_capture.h"

namespace quop::edgeapp {
namespace {

namespace fs = std::filesystem;

// Gives each test its own directory, named after the process and the test, so that test processes
// running side by side do not overwrite each other's manifest.
class ManifestFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vz_manifest_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each call replaces the same file, so a test can load several contents in turn. The stream is a
  // temporary that closes at the end of its statement, so the content is on disk before the path
  // is returned.
  std::string Write(const std::string& content) {
    const auto path = (dir_ / "app-manifest.json").string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
  testsupport::LogCapture log_;
};

std::string Encoded(const Manifest& manifest) { return json::EncodeJson(manifest).value(); }

TEST_F(ManifestFile, WritesEveryKeyOfEveryRecordInOrder) {
  const std::string text =
      R"({"configs":[{"id":"meter_id","label":{"en":"Meter"},"val_t":"string","ui":{"type":"input_string","select":null},)"
      R"("val":{"default":""},"is_required":true,"config_point":"any","hidden":false}],)"
      R"("ui_blocks":[{"id":"b","header":{"en":"H"},"text":{"en":"T"},"configs":["meter_id"],"buttons":["r"],)"
      R"("footer":{"en":"F"},"hidden":true}],)"
      R"("ui_buttons":[{"id":"r","label":{"en":"R"},"req":{"serv":"s","intf_t":"cmd.system.reconnect","val":"v"},"hidden":false}],)"
      R"("auth":{"type":"none","code_grant_login_page_url":"u","redirect_url":"r","client_id":"c","secret":"s",)"
      R"("partner_id":"p","auth_endpoint":"e"},"init_flow":["connect"],)"
      R"("services":[{"name":"n","alias":"a","address":"/rt:app/rn:n/ad:1","interfaces":[{"intf_t":"cmd.x","msg_t":"cmd","val_t":"null","ver":"1"}]}],)"
      R"("app_state":{"app":"RUNNING","connection":"CONNECTED","config":"CONFIGURED","auth":"NA","last_error_text":"","last_error_code":""},)"
      R"("config_state":{"meter_id":"m"}})";
  Manifest manifest = NewManifest();
  ASSERT_TRUE(manifest.LoadFromFile(Write(text)));
  // The input already has the keys in output order and no extra spaces, so a single comparison
  // covers both reading and writing.
  EXPECT_EQ(Encoded(manifest), text);
  EXPECT_TRUE(log_.Contains("<manifest> Loading flow from file : " + dir_.string() + "/app-manifest.json"));
}

// Lists that were never set are written as null, not as empty arrays, while nested records are
// written in full with empty strings.
TEST(Manifest, NewManifestIsEmptyWithNulls) {
  EXPECT_EQ(Encoded(NewManifest()),
            R"({"configs":null,"ui_blocks":null,"ui_buttons":null,)"
            R"("auth":{"type":"","code_grant_login_page_url":"","redirect_url":"","client_id":"","secret":"",)"
            R"("partner_id":"","auth_endpoint":""},"init_flow":null,"services":null,)"
            R"("app_state":{"app":"","connection":"","config":"","auth":"","last_error_text":"","last_error_code":""},)"
            R"("config_state":null})");
}

TEST_F(ManifestFile, DropsUnknownKeysAndLeavesMissingListsNull) {
  Manifest manifest = NewManifest();
  ASSERT_TRUE(manifest.LoadFromFile(Write(
      R"({"extra_top":{"a":1},"configs":[{"id":"meter_id","Extra_In_Config":5,"IS_REQUIRED":true}],"init_flow":["x"]})")));
  const std::string encoded = Encoded(manifest);
  // The search is case-sensitive, so both spellings of the unknown keys need a check.
  EXPECT_EQ(encoded.find("extra"), std::string::npos) << encoded;
  EXPECT_EQ(encoded.find("Extra"), std::string::npos) << encoded;
  EXPECT_NE(encoded.find(R"("ui_buttons":null)"), std::string::npos) << encoded;
  ASSERT_EQ(manifest.Configs.size(), 1U);
  EXPECT_TRUE(manifest.Configs[0].IsRequired);  // key matched without regard to case
}

// These fields accept any JSON value. Only the value is kept, not its spelling: object keys come
// back sorted, 2.50 becomes 2.5, and spaces are dropped.
TEST_F(ManifestFile, AnyValuesAreKeptAsParsed) {
  // (value in the file, value as written back)
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":[1,2.50],"a":"x"})", R"({"a":"x","b":[1,2.5]})"},
      {R"([ "one", {"k":true} ])", R"(["one",{"k":true}])"},
      {"42", "42"},
      {"-0.125", "-0.125"},
      {R"("text")", R"("text")"},
      {"null", "null"},
      {"false", "false"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    Manifest manifest = NewManifest();
    // The same value goes into the three free-form places at once: a select list, a default and
    // the config state.
    ASSERT_TRUE(manifest.LoadFromFile(Write(R"({"configs":[{"ui":{"select":)" + in + R"(},"val":{"default":)" + in +
                                            R"(}}],"config_state":)" + in + "}")));
    const std::string encoded = Encoded(manifest);
    // The closing brace is part of the search so that the value must end there; without it, 42
    // would also match 420.
    EXPECT_NE(encoded.find(R"("select":)" + out + "}"), std::string::npos) << encoded;
    EXPECT_NE(encoded.find(R"("val":{"default":)" + out + "}"), std::string::npos) << encoded;
    EXPECT_TRUE(encoded.ends_with(R"("config_state":)" + out + "}")) << encoded;
  }
}

TEST_F(ManifestFile, KeepsEveryLanguageOfALabel) {
  Manifest manifest = NewManifest();
  ASSERT_TRUE(manifest.LoadFromFile(
      Write(R"({"ui_buttons":[{"id":"r","label":{"no":"Koble til","en":"Reconnect","de":"Neu verbinden"}}]})")));
  // Languages come back sorted by key, not in the order of the file.
  EXPECT_NE(Encoded(manifest).find(R"("label":{"de":"Neu verbinden","en":"Reconnect","no":"Koble til"})"),
            std::string::npos);
}

// Covers empty and malformed text, then valid JSON of the wrong type: an object or a string in
// place of a list, a number for a label, a string for a flag. The last content nests 100000 arrays
// under an unknown key. It must be refused with an error rather than exhaust the stack, even
// though the key itself would be dropped.
TEST_F(ManifestFile, ContentThatDoesNotFitFailsWithTheUnmarshalLog) {
  const std::vector<std::string> contents = {
      "",
      "not json",
      R"({"configs":{"id":"meter_id"}})",
      R"({"configs":[{"label":{"en":5}}]})",
      R"({"ui_blocks":[{"configs":"meter_id"}]})",
      R"({"configs":[{"is_required":"yes"}]})",
      R"({"unknown":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& content : contents) {
    SCOPED_TRACE(content.substr(0, 80));
    // The capture spans the whole test, so each round compares against the count taken before it.
    const std::size_t before = log_.Count("<FlMan> Can't unmarshal manifest file.");
    Manifest manifest = NewManifest();
    EXPECT_FALSE(manifest.LoadFromFile(Write(content)));
    EXPECT_EQ(log_.Count("<FlMan> Can't unmarshal manifest file."), before + 1);
  }
  EXPECT_FALSE(log_.Contains("<manifest> Can't open manifest file."));
}

TEST_F(ManifestFile, MissingFileFailsWithTheOpenLogAndLeavesTheRecord) {
  Manifest manifest = NewManifest();
  // A marker value, to show that a failed open does not reset the record.
  manifest.InitFlow = {"kept"};
  const auto status = manifest.LoadFromFile((dir_ / "absent.json").string());
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().Text().find("absent.json"), std::string::npos);
  EXPECT_TRUE(log_.Contains("<manifest> Can't open manifest file."));
  EXPECT_FALSE(log_.Contains("Can't unmarshal"));
  EXPECT_EQ(manifest.InitFlow, std::vector<std::string>{"kept"});
}

TEST(Manifest, ConfigStateCanHoldAnEncodedRecordVerbatim) {
  Manifest manifest = NewManifest();
  // Raw text is written as it stands. Here meter_id stays ahead of batch_size, whereas a parsed
  // object would have its keys sorted.
  manifest.ConfigState.Encoded = json::RawJson{R"({"meter_id":"m1","batch_size":1500})"};
  EXPECT_TRUE(Encoded(manifest).ends_with(R"("config_state":{"meter_id":"m1","batch_size":1500}})"));
}

TEST(Manifest, ButtonActionResponseKeys) {
  // Filled by position, so reordering the members would put these values under the wrong keys.
  ButtonActionResponse response{"cmd.system.reconnect", "ok", "config", "", ""};
  EXPECT_EQ(json::EncodeJson(response).value(),
            R"({"op":"cmd.system.reconnect","op_status":"ok","next":"config","error_code":"","error_text":""})");
}

TEST(Manifest, ShippedFileHasExactlyTheRecordsKeys) {
  const std::string path = std::string(VZ_SOURCE_DIR) + "/packaging/defaults/app-manifest.json";
  Manifest manifest = NewManifest();
  ASSERT_TRUE(manifest.LoadFromFile(path));

  // Every key of the file is one the records know, and every key the records write is in
  // the file: the file and its re-encoding are the same value.
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsed values are compared, so the layout of the file does not matter. A key unknown to the
  // records would be missing from the re-encoding, and a key absent from the file would be extra
  // in it.
  EXPECT_EQ(json::ParseJsonValue(text).value(), json::ParseJsonValue(Encoded(manifest)).value());

  ASSERT_FALSE(manifest.Configs.empty());
  const auto& meter = manifest.Configs.front();
  EXPECT_EQ(meter.ID, "meter_id");
  EXPECT_EQ(meter.ValT, "string");
  EXPECT_TRUE(meter.IsRequired);
  ASSERT_FALSE(manifest.UIBlocks.empty());
  EXPECT_EQ(manifest.UIBlocks.front().Configs, std::vector<std::string>{"meter_id"});
  ASSERT_FALSE(manifest.UIButtons.empty());
  // The block refers to its button by id, so the two entries have to be changed together.
  EXPECT_EQ(manifest.UIBlocks.front().Buttons.front(), manifest.UIButtons.front().ID);
  EXPECT_EQ(manifest.UIButtons.front().Req.Serv, "veltrun-zezire");
  ASSERT_FALSE(manifest.Services.empty());
  EXPECT_EQ(manifest.Services.front().Name, "veltrun-zezire");
}

}  // namespace
}  // namespace quop::edgeapp

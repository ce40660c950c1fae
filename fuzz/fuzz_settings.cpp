// Any bytes as settings.json: the load gives a record, a save of that record
// reads back as the same record, and the members that other features keep
// in the file survive with their values and in their places.
//
// The tail of the input also becomes a stamp in the record (as the render
// stamps last_prompted_ts), so texts that JSON must escape, or cannot hold,
// reach the writer too: such a save either reads back exactly or fails and
// leaves the file as it was.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/owlery.hpp"
#include "fuzz_support.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"

namespace {

using Json = nlohmann::ordered_json;
using zol::fuzz::fail;
using zol::fuzz::require;

struct Counts {
  unsigned long long inputs = 0, objects = 0, records = 0, refused_stamps = 0;
  ~Counts() {
    std::fprintf(stderr, "fuzz_settings: %llu files, %llu JSON objects, %llu non-default records, %llu stamps refused\n",
                 inputs, objects, records, refused_stamps);
  }
};
Counts counts;

std::optional<Json> parse_object(const std::string& text) {
  if (!zol::platform::valid_utf8(text)) return std::nullopt;
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::vector<std::string> keys_of(const Json& obj) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : obj.items()) keys.push_back(key);
  return keys;
}

std::string read_back(const std::filesystem::path& path) {
  auto text = zol::platform::read_file(path);
  if (!text) fail("settings.json unreadable after a save: " + text.error().message());
  return std::move(*text);
}

// Saves `record`, which must then be what a load gives; returns the file.
std::string save_and_reload(const zol::owlery::SyncSettings& record, const std::filesystem::path& path) {
  if (auto saved = zol::owlery::save_sync_settings(record); !saved) {
    fail("save of a loaded record failed: " + saved.error().message());
  }
  require(zol::owlery::load_sync_settings() == record, "the saved record does not read back unchanged");
  return read_back(path);
}

void check_other_members_kept(const std::string& input, const std::string& after_text) {
  const auto after = parse_object(after_text);
  require(after.has_value(), "the saved file is not a JSON object");
  require(after->contains("sync"), "the saved file has no \"sync\" member");

  const auto before = parse_object(input);
  if (before) ++counts.objects;
  if (!before) {
    require(after->size() == 1, "a file that was no JSON object kept members besides \"sync\"");
    return;
  }
  std::vector<std::string> expected = keys_of(*before);
  if (!before->contains("sync")) expected.push_back("sync");
  require(keys_of(*after) == expected, "root members are not the same ones in the same order");
  for (const auto& [key, value] : before->items()) {
    if (key == "sync") continue;
    if (after->at(key) != value) fail("root member \"" + key + "\" changed its value: " + value.dump());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zol::fuzz::enter_home("home");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(zol::fuzz::as_text(data, size));
  const std::filesystem::path path = zol::owlery::settings_path();
  if (auto written = zol::platform::write_file(path, input); !written) {
    fail("cannot write the input file: " + written.error().message());
  }

  ++counts.inputs;
  zol::owlery::SyncSettings record = zol::owlery::load_sync_settings();
  if (!(record == zol::owlery::SyncSettings{})) ++counts.records;
  const std::string after = save_and_reload(record, path);
  check_other_members_kept(input, after);

  // A stamp of arbitrary bytes: the last quarter of the input.
  record.last_prompted_ts = input.substr(size - size / 4);
  if (zol::owlery::save_sync_settings(record)) {
    require(zol::owlery::load_sync_settings() == record, "a stamped record does not read back unchanged");
  } else {
    ++counts.refused_stamps;
    require(read_back(path) == after, "a failed save changed the file");
  }
  return 0;
}

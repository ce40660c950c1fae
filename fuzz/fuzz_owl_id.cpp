// Any bytes as an owl id. The id is used as a path component, so the one
// property that matters most is that an id the spool accepts can only ever
// put files in a perch inside the owlery.
//
// For every input: the classifier, the parent inference (under every kind)
// and perch_dir run without fault and agree with each other, and an id that
// unsafe_perch_reason lets through is UTF-8 and has a perch that is one
// plain directory (flat) or parent/nested/id inside the owlery, lexically
// and by the rules Windows applies to path components; no name that Windows
// would shorten to dots and blanks passes its own name rule. For a sample of inputs the id is
// really enqueued in a clean home, and then every file on disk must be the
// perch's own; an id the library calls unsafe must be refused and leave
// nothing behind. Refused ids are only enqueued when even a faulty library
// could not write outside the temporary root.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include <zol/home.hpp>
#include <zol/spool.hpp>

#include "common/owl_id.hpp"
#include "fuzz_support.hpp"
#include "platform/text.hpp"

namespace fs = std::filesystem;
namespace home = zol::home;
namespace rules = zol::owl_id;
using zol::fuzz::fail;
using zol::fuzz::require;

namespace {

// Deep enough that an id climbing out of the owlery with ".." still lands
// inside the temporary root.
const fs::path kHomeBelowRoot = "d1/d2/d3/d4/d5/d6/d7/d8/home";

constexpr std::array kKinds{home::OwlKind::Self_, home::OwlKind::Ostrel, home::OwlKind::Worker, home::OwlKind::Spine,
                            home::OwlKind::Touch};

struct Counts {
  unsigned long long inputs = 0, safe = 0, enqueued = 0, refused = 0;
  ~Counts() {
    std::fprintf(stderr, "fuzz_owl_id: %llu ids, %llu safe, %llu enqueued, %llu refused as expected\n", inputs,
                 safe, enqueued, refused);
  }
};
Counts counts;

std::uint32_t fnv1a(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (const unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

// Windows trims trailing dots and blanks from a path component, so there a
// component such as "..." or ".. " names the directory above; Linux cannot
// show that on disk, so the rule is checked here, by the bytes.
bool windows_climbs(std::string_view component) {
  const auto end = component.find_last_not_of(". ");
  const std::string_view kept = end == std::string_view::npos ? std::string_view() : component.substr(0, end + 1);
  return kept.empty() && !component.empty();
}

bool has_nul(const fs::path& p) { return p.native().find('\0') != fs::path::string_type::npos; }

// The perch relative to the owlery after lexical normalisation, or none when
// it is not below the owlery.
std::optional<fs::path> inside(const fs::path& perch, const fs::path& owlery) {
  const fs::path rel = perch.lexically_normal().lexically_relative(owlery.lexically_normal());
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
  const fs::path first = *rel.begin();
  if (first == ".." || first == ".") return std::nullopt;
  return rel;
}

void check_kinds(std::string_view id) {
  const home::OwlKind kind = home::classify_owl_id(id);
  require((kind == home::OwlKind::Worker) == home::is_worker_id(id), "classify and is_worker_id disagree");
  for (const home::OwlKind k : kKinds) {
    const auto parent = home::infer_parent_id(id, k);
    if (!parent) continue;
    require(home::is_nested_kind(k), "a parent inferred for a flat kind");
    require(id.starts_with(*parent) && parent->size() < id.size(), "the parent is not a prefix of the id");
    const std::string_view rest = id.substr(parent->size());
    if (k == home::OwlKind::Ostrel) require(rest == "-ostrel", "an Ostrel parent that is not the id less -ostrel");
    if (k == home::OwlKind::Worker) {
      require(rest.starts_with("-w") && rest.size() > 2 && rest.find_first_not_of("0123456789", 2) == rest.npos,
              "a Worker parent that is not the id before -w and digits");
      require(!parent->empty(), "a Worker parent that is empty");
    }
  }
  if (home::is_nested_kind(kind)) require(home::infer_parent_id(id, kind).has_value(), "a nested kind without parent");
}

// Lexically: p is base or lies below it.
bool is_within(const fs::path& p, const fs::path& base) {
  const fs::path rel = p.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// Every entry below the root must be on the chain down to the owlery, or be
// inside the perch, or be one of the perch's ancestors inside the owlery.
void check_disk(const fs::path& root, const fs::path& owlery, const std::optional<fs::path>& perch) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& p = it->path();
    if (is_within(owlery, p)) continue;
    if (perch && (is_within(p, *perch) || (is_within(*perch, p) && is_within(p, owlery)))) continue;
    fail("a file outside the perch: " + p.string());
  }
  if (ec) fail("cannot scan the temporary root: " + ec.message());
}

void enqueue_in_clean_home(std::string_view id, const fs::path& perch, bool safe) {
  const fs::path& root = zol::fuzz::temp_root();
  zol::platform::remove_all(root / *kHomeBelowRoot.begin());
  const fs::path again = home::perch_dir(id);  // creates the home and the owlery
  require(again == perch, "perch_dir is not the same for the same id");
  const fs::path owlery = zol::home::owlery_dir();

  const auto queued = zol::spool::enqueue(id, "fuzz", "body");
  if (safe) {
    // The check refuses names longer than a folder may have; a database
    // path that leaves SQLite (512 bytes) no room for its "-journal" name
    // still cannot hold a spool, and the store reports that as an error,
    // which is all it can do. The perch directory may have been made before
    // the open.
    for (const auto& part : perch) require(part.native().size() <= 255, "a safe id longer than a folder name");
    const auto too_long = [&] { return (perch / "spool.db-journal").native().size() > 512; };
    if (!queued && too_long()) {
      check_disk(root, owlery, perch);
      return;
    }
    if (!queued) fail("a safe id was refused: " + queued.error().message());
    require(zol::platform::is_directory(perch) && zol::platform::exists(perch / "spool.db"),
            "enqueue succeeded but the perch holds no spool.db");
    ++counts.enqueued;
    check_disk(root, owlery, perch);
  } else {
    if (queued) fail("an id the library calls unsafe was accepted");
    ++counts.refused;
    check_disk(root, owlery, std::nullopt);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zol::fuzz::enter_home(kHomeBelowRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view id = zol::fuzz::as_text(data, size);
  ++counts.inputs;
  check_kinds(id);

  const fs::path perch = home::perch_dir(id);
  const fs::path owlery = zol::home::owlery_dir();
  const auto reason = rules::unsafe_perch_reason(id);
  const auto rel = inside(perch, owlery);
  const bool sample = fnv1a(id) % 16 == 0;

  if (windows_climbs(id) && !rules::windows_name_fault(id)) fail("the Windows name rule passes a name that climbs");
  if (!reason) {
    ++counts.safe;
    require(zol::platform::valid_utf8(id), "a safe id that is not UTF-8");
    require(!has_nul(perch), "a safe id whose perch holds a NUL byte (the OS would cut it there)");
    if (!rel) fail("a safe id whose perch is not inside the owlery: " + perch.string());
    const auto parts = std::distance(rel->begin(), rel->end());
    const bool flat = parts == 1 && *rel == fs::path(id);
    const bool nested = parts == 3 && *std::next(rel->begin()) == "nested" && rel->filename() == fs::path(id);
    require(flat || nested, "a safe id whose perch is not one plain directory: " + rel->string());
    for (const auto& part : *rel) {
      if (windows_climbs(part.native())) fail("a safe id whose perch leaves the owlery on Windows: " + rel->string());
    }
    if (sample) enqueue_in_clean_home(id, perch, true);
    return 0;
  }

  // An unsafe id is only tried where a wrong acceptance stays in the root.
  const fs::path rel_root = perch.lexically_normal().lexically_relative(zol::fuzz::temp_root());
  const bool contained = !has_nul(perch) && !rel_root.empty() && *rel_root.begin() != ".." &&
                         *rel_root.begin() == *kHomeBelowRoot.begin();
  if (sample && contained) enqueue_in_clean_home(id, perch, false);
  return 0;
}

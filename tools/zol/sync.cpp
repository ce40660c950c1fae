/*
 * Shows and changes the saved sync record and sends the sync offer to an owl, as three subcommands
 * of zol sync. Parsing fills small argument structs and leaves one function in program.run, which
 * does the work later and returns the exit code. The record is read and saved through
 * sync_settings, while sync_prompt looks for gh and renders the offer. Names and times are checked
 * during parsing, so a bad value never reaches the record.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>
#include <zol/post.hpp>
#include <zol/sync_prompt.hpp>
#include <zol/sync_settings.hpp>

#include "cli.hpp"
#include "os.hpp"
#include "output.hpp"

namespace zol::cli {
namespace {

using Json = nlohmann::ordered_json;
using sync_settings::SyncState;

// The names that "sync set" accepts are built from this list, so a state missing here cannot be
// chosen.
constexpr std::array kStates{SyncState::Unset, SyncState::Enabled, SyncState::Declined, SyncState::RemindLater,
                             SyncState::Failing};

std::string read_failed(const Error& error) { return "could not read the sync settings: " + error.message(); }

// Starts from the record's own JSON and adds two fields worked out now, so a field that
// record_json gains shows up here without a change. The ordered JSON type keeps the record's
// fields first, then gh and due.
int run_status(bool json) {
  const auto settings = sync_settings::read_sync_settings();
  if (!settings) return fail(read_failed(settings.error()));
  const bool gh = sync_prompt::gh_cli_present();
  Json status = Json::parse(sync_settings::record_json(*settings));
  status["gh"] = gh;
  // Uses the gh answer from above instead of a second probe, so the two fields shown cannot
  // contradict each other.
  status["due"] = settings->should_prompt(sync_settings::now_rfc3339(), gh);

  std::string text;
  if (json) {
    text = output::json_line(status);
  } else {
    // Strings are shown without quotes, null as "-" and booleans as yes or no, giving lines such
    // as "due: yes". Other values keep their JSON form.
    for (const auto& [key, value] : status.items()) {
      text += key + ": ";
      if (value.is_string()) {
        text += value.get_ref<const std::string&>();
      } else if (value.is_null()) {
        text += "-";
      } else if (value.is_boolean()) {
        text += value.get<bool>() ? "yes" : "no";
      } else {
        text += value.dump();
      }
      text += '\n';
    }
  }
  if (auto written = os::write_out(text); !written) return fail(write_failed(written.error()));
  return OK;
}

struct SetArgs {
  SyncState state = SyncState::Unset;
  // None leaves the stored time alone; it does not clear it.
  std::optional<std::string> remind_after;
};

// Each state by the name settings.json gives it, in the order of the enum.
using StateNames = std::vector<std::pair<std::string, SyncState>>;

// The pairs serve both the check of the typed name and the lookup of its state, so the two cannot
// drift apart.
StateNames state_names() {
  StateNames names;
  for (const auto state : kStates) names.emplace_back(sync_settings::to_json_text(state), state);
  return names;
}

int run_set(const SetArgs& args) {
  // One locked read, change and save: a render's stamp made meanwhile is
  // kept, and a file that cannot be read is never replaced by a record made
  // up here.
  const auto saved = sync_settings::update_sync_settings([&](sync_settings::SyncSettings& settings) {
    settings.state = args.state;
    // "sync set declined" without --remind-after therefore keeps a remind_after_ts saved earlier.
    if (args.remind_after) settings.remind_after_ts = *args.remind_after;
  });
  if (!saved) return fail("could not save the sync settings: " + saved.error().message());
  return OK;
}

// The parser fills name; the subcommand's callback turns it into owl, the only one of the two that
// run_render reads.
struct RenderArgs {
  OwlName name;
  std::string owl;
  bool verbose = false;
};

// The offer goes out first and the outcome is printed after it, so a failed write must still tell
// the caller whether a delivery took place. Both outcomes exit with OK once they are printed.
int run_render(const RenderArgs& args) {
  const auto report = sync_prompt::render_sync_prompt_report(args.owl);
  const bool delivered = report.outcome == sync_prompt::RenderOutcome::Delivered;
  // A stamp that was not saved changes neither the printed outcome nor the exit code; it is told
  // only with --verbose.
  if (args.verbose && report.stamp_error) {
    note("delivered, but the stamp was not saved: " + report.stamp_error->message());
  }
  if (args.verbose && !report.reason.empty()) note(report.reason);
  const auto outcome = report.outcome;
  if (auto written = os::write_out(std::string(sync_prompt::to_string(outcome)) + "\n"); !written) {
    // A script that sees 1 may render again; one that sees 3 knows the
    // offer went out.
    if (delivered) {
      // fail is called for its message alone; its own exit code is dropped in favour of
      // DONE_NOT_PRINTED.
      fail(write_failed(written.error()) + " (the offer was delivered and stamped)");
      return DONE_NOT_PRINTED;
    }
    return fail(write_failed(written.error()));
  }
  return OK;
}

// Timestamps are compared as bytes with now_rfc3339(), so only its own form
// orders correctly; and it must name a moment that exists.
CLI::Validator timestamp_check() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        // The whole text must match, so every part is two or four digits and the conversions to
        // int below can neither fail nor overflow. Being static, the pattern is compiled once.
        static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})Z)");
        std::smatch parts;
        if (!std::regex_match(text, parts, form)) return "not a UTC time like 2026-12-20T12:00:00Z: " + text;
        const auto number = [&](int i) { return std::stoi(parts[i].str()); };
        const std::chrono::year_month_day day{std::chrono::year{number(1)},
                                              std::chrono::month{static_cast<unsigned>(number(2))},
                                              std::chrono::day{static_cast<unsigned>(number(3))}};
        // The calendar type accepts impossible dates and reports them through ok(), leap years
        // included: 2026-02-29 is refused, 2028-02-29 passes.
        if (!day.ok()) return "no such day: " + text + " (month 01-12, and a day that month has)";
        // This refuses 24:00:00 and a leap second written as :60. No lower bounds are needed, as
        // the pattern lets no sign through.
        if (number(4) > 23 || number(5) > 59 || number(6) > 59) {
          return "no such time of day: " + text + " (hours 00-23, minutes and seconds 00-59)";
        }
        return {};
      },
      "");
}

}  // namespace

// Each subcommand keeps its arguments in a shared pointer, since the options and callbacks use
// them after this function has returned.
void add_sync(CLI::App& root, Program& program) {
  CLI::App* sync = root.add_subcommand("sync", "Show or change the sync record, or render the sync offer.");
  sync->require_subcommand(1);
  sync->footer(
      "Examples:\n"
      "  zol sync status\n"
      "  zol sync set remind-later --remind-after 2026-12-21T00:00:00Z\n"
      "  zol sync render planner");

  auto json = std::make_shared<bool>(false);
  CLI::App* status = sync->add_subcommand("status",
                                          "Show the sync record, whether gh answers, and whether the offer "
                                          "is due now.");
  status->add_flag("--json", *json, "One JSON object: the record's fields as settings.json names them, gh, due");
  status->footer(
      "The gh probe runs 'gh --version' and may take half a second. Unset fields show as '-' (JSON: null).\n\n"
      "Examples:\n"
      "  zol sync status\n"
      "  zol sync status --json | jq .due");
  status->callback([&program, json] { program.run = [json] { return run_status(*json); }; });

  auto set_args = std::make_shared<SetArgs>();
  // Shared by the IsMember check and the callback below, which both outlive this function.
  const auto names = std::make_shared<const StateNames>(state_names());
  CLI::App* set = sync->add_subcommand("set", "Save the sync record with a new state, every other field kept.");
  // IsMember rather than CheckedTransformer, which would also take the enum's
  // numbers ("sync set 2") and print them in its message; the map then gives
  // the state chosen.
  set->add_option_function<std::string>(
         "STATE",
         [set_args, names](const std::string& name) {
           // The result of find is used without a test for the end, because CLI11 runs the check
           // before this callback and the name is then known to be in the list. Without that check
           // a mistyped state would read past the end.
           set_args->state = std::ranges::find(*names, name, &StateNames::value_type::first)->second;
         },
         "The new state")
      ->required()
      ->check(CLI::IsMember(names));
  set->add_option("--remind-after", set_args->remind_after, "Also set remind_after_ts, in UTC")
      ->check(timestamp_check())
      ->type_name("TS");
  set->footer(
      "Prints nothing on success. A settings file that cannot be read is left as it is (exit 1).\n\n"
      "Examples:\n"
      "  zol sync set declined\n"
      "  zol sync set remind-later --remind-after 2026-12-21T00:00:00Z");
  set->callback([&program, set_args] { program.run = [set_args] { return run_set(*set_args); }; });

  auto render_args = std::make_shared<RenderArgs>();
  CLI::App* render = sync->add_subcommand("render", "Send the sync offer to an owl when it is due.");
  add_owl(*render, render_args->name, "The owl's id");
  render->add_flag("-v,--verbose", render_args->verbose,
                   "Say on standard error why nothing was delivered: not due (the state or time), no gh, or the "
                   "owl post's error");
  render->footer(
      "Prints Delivered (sent live or queued) or NotDelivered (not due, or the owl post failed); both exit 0,\n"
      "since NotDelivered is an answer, not a failure. Exit 3: delivered and stamped, but the answer could not\n"
      "be printed (do not render again); exit 1: not delivered, and that could not be printed.\n\n"
      "Examples:\n"
      "  zol sync render planner\n"
      "  zol sync render planner -v");
  // The owl's id is worked out during parsing, before program.run is set, so run_render starts
  // with a finished id.
  render->callback([&program, render_args] {
    render_args->owl = required_owl(render_args->name);
    program.run = [render_args] { return run_render(*render_args); };
  });
}

}  // namespace zol::cli

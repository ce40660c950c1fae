#include <chrono>
#include <ostream>
#include <thread>
#include <utility>
#include <zol/post.hpp>
#include <zol/sync_prompt.hpp>
#include <zol/sync_settings.hpp>

#include "platform/process.hpp"

namespace zol::sync_prompt {

std::string_view to_string(RenderOutcome outcome) noexcept {
  return outcome == RenderOutcome::Delivered ? "Delivered" : "NotDelivered";
}

std::ostream& operator<<(std::ostream& out, RenderOutcome outcome) { return out << to_string(outcome); }

std::string sync_prompt_envelope() {
  constexpr std::string_view head = "<zol-ostrel-sync-prompt>\n  <instructions>\n";
  constexpr std::string_view tail = "\n  </instructions>\n</zol-ostrel-sync-prompt>";
  std::string body;
  body.reserve(head.size() + SYNC_PROMPT_INSTRUCTIONS.size() + tail.size());
  body.append(head).append(SYNC_PROMPT_INSTRUCTIONS).append(tail);
  return body;
}

bool gh_cli_present() {
  const std::string args[] = {"--version"};
  platform::SpawnOptions options;
  options.in = platform::Stdio::Null;
  options.out = platform::Stdio::Null;
  options.err = platform::Stdio::Null;
  options.no_window = true;
  // A gh that starts helpers of its own must not leave them behind when it is killed.
  options.own_group = true;
  auto child = platform::spawn("gh", args, options);
  if (!child) return false;

  // One fixed pause, not a poll: the probe costs the same whatever gh does.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (auto status = child->try_wait(); status && *status) return **status == 0;
  // A gh still running is an answer already: not present. Should the kill
  // or the wait fail, the Child still kills and reaps it when it goes.
  (void)child->kill();
  (void)child->wait();
  return false;
}

namespace {

std::string not_due(const sync_settings::SyncSettings& record, std::string_view now) {
  if (record.state == sync_settings::SyncState::RemindLater && record.remind_after_ts) {
    return "not due: the state is remind-later until " + *record.remind_after_ts + " (now " + std::string(now) + ")";
  }
  return "not due: the state is " + std::string(sync_settings::to_json_text(record.state)) +
         " (the offer is made only in unset, or remind-later once its time came)";
}

}  // namespace

RenderReport render_sync_prompt_report(std::string_view owl_id) {
  RenderReport report;
  // A settings file that is there but cannot be read may hold a refusal:
  // no offer then.
  const auto record = sync_settings::read_sync_settings();
  std::string now = sync_settings::now_rfc3339();
  // Probed whatever the record says, so that a render costs the same pause.
  const bool present = gh_cli_present();
  if (!record) {
    report.reason = "no offer: could not read the sync settings: " + record.error().message();
  } else if (!record->should_prompt(now, true)) {
    report.reason = not_due(*record, now);
  } else if (!present) {
    report.reason = "no offer: 'gh --version' did not answer within 500 ms (gh is needed for the sync; is it on PATH?)";
  }
  if (!report.reason.empty()) return report;

  // A message that was neither delivered nor queued was not offered: no stamp.
  if (auto sent = post::deliver(owl_id, SYNC_PROMPT_SENDER, sync_prompt_envelope()); !sent) {
    report.reason = "the offer was due, but the owl post could neither deliver nor queue it: " + sent.error().message();
    return report;
  }
  report.outcome = RenderOutcome::Delivered;
  // The user may have answered while gh was probed, or be answering now:
  // stamp what is stored, under the lock that every change of the record
  // takes, never what was read before the probe. The message is out:
  // Delivered stays true even if the stamp is lost, which only makes the
  // offer due once more.
  if (auto stamped = sync_settings::update_sync_settings(
          [&](sync_settings::SyncSettings& stored) { stored.last_prompted_ts = std::move(now); });
      !stamped) {
    report.stamp_error = std::move(stamped.error());
  }
  return report;
}

RenderOutcome render_sync_prompt(std::string_view owl_id) { return render_sync_prompt_report(owl_id).outcome; }

}  // namespace zol::sync_prompt

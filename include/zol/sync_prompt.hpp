#pragma once
// The sync offer: when it is due, the message that carries it, and the
// render that sends it to an owl and stamps the record.

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <zol/error.hpp>
#include <zol/stop.hpp>

namespace zol::sync_prompt {

enum class RenderOutcome { Delivered, NotDelivered };

// "Delivered" or "NotDelivered".
std::string_view to_string(RenderOutcome outcome) noexcept;
std::ostream& operator<<(std::ostream& out, RenderOutcome outcome);

inline constexpr std::string_view SYNC_PROMPT_SENDER = "ostrel-sync-prompt";

// What the agent host is told to ask and do. The dashes are U+2014, spelled
// as bytes so that no compiler's source or execution charset can change them.
inline constexpr std::string_view SYNC_PROMPT_INSTRUCTIONS =
    "Render an AskUserQuestion offering cross-machine Ostrel context sync via a private GitHub repo "
    "(`zol-agent-storage`).\n"
    "\n"
    "Before invoking AskUserQuestion, write one short pre-question line, e.g. \"Cross-machine Ostrel context "
    "sync via a private GitHub repo is available.\"\n"
    "\n"
    "Then invoke AskUserQuestion with EXACTLY these three options (labels verbatim, do not paraphrase):\n"
    "\n"
    "  1. \"Enable now\" \xE2\x80\x94"
    " On selection: run /ostrel-sync-setup to configure the private GitHub repo and enable sync.\n"
    "\n"
    "  2. \"No, never\" \xE2\x80\x94"
    " On selection: the sync is marked declined; you will not be re-prompted. Acknowledge briefly (\"OK, "
    "won't ask again.\") and continue with the user's prior intent. (The decline is recorded automatically by "
    "the sync state machine.)\n"
    "\n"
    "  3. \"Remind me in 12h\" \xE2\x80\x94"
    " On selection: defer the offer. Acknowledge briefly (\"OK, I'll ask again later.\") and continue. (The "
    "12h cooldown is recorded automatically by the sync state machine.)\n"
    "\n"
    "If the user provides freeform input via AskUserQuestion's \"Other\" option, treat all continuation "
    "phrases (later / not now / ignore / stop asking) as \"Remind me in 12h\", and explicit refusals (no / "
    "never) as \"No, never\".\n"
    "\n"
    "After completing the user's choice, return control to whatever the user was working on before this "
    "prompt.";

// The message body: the instructions inside their two tags. No variable part.
std::string sync_prompt_envelope();

// Whether `gh --version` ends with status 0 within one fixed 500 ms pause.
// Blocks for the pause whenever gh starts; leaves no process behind.
bool gh_cli_present();

// Sends the envelope to the owl when the offer is due, then stamps
// last_prompted_ts on the record as stored by then. Delivered means delivered
// live or queued; when the owl post could do neither, NotDelivered, and
// nothing is stamped. A settings file that cannot be read makes no offer.
// Throws zol::Stop when there is no home or the clock reads before 1970.
RenderOutcome render_sync_prompt(std::string_view owl_id);

// render_sync_prompt, telling why: for NotDelivered the step that said no
// (the record, not due, no gh, the owl post and its error), in words for
// people; for Delivered, the error of a stamp that could not be saved.
struct RenderReport {
  RenderOutcome outcome = RenderOutcome::NotDelivered;
  std::string reason;
  std::optional<Error> stamp_error;
};
RenderReport render_sync_prompt_report(std::string_view owl_id);

}  // namespace zol::sync_prompt

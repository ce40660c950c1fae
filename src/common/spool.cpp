// Queueing: the sender's side of the spool.
#include <zol/home.hpp>
#include <zol/spool.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"

namespace zol::spool {

namespace {

std::expected<void, Error> store(std::string_view owl_id, Outgoing message, Arrival arrival) {
  // Checked before the owlery is asked for, which would already create the home.
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto sender_ok = check_sender_id(message.from_id); !sender_ok)
    return std::unexpected(std::move(sender_ok.error()));
  if (!message.message_id.empty()) {
    if (auto id_ok = check_message_id(message.message_id); !id_ok) return std::unexpected(std::move(id_ok.error()));
  }
  auto perch = owl_id::make_home_perch(*id);
  if (!perch) return std::unexpected(std::move(perch.error()));
  auto queued = insert_message(*perch, message, arrival);
  if (!queued) return std::unexpected(std::move(queued.error()).within("queue a message for " + std::string(owl_id)));
  return queued;
}

}  // namespace

std::expected<void, Error> enqueue(std::string_view owl_id, Outgoing message) {
  return store(owl_id, message, Arrival::Waiting);
}

std::expected<void, Error> keep_dead(std::string_view owl_id, Outgoing message) {
  return store(owl_id, message, Arrival::Dead);
}

bool has_waiting_messages(std::string_view owl_id) {
  auto id = OwlId::check(owl_id);
  // An id that no sender could queue for has nothing waiting.
  if (!id) return false;
  return platform::exists(layout::marker_in(layout::perch_in(home::owlery_path(), id->text())));
}

}  // namespace zol::spool

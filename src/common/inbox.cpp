// The owl's side of the owl post: one listener, many short connections, all
// served by one thread of the inbox's own, so that senders are answered
// while the caller is busy elsewhere; next() takes what it stored. The
// parts: the frame server reads and answers, the store puts frames in the
// spool, the hand-off passes them to next(); this file wires them.

#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/registry.hpp>

#include "common/inbox_handoff.hpp"
#include "common/inbox_parts.hpp"
#include "common/inbox_server.hpp"
#include "common/inbox_store.hpp"
#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/registry_db.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"

namespace zol::inbox {
namespace {

// The loopback address text of the options, with port 0 for the OS to fill.
std::optional<platform::SocketAddress> listen_address(std::string_view address) {
  const std::string text =
      address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]:0" : std::string(address) + ":0";
  auto parsed = platform::parse_socket_address(text);
  if (!parsed || !platform::is_loopback(*parsed)) return std::nullopt;
  return parsed;
}

// Whether the inbox a registration names still listens: its process alive
// and the listener at its address that process's own, as a sender judges it
// before it connects. Where the OS lists the listener without naming its
// holder (Wine's table), a live process is taken for it; where the OS would
// not say, the registration is as good as gone, since no sender uses it.
bool still_listens(const registry::Registration& registration) {
  if (!registration.pid) return false;
  // The relay's stand-in for an owl of another machine: the owl is here now.
  if (registry::held_by_relay(registration, home::owlery_path())) return false;
  const auto address = platform::parse_socket_address(registration.address);
  return address && platform::owl_listener_at(*address, *registration.pid);
}

Error closed_error(const std::string& owl_id) {
  return Error::os("the inbox of " + owl_id + " is closed", std::make_error_code(std::errc::not_connected));
}

}  // namespace

struct Inbox::State {
  State(std::string owl_id_, std::filesystem::path owlery_, std::filesystem::path perch_, std::uint32_t pid_,
        const Options& options_, std::size_t budget, platform::TcpListener listener, platform::TcpStream wake_in,
        platform::TcpStream wake_out_)
      : owl_id(std::move(owl_id_)),
        address(platform::format_socket_address(listener.local_address())),
        perch(std::move(perch_)),
        owlery(std::move(owlery_)),
        pid(pid_),
        options(options_),
        server(std::move(listener), std::move(wake_in), address,
               {.read_timeout = options.read_timeout, .max_frame_bytes = options.max_frame_bytes, .budget = budget}),
        store(perch, options.lease, pid, options.reader),
        handoff({.owl_id = owl_id,
                 .lease = options.lease,
                 .budget = budget,
                 .holder = pid,
                 .reader = options.reader,
                 .shared = options.shared}),
        wake_out(std::move(wake_out_)) {}

  // Set before the thread starts, and only read after.
  const std::string owl_id;
  const std::string address;
  const std::filesystem::path perch;
  const std::filesystem::path owlery;
  const std::uint32_t pid;
  const Options options;

  // The thread's own.
  FrameServer server;
  Store store;
  std::optional<Error> close_error;  // read by close() after the join

  // The thread's and the caller's.
  Handoff handoff;
  std::atomic<bool> stopping{false};
  platform::TcpStream wake_out;  // a byte here wakes the thread
  std::thread thread;

  // The caller's.
  bool closed = false;
  std::optional<Error> first_failure;  // what close() found, for every later call
  std::exception_ptr thrown;

  // When the thread next has to look at the frames that wait for the spool.
  Clock::time_point next_store_look() const {
    return server.ready().empty() ? Clock::time_point::max() : std::min(store.next_try(), server.first_answer_by());
  }

  // Frames read whole go to the spool, and only then is each sender told.
  // As many as next() has room for wait in memory, leased to this inbox;
  // the rest (all of them when closing) are stored as pending. A busy spool
  // is tried again a little later, and what it has not taken by a frame's
  // answer_by is dropped with a reset.
  void commit(bool closing) {
    if (server.ready().empty()) return;
    const auto unkept = [&](std::size_t reset) {
      if (closing) store.count_unkept(reset);
    };
    if (Clock::now() < store.next_try()) {
      unkept(server.reset_ready_due(Clock::now()));
      return;
    }
    const std::size_t room = closing ? 0 : handoff.room_for(server.ready());
    switch (store.put(server.ready(), room)) {
      case Store::Put::Busy:
        unkept(server.reset_ready_due(Clock::now()));
        return;
      case Store::Put::Failed:
        // Not stored: the senders read a reset and queue their messages.
        unkept(server.reset_ready());
        return;
      case Store::Put::Stored:
        break;
    }
    // Before the answers: a sender told its message is stored may next ask
    // whether messages wait, and must be told yes.
    if (room < server.ready().size()) spool::touch_has_messages(perch);
    auto frames = server.acknowledge_ready();
    if (room == 0 && closing) return;
    handoff.deliver(frames, room);
  }

  // The thread's work until close() asks it to stop, then the close.
  void serve() {
    try {
      for (;;) {
        const auto now = Clock::now();
        server.tend(now, Clock::time_point::max());
        commit(false);
        if (stopping.load()) break;
        const auto wait_until = std::min(after(now, std::chrono::milliseconds::max()), next_store_look());
        if (auto served = server.serve(now, wait_until); !served) {
          fail(std::move(served.error()), nullptr);
          return;
        }
      }
      close_down();
    } catch (...) {
      fail(std::nullopt, std::current_exception());
    }
  }

  // Serving ends: what was read and not stored is dropped, so its senders
  // queue; next() and close() report why.
  void fail(std::optional<Error> error, std::exception_ptr exception) noexcept {
    server.abandon();
    handoff.fail(std::move(error), std::move(exception));
  }

  // The listener stops once the backlog is taken. Every connection held is
  // read to its end or its read time-out, the whole of it bounded by one
  // read time-out from here: a frame whose last bytes arrive while closing
  // is kept, not dropped. A busy spool is tried until each frame's
  // answer_by, as while serving.
  void close_down() {
    const auto start = Clock::now();
    server.stop_listening(start);
    const auto latest = after(start, options.read_timeout);
    for (;;) {
      const auto now = Clock::now();
      server.tend(now, latest);
      commit(true);
      // Parked ones wait for the budget that frames not yet stored hold.
      if (now >= latest || (server.only_parked() && server.ready().empty())) server.drop_connections();
      if (!server.holds_connections() && server.ready().empty()) break;
      const auto wait_until =
          std::min(server.holds_connections() ? latest : Clock::time_point::max(), next_store_look());
      if (auto waited = server.read(wait_until); !waited) {
        close_error = std::move(waited.error());
        break;
      }
    }
    server.drop_connections();
    store.count_unkept(server.reset_ready());
    if (!close_error) close_error = store.unkept_error(owl_id);
  }
};

Inbox::Inbox(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Inbox::Inbox(Inbox&&) noexcept = default;
Inbox& Inbox::operator=(Inbox&& other) noexcept {
  if (this != &other) {
    // As the destructor: no one is left to tell.
    try {
      (void)close();
    } catch (...) {
    }
    state_ = std::move(other.state_);
  }
  return *this;
}
// What close() would report (or throw) has no one to go to here; a caller
// who cares closes first.
Inbox::~Inbox() {
  try {
    (void)close();
  } catch (...) {
  }
}

std::expected<Inbox, Error> Inbox::open(std::string_view owl_id, const Options& options) {
  const auto address = listen_address(options.address);
  if (!address) {
    // Only loopback: an inbox must never be reachable from another machine.
    return std::unexpected(
        Error::os("listen on " + options.address, std::make_error_code(std::errc::address_not_available)));
  }
  // The id first: it is refused before anything is touched.
  auto id = OwlId::check(owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  // Room for at least one frame of the largest size, whatever was asked.
  const std::size_t budget = options.memory_budget == 0 ? 4 * options.max_frame_bytes
                                                        : std::max(options.memory_budget, 2 * options.max_frame_bytes);
  const std::uint32_t pid = platform::current_process_id();
  auto owlery = home::owlery_dir();
  auto perch = owl_id::make_perch(*id, owlery);
  if (!perch) return std::unexpected(std::move(perch.error()));
  // What an inbox of a process that is gone (killed, crashed) held goes to
  // the next reader now, not when its lease runs out. Should the spool not
  // be readable now, those leases still run out in their time.
  (void)spool::give_back_orphaned_leases(id->text());
  auto listener = platform::TcpListener::bind(*address);
  if (!listener) return std::unexpected(Error::os("listen on " + options.address, listener.error()));
  auto wake = platform::stream_pair();
  if (!wake) return std::unexpected(Error::os("make the inbox's wake-up", wake.error()));
  wake->first.set_read_timeout(std::chrono::milliseconds(0));
  wake->second.set_write_timeout(std::chrono::milliseconds(0));
  const auto ready = layout::ready_in(*perch);
  if (auto written = platform::write_file_no_follow(ready, ""); !written) {
    return std::unexpected(Error::os("write " + platform::path_to_utf8(ready), written.error()));
  }
  auto state = std::make_unique<State>(id->text(), std::move(owlery), std::move(*perch), pid, options, budget,
                                       std::move(*listener), std::move(wake->first), std::move(wake->second));
  State* const serving = state.get();
  try {
    state->thread = std::thread([serving] { serving->serve(); });
  } catch (const std::system_error& e) {
    return std::unexpected(Error::os("start the inbox's thread", e.code()));
  }
  // From here on, a failure closes the inbox on the way out.
  Inbox inbox(std::move(state));
  State& s = *inbox.state_;
  // Registrations at this address are stale: their listener is gone, and a
  // sender that found one would reach this inbox. Should this fail, the
  // registration below fails too.
  (void)registry::delete_agents_at(s.address, s.owlery);
  if (options.take_over) {
    if (auto registered = registry::register_agent(*id, s.address, s.pid, s.owlery); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
  } else if (auto registered = registry::register_agent_unless(*id, s.address, s.pid, s.owlery, still_listens);
             !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return inbox;
}

std::expected<bool, Error> Inbox::claim() {
  State& s = *state_;
  if (s.closed) return std::unexpected(closed_error(s.owl_id));
  // The usual answers come from a plain read, so that an inbox that looks
  // often takes the registry's write lock only to change the row.
  if (const auto row = registry::agent_registration(s.owl_id, s.owlery)) {
    if (row->address == s.address && row->pid == s.pid) return true;
    if (still_listens(*row)) return false;
  }
  auto id = OwlId::check(s.owl_id);
  if (!id) return std::unexpected(std::move(id.error()));
  return registry::register_agent_unless(*id, s.address, s.pid, s.owlery, still_listens);
}

std::expected<std::optional<spool::Message>, Error> Inbox::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.closed) {
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (s.first_failure) return std::unexpected(*s.first_failure);
    return std::unexpected(closed_error(s.owl_id));
  }
  return s.handoff.next(after(Clock::now(), timeout), timeout.count() > 0);
}

std::expected<void, Error> Inbox::close() {
  if (!state_) return {};
  State& s = *state_;
  if (!s.closed) {
    s.closed = true;
    // Unregistered first, so that senders from now on queue in the spool.
    auto unregistered = registry::delete_agent_if(s.owl_id, s.address, s.pid, s.owlery);
    s.stopping.store(true);
    // A full wake-up stream has woken the thread already.
    (void)s.wake_out.write_all("x");
    if (s.thread.joinable()) s.thread.join();
    // Also after the thread failed: what next() did not take goes to the
    // next reader at once, not when its lease runs out.
    auto given_back = s.handoff.give_back();
    // The first failure in the order they came: the thread's while it
    // served, the registration's, the thread's while it closed, the
    // give-back's.
    s.first_failure = s.handoff.failure();
    if (!s.first_failure && !unregistered) s.first_failure = std::move(unregistered.error());
    if (!s.first_failure) s.first_failure = std::move(s.close_error);
    if (!s.first_failure && !given_back) s.first_failure = std::move(given_back.error());
    s.thrown = s.handoff.thrown();
    // The ready file stays: a newer inbox for the same owl may have written
    // it since, and its senders go by the registry anyway.
  }
  if (s.thrown) std::rethrow_exception(s.thrown);
  if (s.first_failure) return std::unexpected(*s.first_failure);
  return {};
}

std::vector<Refusal> Inbox::refusals() const { return state_->server.refusals(); }

const std::string& Inbox::owl_id() const noexcept { return state_->owl_id; }
const std::string& Inbox::address() const noexcept { return state_->address; }
const std::filesystem::path& Inbox::perch() const noexcept { return state_->perch; }

}  // namespace zol::inbox

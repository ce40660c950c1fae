// The owl's side of the owl post: one listener, many short connections, all
// served by one thread of the inbox's own, so that senders are answered
// while the caller is busy elsewhere; next() takes what it stored.

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/post.hpp>
#include <zol/registry.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/protocol_stream.hpp"
#include "common/registry_db.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"
#include "platform/socket_owner.hpp"

namespace zol::inbox {
namespace {

using Clock = std::chrono::steady_clock;

// More open connections than this wait in the listener's backlog, so that a
// flood of peers costs bounded memory and descriptors; a silent one among
// them makes way for a newcomer rather than holding it up.
constexpr std::size_t MAX_OPEN_CONNECTIONS = 64;
// A connection parked for room in the memory budget holds a descriptor and
// nothing else: such connections count apart, up to this many, so that
// large frames waiting their turn do not keep a small one in the backlog.
constexpr std::size_t MAX_PARKED_CONNECTIONS = 256;
// Accepts in one wake of next(), so that a flood of connections cannot keep
// it from the ones it holds.
constexpr std::size_t ACCEPTS_PER_WAKE = 256;
// Connections close() takes from the backlog before it stops listening: what
// was queued when it began, within reason; a peer that keeps connecting
// must not keep it open.
constexpr std::size_t MAX_ACCEPTS_ON_CLOSE = 512;
// After an accept fails for lack of descriptors or memory, the listener rests
// this long instead of waking every wait.
constexpr std::chrono::milliseconds ACCEPT_REST{10};
// How long close() keeps trying to end the leases of what next() did not
// take, in a spool that another program holds busy: the next reader would
// otherwise wait for those leases to run out.
constexpr std::chrono::seconds SPOOL_PATIENCE{60};
// One try at storing frames waits at most this long for a spool that is
// busy or held, and the next try comes this much later: in between the
// thread goes on accepting, greeting and reading.
constexpr std::chrono::milliseconds STORE_WAIT{100};
constexpr std::chrono::milliseconds STORE_AGAIN{100};
// A frame read whole is stored within this long, or its connection is
// reset. Its sender, greeted, waits post::ANSWER_TIMEOUT after its last
// byte, so a reset within half of that still finds it waiting, even when
// this thread came to the frame late, and it queues the message itself; a
// frame kept longer would be stored after its sender gave up and queued it
// too.
constexpr auto ANSWER_WITHIN = std::chrono::duration_cast<std::chrono::milliseconds>(post::ANSWER_TIMEOUT) / 2;
// A shared inbox's next() looks at the marker this often for messages that
// senders queued, and leases from the spool at least this often without it,
// for leases that ran out (which leave no marker).
constexpr std::chrono::milliseconds MARKER_LOOK{250};
constexpr std::chrono::milliseconds SPOOL_LOOK{2000};

// A wait "for ever" (milliseconds::max()) must not wrap the clock around
// into the past, which would end it at once.
Clock::time_point after(Clock::time_point start, std::chrono::milliseconds wait) {
  constexpr std::chrono::milliseconds longest = std::chrono::hours(24 * 365);
  return start + std::clamp(wait, std::chrono::milliseconds(0), longest);
}

std::chrono::milliseconds until(Clock::time_point when, Clock::time_point now) {
  return std::max(std::chrono::ceil<std::chrono::milliseconds>(when - now), std::chrono::milliseconds(0));
}

// The loopback address text of the options, with port 0 for the OS to fill.
std::optional<platform::SocketAddress> listen_address(std::string_view address) {
  const std::string text =
      address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]:0" : std::string(address) + ":0";
  auto parsed = platform::parse_socket_address(text);
  if (!parsed || !platform::is_loopback(*parsed)) return std::nullopt;
  return parsed;
}

// What a frame of this announced length may cost while it is read: a small
// one no more than the one chunk every connection may hold anyway; a large
// one up to twice its length, since its text grows by doubling.
std::size_t cost_of(std::uint32_t length) {
  return length <= protocol::FrameReader::CHUNK ? 0 : 2 * std::size_t{length};
}

bool is_busy(const Error& e) { return e.busy(); }

// One accepted connection and the part of its frame read so far.
struct Connection {
  platform::TcpStream stream;
  Clock::time_point deadline;
  protocol::FrameReader frame;
  std::size_t reserved = 0;  // of the memory budget
  bool admitted = false;     // its length is in and the budget has room for it
  bool parked = false;       // waits, unread, for room; its time-out has not started
  bool done = false;         // handed out, or dropped
};

// A frame read whole, with the budget it holds and the connection that
// waits for its acknowledgement until the frame is in the spool.
struct Ready {
  Message message;
  std::size_t reserved = 0;
  platform::TcpStream stream;
  Clock::time_point answer_by;  // stored by then, or the connection is reset
};

std::size_t bytes_of(const Message& m) { return m.body.size() + m.from_id.size(); }

// At most this many messages, and the memory budget's worth of bodies,
// wait in memory for next(); more are stored as pending, and next() leases
// them from the spool.
constexpr std::size_t MAX_HANDOFF = 1024;

enum class Progress { Waiting, Done, Drop };

// Whether the inbox a registration names still listens: its process alive
// and the listener at its address that process's own, as a sender judges it
// before it connects. Where the OS lists the listener without naming its
// holder (Wine's table), a live process is taken for it; where the OS would
// not say, the registration is as good as gone, since no sender uses it.
bool still_listens(const registry::Registration& registration) {
  if (!registration.pid) return false;
  const auto address = platform::parse_socket_address(registration.address);
  return address && platform::owl_listener_at(*address, *registration.pid);
}

}  // namespace

struct Inbox::State {
  // Set before the thread starts, and only read after.
  std::string owl_id;
  std::string address;
  std::filesystem::path perch;
  std::filesystem::path owlery;
  std::uint32_t pid = 0;
  Options options;
  std::size_t budget = 0;  // bytes that frames being read, and read, may hold

  // The thread's own.
  std::size_t reserved = 0;  // of the budget, now
  platform::TcpListener listener;
  std::vector<Connection> connections;  // in accept order
  std::vector<Ready> ready;             // read whole, not in the spool yet, oldest first
  std::size_t ready_bytes = 0;          // what their messages hold
  Clock::time_point store_again{};      // the next try at a spool found busy
  std::optional<Error> store_error;     // why the last try failed
  std::size_t unkept = 0;               // frames read while closing, reset unstored
  Clock::time_point accept_rest_until{};
  std::optional<db::Connection> spool;
  platform::TcpStream wake_in;
  std::optional<Error> close_error;  // read by close() after the join

  // Shared with the caller, under `mutex`.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<spool::Message> handoff;  // in the spool, leased to this inbox, for next()
  std::size_t handoff_bytes = 0;
  bool spilled = false;  // messages it stored as pending wait for next() in the spool
  std::optional<Error> failure;
  std::exception_ptr thrown;
  std::vector<Refusal> refused;

  std::atomic<bool> stopping{false};
  platform::TcpStream wake_out;  // a byte here wakes the thread
  std::thread thread;
  bool closed = false;  // the caller's

  // Reads what has arrived on one connection, without waiting. A frame too
  // large for the budget left is parked after its length, its bytes left
  // with the OS, so what peers announce never costs more than the budget.
  Progress read_from(Connection& c) {
    for (;;) {
      if (c.parked) return Progress::Waiting;
      const std::span<char> room = c.frame.buffer();
      const auto got = c.stream.read_some(room);
      if (!got) return got.error() == std::errc::timed_out ? Progress::Waiting : Progress::Drop;
      if (*got == 0) return Progress::Drop;  // ended mid-frame
      c.frame.commit(*got);
      switch (c.frame.state()) {
        case protocol::FrameReader::State::NeedMore:
          if (!c.admitted && c.frame.announced_length()) {
            const std::size_t cost = cost_of(*c.frame.announced_length());
            if (reserved + cost > budget) {
              c.parked = true;
              return Progress::Waiting;
            }
            reserved += cost;
            c.reserved = cost;
            c.admitted = true;
          }
          continue;
        case protocol::FrameReader::State::Done: {
          auto message = c.frame.take_message();
          ready_bytes += bytes_of(message);
          ready.push_back({std::move(message), std::exchange(c.reserved, 0), std::move(c.stream),
                           after(Clock::now(), ANSWER_WITHIN)});
          return Progress::Done;
        }
        case protocol::FrameReader::State::TooLarge:
          return Progress::Drop;
      }
    }
  }

  // With a reset, so that a sender still writing fails and queues instead
  // of being told its frame went through.
  void drop(Connection& c) {
    reserved -= std::exchange(c.reserved, 0);
    // Its bytes go now, not when the connection leaves the list: the budget
    // it gave back may be taken by the next one within the same pass. Moved
    // out, since assigning an empty reader would keep the text's capacity.
    { const auto gone = std::move(c.frame); }
    c.stream.reset();
    c.done = true;
  }

  void settle(Connection& c, Progress p) {
    if (p == Progress::Drop) {
      drop(c);
    } else if (p == Progress::Done) {
      c.done = true;
    }
  }

  void erase_done() {
    std::erase_if(connections, [](const Connection& c) { return c.done; });
  }

  // Parked frames, oldest first, as the budget has room; each one's read
  // time-out starts now.
  void admit_parked(Clock::time_point now, Clock::time_point latest) {
    for (auto& c : connections) {
      if (!c.parked) continue;
      const std::size_t cost = cost_of(*c.frame.announced_length());
      if (reserved + cost > budget) break;
      reserved += cost;
      c.reserved = cost;
      c.admitted = true;
      c.parked = false;
      c.deadline = std::min(after(now, options.read_timeout), latest);
      settle(c, read_from(c));
    }
    erase_done();
  }

  // Connections whose time is up are read once more first: a listener that
  // was busy elsewhere must not lose a frame that came in time.
  void expire(Clock::time_point now) {
    for (auto& c : connections) {
      if (c.done || c.parked || c.deadline > now) continue;
      const Progress p = read_from(c);
      settle(c, p == Progress::Waiting && !c.parked ? Progress::Drop : p);
    }
    erase_done();
  }

  // Makes room for one more connection by dropping the oldest that has sent
  // nothing at all; false when every one has.
  bool shed_idle() {
    for (auto& c : connections) {
      if (c.done || c.parked || c.frame.started()) continue;
      // A last look, so that bytes that came just now are not thrown away.
      const Progress p = read_from(c);
      if (p == Progress::Waiting && c.frame.started()) continue;
      settle(c, p == Progress::Waiting ? Progress::Drop : p);
      erase_done();
      return true;
    }
    return false;
  }

  std::size_t reading() const {
    return static_cast<std::size_t>(std::ranges::count_if(connections, [](const Connection& c) { return !c.parked; }));
  }

  bool can_accept() const {
    if (connections.size() >= MAX_OPEN_CONNECTIONS + MAX_PARKED_CONNECTIONS) return false;
    // Frames that wait for a busy spool hold memory until they are stored
    // or dropped; newcomers wait with the OS meanwhile.
    if (ready_bytes >= budget) return false;
    if (reading() < MAX_OPEN_CONNECTIONS) return true;
    return std::ranges::any_of(connections, [](const Connection& c) { return !c.parked && !c.frame.started(); });
  }

  // The user at the far end when it is not this process's (empty when its
  // process cannot be found); none when the connection may be read. A far
  // end the OS lists without naming its process is read: the OS cannot
  // tell, and refusing would stop every live delivery there.
  static std::optional<std::string> stranger_at(const platform::TcpStream& stream) {
    const auto local = stream.local_address();
    const auto remote = stream.peer_address();
    if (!local || !remote) return std::string();
    const auto user = platform::peer_user(*local, *remote);
    if (user) return user->ours ? std::nullopt : std::optional(user->id);
    if (user.error() == std::errc::operation_not_supported) return std::nullopt;
    return std::string();
  }

  void refuse(std::string user) {
    const std::lock_guard lock(mutex);
    const auto known = std::ranges::find(refused, user, &Refusal::user);
    if (known != refused.end()) {
      ++known->count;
    } else {
      refused.push_back(Refusal{.user = std::move(user), .count = 1});
    }
  }

  void accept_waiting(Clock::time_point now, std::size_t open_cap, std::size_t limit) {
    for (std::size_t n = 0; n < limit; ++n) {
      if (connections.size() >= open_cap + MAX_PARKED_CONNECTIONS) return;
      if (reading() >= open_cap && !shed_idle()) return;
      auto stream = listener.accept(std::chrono::milliseconds(0));
      if (!stream) {
        if (stream.error() != std::errc::timed_out) accept_rest_until = now + ACCEPT_REST;
        return;
      }
      // Should this process die before the frame is in the spool, the
      // sender reads a reset, or, where the OS ends a dead process's
      // connections in order, an end after the greeting: either way it
      // queues its message itself.
      stream->reset_on_close(true);
      if (auto stranger = stranger_at(*stream)) {
        // Unread: nothing another user's process wrote reaches the owl.
        stream->reset();
        refuse(std::move(*stranger));
        continue;
      }
      // Before any byte is read, so that no frame leaves the OS's hands
      // ungreeted; after the look, since a sender that closed without
      // reading answers the byte with a reset, and its socket then leaves
      // the table that the look reads.
      stream->set_write_timeout(std::chrono::milliseconds(0));
      if (!stream->write_all(std::string_view(&protocol::GREETING, 1))) {
        stream->reset();
        continue;
      }
      stream->set_read_timeout(std::chrono::milliseconds(0));
      Connection& c = connections.emplace_back(Connection{std::move(*stream), after(now, options.read_timeout),
                                                          protocol::FrameReader(options.max_frame_bytes)});
      // Senders write at once after connecting: their frame is usually
      // there already, which saves a wait.
      settle(c, read_from(c));
      erase_done();
    }
  }

  // Waits up to `wait_until` for the listener (when `listen`), the
  // connections being read or a wake, and reads what came.
  std::expected<bool, Error> wait_and_read(Clock::time_point wait_until, bool listen) {
    const auto now = Clock::now();
    std::vector<const platform::TcpStream*> streams;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (connections[i].parked) continue;
      wait_until = std::min(wait_until, connections[i].deadline);
      streams.push_back(&connections[i].stream);
      which.push_back(i);
    }
    streams.push_back(&wake_in);
    auto readiness = platform::wait_readable(listen ? &listener : nullptr, streams, until(wait_until, now));
    if (!readiness) return std::unexpected(Error::os("wait for senders on " + address, readiness.error()));
    // Each connection is read where it stands in accept order; those
    // accepted now come after all of them.
    for (const std::size_t i : readiness->streams) {
      if (i < which.size()) {
        settle(connections[which[i]], read_from(connections[which[i]]));
      } else {
        std::array<char, 64> bytes;
        while (wake_in.read_some(bytes).value_or(0) > 0) {
        }
      }
    }
    erase_done();
    return readiness->listener;
  }

  // The frames read whole into the spool in one transaction, in one short
  // try, each given its id, time and (the first `leased`) lease.
  std::expected<void, Error> store(std::span<Message> frames, std::size_t leased) {
    const db::WaitLimit short_waits(STORE_WAIT);
    const std::int64_t until_ms =
        spool::unix_now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(options.lease).count();
    return db::retry_while_held([&]() -> std::expected<void, Error> {
      if (!spool) {
        auto opened = spool::open_spool(perch);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (auto made = spool::ensure_leases(*opened); !made) return std::unexpected(std::move(made.error()));
        spool.emplace(std::move(*opened));
      }
      auto stored = spool::insert_received(*spool, frames, leased, until_ms, pid);
      // Opened afresh next time, whatever went wrong.
      if (!stored && !is_busy(stored.error())) spool.reset();
      return stored;
    });
  }

  // The frames whose senders are about to stop waiting leave memory with a
  // reset, so that their senders queue them.
  void reset_unanswered(Clock::time_point now, bool closing) {
    std::erase_if(ready, [&](Ready& r) {
      if (r.answer_by > now) return false;
      r.stream.reset();
      reserved -= std::exchange(r.reserved, 0);
      ready_bytes -= bytes_of(r.message);
      if (closing) ++unkept;
      return true;
    });
  }

  // When the thread next has to look at the frames that wait for the spool.
  Clock::time_point next_store_look() const {
    return ready.empty() ? Clock::time_point::max() : std::min(store_again, ready.front().answer_by);
  }

  // Frames read whole go to the spool, and only then is each sender told.
  // As many as next() has room for wait in memory, leased to this inbox;
  // the rest (all of them when closing) are stored as pending. A busy spool
  // is tried again STORE_AGAIN later, and what it has not taken by a
  // frame's answer_by is dropped with a reset.
  void commit(bool closing) {
    if (ready.empty()) return;
    if (Clock::now() < store_again) {
      reset_unanswered(Clock::now(), closing);
      return;
    }
    std::vector<Message> frames;
    frames.reserve(ready.size());
    for (auto& r : ready) frames.push_back(std::move(r.message));
    std::size_t room = 0;
    // Shared: every frame waits in the spool for whichever reader leases it.
    if (!closing && !options.shared) {
      const std::lock_guard lock(mutex);
      std::size_t bytes = handoff_bytes;
      while (room < frames.size() && handoff.size() + room < MAX_HANDOFF) {
        bytes += bytes_of(frames[room]);
        if (bytes > budget && room > 0) break;
        ++room;
      }
    }
    auto stored = store(frames, room);
    if (!stored && is_busy(stored.error())) {
      for (std::size_t k = 0; k < frames.size(); ++k) ready[k].message = std::move(frames[k]);
      store_error = std::move(stored.error());
      store_again = Clock::now() + STORE_AGAIN;
      reset_unanswered(Clock::now(), closing);
      return;
    }
    for (auto& r : ready) reserved -= std::exchange(r.reserved, 0);
    ready_bytes = 0;
    if (!stored) {
      // Not stored: the senders read a reset and queue their messages.
      for (auto& r : ready) r.stream.reset();
      if (closing) unkept += ready.size();
      ready.clear();
      store_error = std::move(stored.error());
      return;
    }
    // Before the answers: a sender told its message is stored may next ask
    // whether messages wait, and must be told yes.
    if (room < frames.size()) spool::touch_has_messages(perch);
    for (auto& r : ready) {
      // A sender that did not wait for the answer is no reason to doubt the
      // stored frame.
      (void)r.stream.write_all(std::string_view(&protocol::ACK, 1));
      r.stream.reset_on_close(false);
      r.stream.close();
    }
    ready.clear();
    if (room == 0 && closing) return;
    {
      const std::lock_guard lock(mutex);
      for (std::size_t k = 0; k < room; ++k) {
        handoff_bytes += bytes_of(frames[k]);
        handoff.push_back(std::move(frames[k]));
      }
      if (room < frames.size()) spilled = true;
    }
    arrived.notify_all();
  }

  // next() of a shared inbox; below.
  std::expected<std::optional<spool::Message>, Error> next_shared(Clock::time_point deadline, bool wait);

  // The thread's work until close() asks it to stop, then the close.
  void serve() {
    try {
      for (;;) {
        const auto now = Clock::now();
        admit_parked(now, Clock::time_point::max());
        expire(now);
        commit(false);
        if (stopping.load()) break;
        auto wait_until = std::min(after(now, std::chrono::milliseconds::max()), next_store_look());
        const bool listening = can_accept();
        const bool resting = now < accept_rest_until;
        if (listening && resting) wait_until = std::min(wait_until, accept_rest_until);
        auto acceptable = wait_and_read(wait_until, listening && !resting);
        if (!acceptable) {
          fail(std::move(acceptable.error()), nullptr);
          return;
        }
        if (*acceptable) accept_waiting(Clock::now(), MAX_OPEN_CONNECTIONS, ACCEPTS_PER_WAKE);
      }
      close_down();
    } catch (...) {
      fail(std::nullopt, std::current_exception());
    }
  }

  // Serving ends: what was read and not stored is dropped, so its senders
  // queue; next() reports why.
  void fail(std::optional<Error> error, std::exception_ptr exception) noexcept {
    for (auto& c : connections) drop(c);
    connections.clear();
    for (auto& r : ready) r.stream.reset();
    ready.clear();
    ready_bytes = 0;
    reserved = 0;
    listener.close();
    {
      const std::lock_guard lock(mutex);
      failure = std::move(error);
      thrown = std::move(exception);
    }
    arrived.notify_all();
  }

  // Senders whose connection the OS has made may be waiting for their
  // answer: what waits in the backlog is taken, then the listener closes,
  // so that a peer that keeps connecting is refused and queues rather than
  // holding close. Every connection held is read to its end or its read
  // time-out, the whole of it bounded by one read time-out from here: a
  // frame whose last bytes arrive while closing is kept, not dropped. A
  // busy spool is tried until each frame's answer_by, as while serving.
  void close_down() {
    const auto start = Clock::now();
    accept_waiting(start, MAX_ACCEPTS_ON_CLOSE, MAX_ACCEPTS_ON_CLOSE);
    listener.close();
    const auto latest = after(start, options.read_timeout);
    for (;;) {
      const auto now = Clock::now();
      admit_parked(now, latest);
      expire(now);
      commit(true);
      // Parked ones wait for the budget that frames not yet stored hold.
      const bool only_parked = std::ranges::all_of(connections, [](const Connection& c) { return c.parked; });
      if (now >= latest || (only_parked && ready.empty())) {
        for (auto& c : connections) drop(c);
        connections.clear();
      }
      if (connections.empty() && ready.empty()) break;
      const auto wait_until = std::min(connections.empty() ? Clock::time_point::max() : latest, next_store_look());
      if (auto waited = wait_and_read(wait_until, false); !waited) {
        close_error = std::move(waited.error());
        break;
      }
    }
    for (auto& c : connections) drop(c);
    connections.clear();
    for (auto& r : ready) r.stream.reset();
    unkept += ready.size();
    ready.clear();
    ready_bytes = 0;
    reserved = 0;
    if (unkept > 0 && store_error && !close_error) {
      close_error = std::move(*store_error)
                        .within(std::to_string(unkept) + " message(s) read while closing are not in the spool of " +
                                owl_id + " (their senders were told to queue them)");
    }
    // What next() did not take goes to the next reader at once, not when
    // its lease runs out; one another reader has since stays its.
    std::vector<std::string> leases;
    {
      const std::lock_guard lock(mutex);
      for (const auto& m : handoff) leases.push_back(m.lease);
      handoff.clear();
      handoff_bytes = 0;
    }
    if (leases.empty()) return;
    const auto give_up = Clock::now() + SPOOL_PATIENCE;
    for (;;) {
      auto released = spool::release_leases(owl_id, leases);
      if (released) return;
      if (!is_busy(released.error()) || Clock::now() >= give_up) {
        if (!close_error) close_error = std::move(released.error());
        return;
      }
    }
  }
};

Inbox::Inbox(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Inbox::Inbox(Inbox&&) noexcept = default;
Inbox& Inbox::operator=(Inbox&& other) noexcept {
  if (this != &other) {
    // As the destructor: no one is left to tell.
    (void)close();
    state_ = std::move(other.state_);
  }
  return *this;
}
// What close() would report has no one to go to here; a caller who cares
// closes first.
Inbox::~Inbox() { (void)close(); }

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
  auto state = std::make_unique<State>();
  state->owl_id = id->text();
  state->options = options;
  // Room for at least one frame of the largest size, whatever was asked.
  state->budget = options.memory_budget == 0 ? 4 * options.max_frame_bytes
                                             : std::max(options.memory_budget, 2 * options.max_frame_bytes);
  state->pid = platform::current_process_id();
  state->owlery = home::owlery_dir();
  auto perch = owl_id::make_perch(*id, state->owlery);
  if (!perch) return std::unexpected(std::move(perch.error()));
  state->perch = std::move(*perch);
  // What an inbox of a process that is gone (killed, crashed) held goes to
  // the next reader now, not when its lease runs out. Should the spool not
  // be readable now, those leases still run out in their time.
  (void)spool::give_back_orphaned_leases(state->owl_id);
  auto listener = platform::TcpListener::bind(*address);
  if (!listener) return std::unexpected(Error::os("listen on " + options.address, listener.error()));
  state->listener = std::move(*listener);
  state->address = platform::format_socket_address(state->listener.local_address());
  auto wake = platform::stream_pair();
  if (!wake) return std::unexpected(Error::os("make the inbox's wake-up", wake.error()));
  state->wake_in = std::move(wake->first);
  state->wake_in.set_read_timeout(std::chrono::milliseconds(0));
  state->wake_out = std::move(wake->second);
  state->wake_out.set_write_timeout(std::chrono::milliseconds(0));
  const auto ready = layout::ready_in(state->perch);
  if (auto written = platform::write_file_no_follow(ready, ""); !written) {
    return std::unexpected(Error::os("write " + platform::path_to_utf8(ready), written.error()));
  }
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
  if (s.closed) {
    return std::unexpected(
        Error::os("the inbox of " + s.owl_id + " is closed", std::make_error_code(std::errc::not_connected)));
  }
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

// A shared inbox keeps nothing for next(): each call leases the oldest
// waiting message from the spool, as any other reader would, when the
// inbox's thread stored one, when the marker says a sender queued one, and
// now and then regardless.
std::expected<std::optional<spool::Message>, Error> Inbox::State::next_shared(Clock::time_point deadline, bool wait) {
  State& s = *this;
  auto look_at_marker = Clock::now();
  auto look_at_spool = look_at_marker;
  std::unique_lock lock(s.mutex);
  for (;;) {
    auto now = Clock::now();
    bool look = s.spilled || now >= look_at_spool;
    if (!look && now >= look_at_marker) {
      lock.unlock();
      look = spool::has_waiting_messages(s.owl_id);
      lock.lock();
      look_at_marker = now + MARKER_LOOK;
    }
    if (look) {
      // Leased outside the lock: the thread must not wait for the spool.
      s.spilled = false;
      lock.unlock();
      auto leased = spool::lease_held(s.owl_id, s.options.lease, 1, s.budget, s.pid);
      lock.lock();
      now = Clock::now();
      look_at_spool = now + SPOOL_LOOK;
      if (!leased) {
        if (!is_busy(leased.error())) return std::unexpected(std::move(leased.error()));
        // Held busy: tried again at the next look.
        look_at_spool = now + MARKER_LOOK;
      } else if (!leased->empty()) {
        return std::move(leased->front());
      }
    }
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (s.failure) return std::unexpected(*s.failure);
    if (!wait || now >= deadline) return std::nullopt;
    if (!s.spilled) s.arrived.wait_until(lock, std::min({deadline, look_at_marker, look_at_spool}));
  }
}

std::expected<std::optional<spool::Message>, Error> Inbox::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.closed) {
    return std::unexpected(
        Error::os("the inbox of " + s.owl_id + " is closed", std::make_error_code(std::errc::not_connected)));
  }
  const auto deadline = after(Clock::now(), timeout);
  if (s.options.shared) return s.next_shared(deadline, timeout.count() > 0);
  std::unique_lock lock(s.mutex);
  for (;;) {
    if (!s.handoff.empty()) {
      spool::Message m = std::move(s.handoff.front());
      s.handoff.pop_front();
      s.handoff_bytes -= m.body.size() + m.from_id.size();
      return m;
    }
    if (s.spilled) {
      // Leased outside the lock: the thread must not wait for the spool.
      s.spilled = false;
      lock.unlock();
      auto leased = spool::lease_held(s.owl_id, s.options.lease, MAX_HANDOFF, s.budget, s.pid);
      lock.lock();
      if (!leased) {
        s.spilled = true;
        if (!is_busy(leased.error())) return std::unexpected(std::move(leased.error()));
      } else {
        // Stored before anything in memory now: older ids go first.
        s.spilled = s.spilled || leased->size() >= MAX_HANDOFF;
        for (auto it = leased->rbegin(); it != leased->rend(); ++it) {
          s.handoff_bytes += it->body.size() + it->from_id.size();
          s.handoff.push_front(std::move(*it));
        }
        if (!s.handoff.empty()) continue;
      }
    }
    if (s.thrown) std::rethrow_exception(s.thrown);
    if (s.failure) return std::unexpected(*s.failure);
    if (timeout.count() <= 0 || Clock::now() >= deadline) return std::nullopt;
    s.arrived.wait_until(lock, deadline);
  }
}

std::expected<void, Error> Inbox::close() {
  if (!state_ || state_->closed) return {};
  State& s = *state_;
  s.closed = true;
  // Unregistered first, so that senders from now on queue in the spool.
  auto result = registry::delete_agent_if(s.owl_id, s.address, s.pid, s.owlery);
  s.stopping.store(true);
  // A full wake-up stream has woken the thread already.
  (void)s.wake_out.write_all("x");
  if (s.thread.joinable()) s.thread.join();
  if (s.close_error && result) result = std::unexpected(std::move(*s.close_error));
  // The ready file stays: a newer inbox for the same owl may have written
  // it since, and its senders go by the registry anyway.
  return result;
}

std::vector<Refusal> Inbox::refusals() const {
  const std::lock_guard lock(state_->mutex);
  return state_->refused;
}

const std::string& Inbox::owl_id() const noexcept { return state_->owl_id; }
const std::string& Inbox::address() const noexcept { return state_->address; }
const std::filesystem::path& Inbox::perch() const noexcept { return state_->perch; }

}  // namespace zol::inbox

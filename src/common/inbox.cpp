// The owl's side of the owl post: one listener, many short connections, all
// served from the caller's thread inside next().

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/registry.hpp>

#include "common/layout.hpp"
#include "common/owl_id.hpp"
#include "common/protocol_stream.hpp"
#include "common/registry_db.hpp"
#include "common/spool_db.hpp"
#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/process.hpp"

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
// How long close() keeps trying a spool that another program holds busy:
// these senders were told Live, so it waits well past one busy budget.
constexpr std::chrono::seconds SPOOL_PATIENCE{60};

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

bool is_busy(const Error& e) {
  const int primary = e.sqlite_code() & 0xff;
  return e.held() || primary == 5 /* SQLITE_BUSY */ || primary == 6 /* SQLITE_LOCKED */;
}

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

// A frame read whole, with the budget it holds until it is handed out.
struct Ready {
  protocol::Message message;
  std::size_t reserved = 0;
};

enum class Progress { Waiting, Done, Drop };

}  // namespace

struct Inbox::State {
  std::string owl_id;
  std::string address;
  std::filesystem::path perch;
  std::filesystem::path owlery;
  std::uint32_t pid = 0;
  Options options;
  std::size_t budget = 0;    // bytes that frames being read, and read, may hold
  std::size_t reserved = 0;  // of it, now
  platform::TcpListener listener;
  std::vector<Connection> connections;  // in accept order
  std::deque<Ready> ready;
  Clock::time_point accept_rest_until{};
  bool closed = false;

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
        case protocol::FrameReader::State::Done:
          ready.push_back({c.frame.take_message(), std::exchange(c.reserved, 0)});
          return Progress::Done;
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
    if (reading() < MAX_OPEN_CONNECTIONS) return true;
    return std::ranges::any_of(connections, [](const Connection& c) { return !c.parked && !c.frame.started(); });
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
      stream->set_read_timeout(std::chrono::milliseconds(0));
      Connection& c = connections.emplace_back(Connection{std::move(*stream), after(now, options.read_timeout),
                                                          protocol::FrameReader(options.max_frame_bytes)});
      // Senders write at once after connecting: their frame is usually
      // there already, which saves a wait.
      settle(c, read_from(c));
      erase_done();
    }
  }

  // Waits up to `wait_until` for the listener (when `listen`) or the
  // connections being read, and reads what came.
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
    auto readiness = platform::wait_readable(listen ? &listener : nullptr, streams, until(wait_until, now));
    if (!readiness) return std::unexpected(Error::os("wait for senders on " + address, readiness.error()));
    // Each connection is read where it stands in accept order; those
    // accepted now come after all of them.
    for (const std::size_t i : readiness->streams) {
      if (i < which.size()) settle(connections[which[i]], read_from(connections[which[i]]));
    }
    erase_done();
    return readiness->listener;
  }

  // Frames read whole go to the spool in one transaction, retried while
  // another program holds the spool busy.
  std::expected<void, Error> spool_ready() {
    std::vector<protocol::Message> kept;
    kept.reserve(ready.size());
    for (auto& r : ready) kept.push_back(std::move(r.message)), reserved -= r.reserved;
    ready.clear();
    const auto give_up = Clock::now() + SPOOL_PATIENCE;
    for (;;) {
      auto stored = spool::insert_messages(perch, kept);
      if (stored || !is_busy(stored.error()) || Clock::now() >= give_up) return stored;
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
  auto listener = platform::TcpListener::bind(*address);
  if (!listener) return std::unexpected(Error::os("listen on " + options.address, listener.error()));
  state->listener = std::move(*listener);
  state->address = platform::format_socket_address(state->listener.local_address());
  const auto ready = layout::ready_in(state->perch);
  if (auto written = platform::write_file_no_follow(ready, ""); !written) {
    return std::unexpected(Error::os("write " + platform::path_to_utf8(ready), written.error()));
  }
  if (auto registered = registry::register_agent(*id, state->address, state->pid, state->owlery); !registered) {
    return std::unexpected(std::move(registered.error()));
  }
  return Inbox(std::move(state));
}

std::expected<std::optional<protocol::Message>, Error> Inbox::next(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.closed) {
    return std::unexpected(
        Error::os("the inbox of " + s.owl_id + " is closed", std::make_error_code(std::errc::not_connected)));
  }
  const auto deadline = after(Clock::now(), timeout);
  for (;;) {
    auto now = Clock::now();
    s.admit_parked(now, Clock::time_point::max());
    s.expire(now);
    if (!s.ready.empty()) {
      Ready r = std::move(s.ready.front());
      s.ready.pop_front();
      s.reserved -= r.reserved;
      return std::move(r.message);
    }
    if (now >= deadline && timeout.count() > 0) return std::nullopt;

    auto wait_until = deadline;
    const bool listening = s.can_accept();
    const bool resting = now < s.accept_rest_until;
    if (listening && resting) wait_until = std::min(wait_until, s.accept_rest_until);
    auto acceptable = s.wait_and_read(wait_until, listening && !resting);
    if (!acceptable) return std::unexpected(std::move(acceptable.error()));
    if (*acceptable) s.accept_waiting(Clock::now(), MAX_OPEN_CONNECTIONS, ACCEPTS_PER_WAKE);

    if (s.ready.empty() && timeout.count() <= 0) return std::nullopt;
  }
}

std::expected<void, Error> Inbox::close() {
  if (!state_ || state_->closed) return {};
  State& s = *state_;
  s.closed = true;
  // Unregistered first, so that senders from now on queue in the spool.
  auto result = registry::delete_agent_if(s.owl_id, s.address, s.pid, s.owlery);
  // Senders whose connection the OS has made may have been told Live: what
  // waits in the backlog is taken, then the listener closes, so that a peer
  // that keeps connecting is refused and queues rather than holding close.
  const auto start = Clock::now();
  s.accept_waiting(start, MAX_ACCEPTS_ON_CLOSE, MAX_ACCEPTS_ON_CLOSE);
  s.listener.close();
  // Every connection held is read to its end or its read time-out, the
  // whole of it bounded by one read time-out from here: a frame whose last
  // bytes arrive while closing is kept, not dropped.
  const auto latest = after(start, s.options.read_timeout);
  for (;;) {
    const auto now = Clock::now();
    s.admit_parked(now, latest);
    s.expire(now);
    if (s.connections.empty()) break;
    const bool only_parked = std::ranges::all_of(s.connections, [](const Connection& c) { return c.parked; });
    if (only_parked && !s.ready.empty()) {
      // What was read holds the budget that the parked ones wait for.
      if (auto kept = s.spool_ready(); !kept && result) result = std::unexpected(std::move(kept.error()));
      continue;
    }
    if (now >= latest || only_parked) {
      for (auto& c : s.connections) s.drop(c);
      s.connections.clear();
      break;
    }
    if (auto waited = s.wait_and_read(latest, false); !waited) {
      if (result) result = std::unexpected(std::move(waited.error()));
      for (auto& c : s.connections) s.drop(c);
      s.connections.clear();
      break;
    }
  }
  if (auto kept = s.spool_ready(); !kept && result) result = std::unexpected(std::move(kept.error()));
  // The ready file stays: a newer inbox for the same owl may have written
  // it since, and its senders go by the registry anyway.
  return result;
}

const std::string& Inbox::owl_id() const noexcept { return state_->owl_id; }
const std::string& Inbox::address() const noexcept { return state_->address; }
const std::filesystem::path& Inbox::perch() const noexcept { return state_->perch; }

}  // namespace zol::inbox

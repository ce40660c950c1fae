// Messages per second from 8 sender processes into one inbox, through the
// library (deliver into Inbox::next, acknowledged once the inbox has stored
// each frame in the spool) and, as the floor, the same work on the raw APIs:
// per message a registry lookup on SQLite, a connect, the check of the
// listener's owner, a write of the frame, the read of the greeting (0x05),
// a write of the message id's trailer, a shutdown and a read of the answer
// (0x06); on the other end a poll-accept-read loop that greets each
// connection, and stores the frames that completed together, each with its
// message id, in one transaction and only then answers. The same floor
// without the message id (no trailer, no id's row) places what the id costs.
// The floor of the one-way delivery (no store, no answer) runs beside them,
// and two raw runs between the two place the difference.
// Runs alternate so that the machine's load falls on all alike. Linux only.
//
//   bench_live [senders=8] [messages per sender=1000] [rounds=7] [all|raw]
//   bench_live latency [senders=8] [messages a second per sender=50] [seconds=10] [rounds=3] [drain|sleep]
//
// The second form times each acknowledgement while the application is
// busy: it calls next() once a second (drain: takes all that waits, then
// acknowledges it in one group) or never (sleep).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <zol/home.hpp>
#include <zol/inbox.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>
#include <zol/receipts.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "platform/fs.hpp"
#include "platform/net.hpp"
#include "platform/socket_owner.hpp"
#include "raw_registry.hpp"
#include "raw_spool.hpp"
#include "raw_wire.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using zol::bench::record;
using zol::bench::record_at;

constexpr const char* OWL = "bench-owl";
constexpr const char* SENDER = "ostrel-sync-prompt";
const std::string BODY(1341, 'e');  // as long as the sync prompt envelope
constexpr char GREETING = '\x05';
constexpr char ACK = '\x06';
constexpr std::string_view MESSAGE_ID_MARKER = "__MESSAGE_ID__:";
// The application's group of acknowledgements, in the run that makes them.
constexpr std::size_t ACK_GROUP = 256;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_live: %s\n", what.c_str());
  std::exit(1);
}

fs::path perch() { return zol::home::owlery_dir() / OWL; }
fs::path spool_file() { return perch() / "spool.db"; }

// --- the raw sender ----------------------------------------------------------

bool raw_lookup(const std::string& owlery, std::string& address, std::int64_t& pid) {
  auto found = zol::bench::raw_agent_registration(owlery, OWL);
  if (found.address.empty()) return false;
  address = std::move(found.address);
  pid = found.pid;
  return true;
}

std::string frame_bytes() {
  std::string text = "__REPLY_TO__:";
  text.append(SENDER).append("\n").append(BODY).append("\n");
  return record(text);
}

// What a raw sender does beyond the one-way delivery (lookup, connect,
// write, close).
struct SendSteps {
  bool owner = true;   // the check of the listener's owner after the connect
  bool answer = true;  // the shutdown and the read of the greeting and the answer
  bool id = true;      // with the answer: the greeting read first, then the message id's trailer written
};

// Reads exactly `n` bytes (a blocking socket); false on an end or an error.
bool read_exactly(int fd, char* into, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, into, n, 0);
    if (got <= 0) return false;
    into += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// With the answer, `write_to_ack` gets the time from the end of the write to
// the answer.
bool raw_deliver(const std::string& owlery, SendSteps steps, double* write_to_ack = nullptr) {
  std::string address;
  std::int64_t pid = 0;
  if (!raw_lookup(owlery, address, pid)) return false;
  const auto colon = address.rfind(':');
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &sin.sin_addr) != 1) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  if (ok && steps.owner) {
    // The same netlink and /proc look the library makes: the library's own call.
    zol::platform::SocketAddress owner_address;
    std::memcpy(owner_address.bytes.data(), &sin.sin_addr, 4);
    owner_address.port = ntohs(sin.sin_port);
    const auto held = zol::platform::listener_held_by(owner_address, static_cast<std::uint32_t>(pid));
    ok = held && *held;
  }
  if (ok) {
    const std::string frame = frame_bytes();
    ok = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  if (ok && steps.answer) {
    // Greeted, a sender tells the message's id after the frame; one without
    // an id shuts its side at once and reads both bytes after.
    char answer[2] = {};
    if (steps.id) {
      ok = read_exactly(fd, answer, 1) && answer[0] == GREETING;
      const std::string trailer = record(std::string(MESSAGE_ID_MARKER) + zol::new_message_id());
      ok = ok && ::send(fd, trailer.data(), trailer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(trailer.size());
    }
    ok = ok && ::shutdown(fd, SHUT_WR) == 0;
    const auto written = Clock::now();
    ok = ok && (steps.id ? read_exactly(fd, answer + 1, 1) : read_exactly(fd, answer, 2)) && answer[0] == GREETING &&
         answer[1] == ACK;
    if (write_to_ack) *write_to_ack = std::chrono::duration<double>(Clock::now() - written).count();
  }
  ::close(fd);
  return ok;
}

// --- the raw receiver --------------------------------------------------------

struct RawConn {
  int fd;
  std::string bytes;
  bool ended = false;  // the sender shut its side
};

int raw_listen(std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sin), len) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    fail(std::string("listen: ") + std::strerror(errno));
  }
  address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  return fd;
}

enum class Read { More, Whole, Gone };

// Reads what is there. `greeted`: the sender may follow its frame with the
// message id's trailer, so the frame is whole with the trailer, or with the
// sender's end; else as soon as the frame is in.
Read raw_read(RawConn& c, bool greeted) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return Read::Gone;
    if (n == 0) {
      c.ended = true;
      break;
    }
    c.bytes.append(buf, static_cast<std::size_t>(n));
    if (!greeted && record_at(c.bytes, 0)) return Read::Whole;
  }
  const auto frame = record_at(c.bytes, 0);
  if (!frame) return c.ended ? Read::Gone : Read::More;
  if (!greeted) return Read::Whole;
  if (record_at(c.bytes, *frame)) return Read::Whole;
  if (c.ended) return c.bytes.size() == *frame ? Read::Whole : Read::Gone;
  return Read::More;
}

// The message id a trailer after the frame gives, as the inbox takes it:
// the marker, then 1 to 128 printable characters; empty without one.
std::string_view message_id_of(std::string_view bytes) {
  const std::size_t frame = *record_at(bytes, 0);
  if (bytes.size() == frame) return {};
  std::string_view text = bytes.substr(frame + 4);
  if (!text.starts_with(MESSAGE_ID_MARKER)) fail("raw receiver: a trailer without the message id's marker");
  text.remove_prefix(MESSAGE_ID_MARKER.size());
  if (text.empty() || text.size() > zol::MAX_MESSAGE_ID ||
      std::ranges::any_of(text, [](char ch) { return ch < ' ' || ch > '~'; })) {
    fail("raw receiver: not a message id");
  }
  return text;
}

// The spool as the library makes it: the same flags, extended result codes,
// busy timeout, auto_vacuum before the switch to WAL (its answer checked),
// busy_timeout again, the version read, then the tables of layout version 2
// in one transaction. Kept open, as the inbox keeps its own.
struct RawSpool {
  sqlite3* db = nullptr;
  std::uint32_t holder = static_cast<std::uint32_t>(::getpid());

  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(std::string("raw spool: ") + sqlite3_errmsg(db));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      fail(std::string("raw spool: ") + sqlite3_errmsg(db));
    }
    return stmt;
  }
  void done(sqlite3_stmt* stmt, const char* what) {
    if (sqlite3_step(stmt) != SQLITE_DONE) fail(std::string(what) + ": " + sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }

  void open() {
    fs::create_directories(perch());
    sqlite3_open_v2(spool_file().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA auto_vacuum=INCREMENTAL");
    sqlite3_stmt* journal = prepare("PRAGMA journal_mode=WAL");
    if (sqlite3_step(journal) != SQLITE_ROW ||
        sqlite3_stricmp(reinterpret_cast<const char*>(sqlite3_column_text(journal, 0)), "wal") != 0) {
      fail("raw spool: not WAL");
    }
    sqlite3_finalize(journal);
    exec("PRAGMA busy_timeout=5000");
    exec("PRAGMA user_version");
    exec("BEGIN IMMEDIATE");
    for (const char* sql : {zol::bench::CREATE_MESSAGES, zol::bench::CREATE_LEASES, zol::bench::CREATE_MESSAGE_IDS,
                            zol::bench::CREATE_RECEIPTS, zol::bench::ADD_READER}) {
      exec(sql);
    }
    exec("PRAGMA user_version = 2");
    exec("COMMIT");
  }

  // One transaction for the frames (each "length, text" whole). With ids:
  // each frame's message id looked for first, then its row, its id's row and
  // its lease, with its holder and reader; without, the row and the lease.
  void store(const std::vector<RawConn*>& batch, bool ids) {
    if (!db) open();
    exec("BEGIN IMMEDIATE");
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    const auto until_ms = now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(zol::inbox::LEASE).count();
    // Prepared afresh for each batch, as the library does.
    sqlite3_stmt* insert = prepare(zol::bench::INSERT_MESSAGE);
    sqlite3_stmt* insert_id = ids ? prepare(zol::bench::INSERT_MESSAGE_ID) : nullptr;
    sqlite3_stmt* known = ids ? prepare(zol::bench::KNOWN_MESSAGE_ID) : nullptr;
    sqlite3_stmt* lease = prepare(ids ? "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead, holder, serial, "
                                        "reader) VALUES (?1, ?2, 1, 0, ?3, 1, ?4)"
                                      : "INSERT OR REPLACE INTO leases (id, until_ms, receipts, dead, holder, serial) "
                                        "VALUES (?1, ?2, 1, 0, ?3, 1)");
    const std::int64_t oldest_receipt =
        now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(zol::spool::RECEIPT_RETENTION).count();
    constexpr std::string_view marker = "__REPLY_TO__:";
    for (const RawConn* c : batch) {
      const std::string_view bytes = c->bytes;
      const std::string_view text = bytes.substr(4, *record_at(bytes, 0) - 4);
      const std::string_view message_id = ids ? message_id_of(bytes) : std::string_view();
      if (ids && message_id.empty()) fail("raw receiver: a frame without its message id");
      std::string_view sender, body = text;
      if (text.starts_with(marker)) {
        const auto eol = text.find('\n', marker.size());
        if (eol != std::string_view::npos) {
          sender = text.substr(marker.size(), eol - marker.size());
          body = text.substr(eol + 1);
        }
      }
      if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
      if (ids) {
        sqlite3_bind_text64(known, 1, message_id.data(), message_id.size(), SQLITE_STATIC, SQLITE_UTF8);
        sqlite3_bind_int64(known, 2, oldest_receipt);
        const int rc = sqlite3_step(known);
        sqlite3_reset(known);
        if (rc != SQLITE_DONE) fail("raw receiver: a message id stored already, or the look failed");
      }
      sqlite3_bind_text64(insert, 1, sender.data(), sender.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_text64(insert, 2, body.data(), body.size(), SQLITE_STATIC, SQLITE_UTF8);
      sqlite3_bind_int64(insert, 3, now_s);
      sqlite3_bind_int64(insert, 4, 0);
      done(insert, "raw insert");
      const std::int64_t row = sqlite3_last_insert_rowid(db);
      if (ids) {
        sqlite3_bind_int64(insert_id, 1, row);
        sqlite3_bind_text64(insert_id, 2, message_id.data(), message_id.size(), SQLITE_STATIC, SQLITE_UTF8);
        done(insert_id, "raw insert of the message id");
      }
      sqlite3_bind_int64(lease, 1, row);
      sqlite3_bind_int64(lease, 2, until_ms);
      sqlite3_bind_int64(lease, 3, holder);
      if (ids) sqlite3_bind_text(lease, 4, "inbox", 5, SQLITE_STATIC);
      done(lease, "raw lease");
    }
    for (sqlite3_stmt* s : {insert, insert_id, known, lease}) sqlite3_finalize(s);
    exec("COMMIT");
  }

  ~RawSpool() { sqlite3_close(db); }
};

// answer: the frames that completed in one pass over the connections go
// into the spool in one transaction (when `store`), then each sender gets
// 0x06 and its close. Otherwise each connection closes once its frame is in.
// getsockname and getpeername, then the lookup of the far end's socket.
bool peer_is_ours(int fd) {
  sockaddr_storage near{}, far{};
  socklen_t near_length = sizeof near, far_length = sizeof far;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&near), &near_length) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&far), &far_length) != 0)
    return false;
  const auto address = [](const sockaddr_storage& s) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    zol::platform::SocketAddress a;
    std::memcpy(a.bytes.data(), &in.sin_addr, 4);
    a.port = ntohs(in.sin_port);
    return a;
  };
  const auto user = zol::platform::peer_user(address(near), address(far));
  return user && user->ours;
}

// answer: each connection is greeted once accepted, and read to the message
// id's trailer or the sender's end; ids: the store keeps each frame's id.
// Messages the raw receiver's thread passes to the application's, as an
// inbox passes them to next(): under a lock, the waiting thread woken.
struct RawHandoff {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> waiting;
};

void raw_receive(int listener, std::uint64_t wanted, bool answer, bool store, bool ids, RawHandoff* handoff = nullptr) {
  RawSpool spool;
  std::vector<RawConn> conns;
  std::vector<RawConn> whole;
  std::vector<pollfd> pfds;
  std::uint64_t received = 0;
  const auto settle = [&](RawConn&& c, Read r, std::vector<RawConn>& kept) {
    if (r == Read::More) {
      kept.push_back(std::move(c));
    } else if (r == Read::Whole && answer) {
      whole.push_back(std::move(c));
    } else {
      received += r == Read::Whole;
      ::close(c.fd);
    }
  };
  while (received < wanted) {
    pfds.assign(1, pollfd{listener, POLLIN, 0});
    for (const auto& c : conns) pfds.push_back({c.fd, POLLIN, 0});
    if (::poll(pfds.data(), pfds.size(), 10000) <= 0) fail("raw receiver: no progress in 10 s");
    std::vector<RawConn> kept;
    for (std::size_t i = 0; i < conns.size(); ++i) {
      if (pfds[i + 1].revents != 0) {
        const Read r = raw_read(conns[i], answer);
        settle(std::move(conns[i]), r, kept);
      } else {
        kept.push_back(std::move(conns[i]));
      }
    }
    if (pfds[0].revents & POLLIN) {
      for (int n = 0; n < 256; ++n) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        // The acknowledged floors pay the inbox's look at the far end's
        // user before they read, by the library's own call.
        if (answer && !peer_is_ours(fd)) fail("raw receiver: a connection of another user");
        if (answer && ::send(fd, &GREETING, 1, MSG_NOSIGNAL) != 1) fail("raw receiver: the greeting");
        RawConn c{fd, {}};
        const Read r = raw_read(c, answer);
        settle(std::move(c), r, kept);
      }
    }
    conns = std::move(kept);
    if (!whole.empty()) {
      std::vector<RawConn*> batch;
      for (auto& c : whole) batch.push_back(&c);
      if (store) spool.store(batch, ids);
      for (auto& c : whole) {
        (void)::send(c.fd, &ACK, 1, MSG_NOSIGNAL);
        ::close(c.fd);
      }
      if (handoff) {
        {
          const std::lock_guard lock(handoff->mutex);
          for (auto& c : whole) handoff->waiting.push_back(std::move(c.bytes));
        }
        handoff->arrived.notify_all();
      }
      received += whole.size();
      whole.clear();
    }
  }
  for (const auto& c : conns) ::close(c.fd);
}

// --- checks ------------------------------------------------------------------

std::int64_t count_rows(const char* table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(spool_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = std::string("SELECT count(*) FROM ") + table;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  const std::int64_t n = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return n;
}

void remove_spool() {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ignored;
    fs::remove(perch() / (std::string("spool.db") + suffix), ignored);
  }
}

// --- one run -----------------------------------------------------------------

enum class Path {
  Library,         // deliver -> Inbox::next, never acknowledged by the application
  LibraryAcking,   // the same, the application acknowledging every ACK_GROUP messages
  Raw,             // the acknowledged floor, with the message id
  RawNoId,         // the acknowledged floor without it: no trailer, no id's row
  RawToInbox,      // raw acknowledged senders into the library's inbox: the receiving side alone
  RawHandingOver,  // the acknowledged floor served by a thread of its own, which hands each message to the
                   // application's
  RawOneWay,       // the one-way floor: no store, no answer
  // Between the two, to place the difference:
  RawOneWayOwner,  // one-way with the owner check
  RawAnswerOnly,   // the answer without the store
};

bool raw_receiver(Path p) { return p != Path::Library && p != Path::LibraryAcking && p != Path::RawToInbox; }
bool stores(Path p) { return p != Path::RawOneWay && p != Path::RawOneWayOwner && p != Path::RawAnswerOnly; }

SendSteps steps_of(Path p) {
  const bool answer = p != Path::RawOneWay && p != Path::RawOneWayOwner;
  return {.owner = p != Path::RawOneWay, .answer = answer, .id = answer && p != Path::RawNoId};
}

// Senders are forked before anything is opened, and start together. With
// `per_second`, each sends at that steady rate and writes its latencies (s)
// to a file of its own in the home.
std::vector<pid_t> fork_senders(Path path, int senders, int each, int& go, double per_second = 0) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) fail("pipe");
  const std::string owlery = zol::home::owlery_dir().string();
  std::vector<pid_t> pids;
  for (int i = 0; i < senders; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
      ::close(pipe_fds[1]);
      char c;
      if (::read(pipe_fds[0], &c, 1) != 0) ::_exit(3);
      int wrong = 0;
      std::vector<double> latencies;
      const auto start = Clock::now();
      for (int n = 0; n < each; ++n) {
        if (per_second > 0) {
          // Spread over the period so the senders do not all fire at once.
          const double at = (n + static_cast<double>(i) / senders) / per_second;
          std::this_thread::sleep_until(start +
                                        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
        }
        double latency = 0;
        if (path == Path::Library || path == Path::LibraryAcking) {
          const auto t0 = Clock::now();
          // The caller makes the id, as the raw sender does.
          const std::string message_id = zol::new_message_id();
          const auto r = zol::post::deliver(OWL, zol::Outgoing{SENDER, BODY, message_id});
          latency = std::chrono::duration<double>(Clock::now() - t0).count();
          wrong += !r || *r != zol::post::Delivery::Acknowledged;
        } else {
          wrong += !raw_deliver(owlery, steps_of(path), &latency);
        }
        if (per_second > 0) latencies.push_back(latency);
      }
      if (per_second > 0) {
        std::ofstream out(fs::path(zol::home::home_dir()) / ("latency-" + std::to_string(i)), std::ios::binary);
        out.write(reinterpret_cast<const char*>(latencies.data()),
                  static_cast<std::streamsize>(latencies.size() * sizeof(double)));
      }
      ::_exit(wrong == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(pipe_fds[0]);
  go = pipe_fds[1];
  return pids;
}

void wait_senders(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fail("a sender failed (a delivery not acknowledged, or not live)");
    }
  }
}

// The time runs from the senders' start until the last of them has ended,
// so that every answer is in.
double run(Path path, int senders, int each) {
  remove_spool();
  int go = -1;
  auto pids = fork_senders(path, senders, each, go);
  const std::uint64_t wanted = static_cast<std::uint64_t>(senders) * static_cast<std::uint64_t>(each);
  double seconds = 0;
  std::uint64_t acked = 0;
  if (!raw_receiver(path)) {
    auto inbox = zol::inbox::Inbox::open(OWL);
    if (!inbox) fail("open: " + inbox.error().message());
    const auto start = Clock::now();
    ::close(go);
    std::vector<std::string> leases;
    for (std::uint64_t got = 0; got < wanted; ++got) {
      auto message = inbox->next(std::chrono::seconds(10));
      if (!message || !*message) fail("library receiver: no message in 10 s");
      if (path != Path::LibraryAcking) continue;
      leases.push_back((*message)->lease);
      if (leases.size() == ACK_GROUP || got + 1 == wanted) {
        if (auto done = zol::spool::ack_leases(OWL, leases); !done) fail("ack: " + done.error().message());
        acked += leases.size();
        leases.clear();
      }
    }
    wait_senders(pids);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (auto closed = inbox->close(); !closed) fail("close: " + closed.error().message());
  } else {
    std::string address;
    const int listener = raw_listen(address);
    if (!zol::registry::register_agent(OWL, address, static_cast<std::uint32_t>(::getpid()), zol::home::owlery_dir())) {
      fail("register");
    }
    const auto start = Clock::now();
    ::close(go);
    if (path == Path::RawHandingOver) {
      RawHandoff handoff;
      std::thread serving([&] { raw_receive(listener, wanted, true, true, true, &handoff); });
      for (std::uint64_t got = 0; got < wanted; ++got) {
        std::unique_lock lock(handoff.mutex);
        if (!handoff.arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !handoff.waiting.empty(); })) {
          fail("raw receiver: no message in 10 s");
        }
        const std::string taken = std::move(handoff.waiting.front());
        handoff.waiting.pop_front();
      }
      serving.join();
    } else {
      raw_receive(listener, wanted, steps_of(path).answer, stores(path), steps_of(path).id);
    }
    wait_senders(pids);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::close(listener);
    (void)zol::registry::delete_agent(OWL, zol::home::owlery_dir());
  }
  if (!stores(path)) {
    if (fs::exists(spool_file())) fail("a message of a run that stores nothing went to the spool");
  } else {
    // Every message stored once, leased to the inbox, and kept under its
    // message id when its sender gave one.
    const auto rows = count_rows("messages");
    const auto leases = count_rows("leases");
    const auto ids = count_rows("message_ids");
    if (rows < 0 || static_cast<std::uint64_t>(rows) + acked != wanted || leases != rows ||
        ids != (path == Path::RawNoId ? 0 : rows)) {
      fail("the spool holds " + std::to_string(rows) + " messages, " + std::to_string(leases) + " leases and " +
           std::to_string(ids) + " message ids, not " + std::to_string(wanted - acked));
    }
  }
  return static_cast<double>(wanted) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(const std::vector<double>& sorted, double p) {
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// --- latency while the application is busy -----------------------------------

struct Latencies {
  std::vector<double> seconds;
  std::uint64_t handed_out = 0;
};

Latencies run_latency(Path path, int senders, double per_second, double seconds, bool drain) {
  remove_spool();
  const int each = static_cast<int>(per_second * seconds);
  int go = -1;
  auto pids = fork_senders(path, senders, each, go, per_second);
  auto inbox = zol::inbox::Inbox::open(OWL);
  if (!inbox) fail("open: " + inbox.error().message());
  ::close(go);
  Latencies result;
  // The application: away for a second at a time, then (drain) takes what
  // waits and acknowledges it in one group. Asleep, it only waits for the
  // senders to end.
  std::vector<bool> ended(pids.size(), false);
  for (std::size_t left = pids.size(); left > 0;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::size_t i = 0; i < pids.size(); ++i) {
      int status = 0;
      if (ended[i] || ::waitpid(pids[i], &status, WNOHANG) != pids[i]) continue;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a sender failed (a delivery not acknowledged)");
      ended[i] = true;
      --left;
    }
    if (!drain) continue;
    std::vector<std::string> leases;
    for (;;) {
      auto message = inbox->next(std::chrono::milliseconds(0));
      if (!message) fail("next: " + message.error().message());
      if (!*message) break;
      leases.push_back((*message)->lease);
    }
    if (!leases.empty()) {
      if (auto done = zol::spool::ack_leases(OWL, leases); !done) fail("ack: " + done.error().message());
    }
    result.handed_out += leases.size();
  }
  if (auto closed = inbox->close(); !closed) fail("close: " + closed.error().message());
  for (int i = 0; i < senders; ++i) {
    const fs::path file = fs::path(zol::home::home_dir()) / ("latency-" + std::to_string(i));
    std::ifstream in(file, std::ios::binary);
    double v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) result.seconds.push_back(v);
    fs::remove(file);
  }
  if (result.seconds.size() != static_cast<std::size_t>(senders) * static_cast<std::size_t>(each)) {
    fail("latency: samples missing");
  }
  std::sort(result.seconds.begin(), result.seconds.end());
  return result;
}

int latency_main(int argc, char** argv) {
  const int senders = argc > 2 ? std::atoi(argv[2]) : 8;
  const double per_second = argc > 3 ? std::atof(argv[3]) : 50;
  const double seconds = argc > 4 ? std::atof(argv[4]) : 10;
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  const bool drain = argc > 6 ? std::string(argv[6]) != "sleep" : true;
  std::vector<double> all_library, all_raw;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 2; ++k) {
      const bool library = (r + k) % 2 == 0;
      const auto got = run_latency(library ? Path::Library : Path::RawToInbox, senders, per_second, seconds, drain);
      std::printf("round %d, %s: %zu messages, p50 %.2f ms, p99 %.2f ms, max %.2f ms, handed out by next() %llu\n", r,
                  library ? "whole deliver() call" : "raw sender, end of write to 0x06", got.seconds.size(),
                  1e3 * percentile(got.seconds, 0.50), 1e3 * percentile(got.seconds, 0.99), 1e3 * got.seconds.back(),
                  static_cast<unsigned long long>(got.handed_out));
      auto& all = library ? all_library : all_raw;
      all.insert(all.end(), got.seconds.begin(), got.seconds.end());
    }
  }
  std::sort(all_library.begin(), all_library.end());
  std::sort(all_raw.begin(), all_raw.end());
  std::printf("senders %d at %.0f msg/s each for %.0f s, rounds %d, application: %s\n", senders, per_second, seconds,
              rounds, drain ? "next() once a second, all that waits, acknowledged in one group" : "asleep");
  std::printf("all rounds, whole deliver() call: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu messages)\n",
              1e3 * percentile(all_library, 0.50), 1e3 * percentile(all_library, 0.99), 1e3 * all_library.back(),
              all_library.size());
  std::printf("all rounds, end of write to 0x06: p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu messages)\n",
              1e3 * percentile(all_raw, 0.50), 1e3 * percentile(all_raw, 0.99), 1e3 * all_raw.back(), all_raw.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // On tmpfs, as the other benchmarks: the registry's file costs are not
  // what this measures.
  const fs::path home = fs::path("/dev/shm") / ("bench-live-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("ZOL_HOME", home.c_str(), 1);
  if (argc > 1 && std::string(argv[1]) == "latency") {
    const int status = latency_main(argc, argv);
    zol::platform::remove_all(home);
    return status;
  }
  const int senders = argc > 1 ? std::atoi(argv[1]) : 8;
  const int each = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  // "raw": the floors alone, for a library that does not carry the id yet.
  const bool raw_only = argc > 4 && std::string(argv[4]) == "raw";
  (void)run(Path::Raw, senders, each / 10 + 1);  // warm up
  struct Row {
    Path path;
    const char* name;
  };
  const std::vector<Row> all_rows = {
      {Path::Raw, "raw acknowledged floor, with the message id"},
      {Path::Library, "library (deliver -> Inbox::next, no acknowledgements)"},
      {Path::RawNoId, "raw acknowledged floor without the message id"},
      {Path::LibraryAcking, "library, the application acknowledging every 256"},
      {Path::RawToInbox, "raw acknowledged senders -> Inbox::next"},
      {Path::RawHandingOver, "raw acknowledged floor, handing over to the application's thread"},
      {Path::RawOneWay, "raw one-way floor (no owner check, no store, no answer)"},
      {Path::RawOneWayOwner, "raw one-way with the owner check"},
      {Path::RawAnswerOnly, "raw, owner check, greeting, id and answer, no store"},
  };
  // BENCH_ONLY=TEXT: only the rows whose name holds TEXT, the floor first
  // among them, for profiling one path.
  const char* only = std::getenv("BENCH_ONLY");
  std::vector<Row> rows;
  for (const Row& row : all_rows) {
    if (only && row.path != Path::Raw && std::string_view(row.name).find(only) == std::string_view::npos) continue;
    if (!raw_only || raw_receiver(row.path)) rows.push_back(row);
  }
  const int paths = static_cast<int>(rows.size());
  std::vector<std::vector<double>> results(rows.size());
  for (int r = 0; r < rounds; ++r) {
    // Rotate which goes first, so none always meets a warmer machine.
    for (int k = 0; k < paths; ++k) {
      const int which = (r + k) % paths;
      results[which].push_back(run(rows[which].path, senders, each));
    }
    std::printf("round %d (msg/s):", r);
    for (int i = 0; i < paths; ++i) std::printf(" %.0f", results[i].back());
    std::printf("\n");
  }
  std::printf("senders %d, messages each %d, rounds %d; medians, and the floor's median over each:\n", senders, each,
              rounds);
  const double floor = median(results[0]);
  for (int i = 0; i < paths; ++i) {
    const auto [lo, hi] = std::ranges::minmax(results[i]);
    std::printf("  %-62s %7.0f msg/s (%.0f - %.0f), raw/this %.3f\n", rows[i].name, median(results[i]), lo, hi,
                floor / median(results[i]));
  }
  zol::platform::remove_all(home);
  return 0;
}

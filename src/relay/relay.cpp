#include "relay/relay.hpp"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <zol/home.hpp>
#include <zol/message.hpp>
#include <zol/post.hpp>
#include <zol/receipts.hpp>
#include <zol/registry.hpp>
#include <zol/spool.hpp>

#include "common/post_retry.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "relay/gateway.hpp"

namespace zol::relay {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto TICK = 500ms;
// Each publish waits this long for the cluster's acknowledgement, so that a
// gateway answers its sender well inside the sender's wait.
constexpr std::int64_t PUBLISH_WAIT_MS = 1500;
constexpr int FETCH_BATCH = 64;
constexpr std::int64_t FETCH_WAIT_MS = 1000;
// A watcher that has gone quiet after a reconnect is made again this often.
constexpr auto WATCH_AGAIN = 30s;
// Short, since a relay killed while it forwards leaves the rest leased.
constexpr auto SPOOL_LEASE = 10s;
// The spool's marker says when a sender queued; messages whose lease ran
// out (a relay killed while it forwarded them) wait without one.
constexpr auto SPOOL_LOOK_EVERY = 5s;
constexpr std::size_t FORWARD_BATCH = 64;
constexpr std::size_t FORWARD_BYTES = std::size_t{4} << 20;
// As the spool counts a local reader's hand-overs before a dead letter.
constexpr std::uint64_t MAX_DELIVERIES = spool::MAX_RECEIPTS;
constexpr std::int64_t RETRY_MS = 1000;
constexpr std::int64_t DEAD_RETRY_MS = 30'000;
constexpr std::size_t DELIVERY_LANES = 8;
constexpr std::int64_t NS_PER_S = 1'000'000'000;

// nats.c's text without the "(file.c:123): " it puts before it.
std::string without_source(const char* text) {
  std::string_view t(text);
  if (t.starts_with('(')) {
    if (const auto end = t.find("): "); end != std::string_view::npos) t.remove_prefix(end + 3);
  }
  return std::string(t);
}

std::string nats_error(natsStatus status) {
  const char* text = nats_GetLastError(nullptr);
  return text && *text ? without_source(text) : std::string(natsStatus_GetText(status));
}

// Why a connection failed as a user can act on it: set up wrong, so that
// trying again changes nothing, or not (yet) reachable.
struct ConnectError {
  std::string text;
  bool refused = false;
};

ConnectError connect_error(natsStatus status, std::string_view what) {
  switch (status) {
    case NATS_CONNECTION_AUTH_FAILED:
    case NATS_NOT_PERMITTED:
      return {std::string(what) + " refused this user: " + nats_error(status) +
                  " (check the user and password in the URL, or the credentials file)",
              true};
    case NATS_SSL_ERROR: {
      const std::string text = nats_error(status);
      return {"TLS with " + std::string(what) + " failed: " + text +
                  (text.find("mismatch") != std::string::npos
                       ? " (the server's certificate must name the host as the URL has it)"
                       : " (a private certificate authority is given with --tls-ca or ZOL_NATS_CA)"),
              true};
    }
    case NATS_SECURE_CONNECTION_WANTED:
      return {std::string(what) + " offers no TLS, and a tls:// URL or a certificate authority asks for it", true};
    default:
      return {std::string(what) + " does not answer: " + nats_error(status), false};
  }
}

// The cluster closed the connection for good: it refused it on a reconnect.
std::optional<std::string> closed_for_good(natsConnection* nc) {
  if (!nc || !natsConnection_IsClosed(nc)) return std::nullopt;
  const char* text = nullptr;
  const natsStatus s = natsConnection_GetLastError(nc, &text);
  return "the cluster closed the connection: " +
         (text && *text ? without_source(text) : std::string(natsStatus_GetText(s)));
}

// nats.c takes tls:// for plain NATS: it would connect without TLS to a
// server that offers none.
bool asks_tls(std::string_view url) {
  constexpr std::string_view scheme = "tls://";
  return url.size() >= scheme.size() && std::ranges::equal(url.substr(0, scheme.size()), scheme, [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Ids go into headers as hex, byte for byte: no byte of an id can end a
// header line or be changed on the way.
std::string hex(std::string_view text) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() * 2);
  for (const unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> unhex(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string subject_of(std::string_view machine) { return std::string(SUBJECT_PREFIX) + std::string(machine); }

// A URL's user and password are not shown.
std::string shown_server(std::string_view url) {
  const auto scheme = url.find("://");
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  return std::string(url.substr(0, from)) + "***@" + std::string(url.substr(at + 1));
}

struct Cluster {
  natsOptions* options = nullptr;
  natsConnection* connection = nullptr;
  jsCtx* js = nullptr;
  kvStore* kv = nullptr;
  ~Cluster() {
    if (kv) kvStore_Destroy(kv);
    if (js) jsCtx_Destroy(js);
    if (connection) natsConnection_Destroy(connection);
    if (options) natsOptions_Destroy(options);
  }
};

void on_connected(natsConnection*, void*) {}

std::expected<void, std::string> js_context(Cluster& c) {
  if (natsConnection_JetStream(&c.js, c.connection, nullptr) != NATS_OK) return std::unexpected("no JetStream context");
  return {};
}

// While nats.c reconnects, its last error says why, not JetStream's.
std::string waiting_why(Cluster& c, natsStatus s) {
  if (natsConnection_Status(c.connection) != NATS_CONN_STATUS_CONNECTED) {
    const char* text = nullptr;
    if (natsConnection_GetLastError(c.connection, &text) != NATS_OK && text && *text)
      return "not connected: " + without_source(text);
    return "not connected";
  }
  return nats_error(s);
}

// What both the relay's and a status request's connection take from the
// configuration: the servers, TLS and the credentials.
std::expected<void, std::string> set_options(natsOptions* options, const Config& config) {
  std::vector<const char*> servers;
  for (const auto& s : config.servers) servers.push_back(s.c_str());
  natsStatus s = natsOptions_SetServers(options, servers.data(), static_cast<int>(servers.size()));
  // A certificate authority is given only to be used: without TLS asked
  // for, a server that offers none would be taken in plain text.
  if (s == NATS_OK && (config.ca || std::ranges::any_of(config.servers, asks_tls)))
    s = natsOptions_SetSecure(options, true);
  if (s != NATS_OK) return std::unexpected("NATS options: " + nats_error(s));
  if (config.ca) {
    // Read here, so that a file that is not there says so, and not only
    // that the server's certificate cannot be trusted.
    auto pem = platform::read_file(platform::path_from_utf8(*config.ca), 1 << 20);
    if (!pem)
      return std::unexpected("cannot read the certificate authority " + *config.ca + ": " + pem.error().message());
    if (s = natsOptions_SetCATrustedCertificates(options, pem->c_str()); s != NATS_OK)
      return std::unexpected("the certificate authority " + *config.ca + " holds no PEM certificate");
  }
  if (config.creds) {
    // nats.c reads the file at each connect, so that it may be renewed
    // while the relay runs; whether it is there at all is told now.
    if (auto read = platform::read_file(platform::path_from_utf8(*config.creds), 1 << 20); !read)
      return std::unexpected("cannot read the credentials file " + *config.creds + ": " + read.error().message());
    if (s = natsOptions_SetUserCredentialsFromFiles(options, config.creds->c_str(), nullptr); s != NATS_OK)
      return std::unexpected("the credentials file " + *config.creds + ": " + nats_error(s));
  }
  return {};
}

std::expected<void, std::string> connect(Cluster& c, const Config& config, const Log& log) {
  if (natsOptions_Create(&c.options) != NATS_OK) return std::unexpected("could not make the NATS options");
  if (auto set = set_options(c.options, config); !set) return set;
  natsStatus s = natsOptions_SetName(c.options, ("zol relay " + config.machine).c_str());
  // Reconnects for ever: the relay waits out a cluster that is away.
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(c.options, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(c.options, 250);
  if (s != NATS_OK) return std::unexpected("NATS options: " + nats_error(s));
  // Once in the foreground, to hear why a cluster that is there refuses:
  // tried again in the background, nats.c would only close the connection.
  s = natsConnection_Connect(&c.connection, c.options);
  if (s == NATS_OK) return js_context(c);
  const auto failed = connect_error(s, "the cluster");
  if (failed.refused) return std::unexpected(failed.text);
  log(failed.text + "; trying on");
  // With a callback, a first connect that fails returns at once and goes on
  // trying in the background; without one it would block, deaf to a stop.
  s = natsOptions_SetRetryOnFailedConnect(c.options, true, on_connected, nullptr);
  if (s == NATS_OK) s = natsConnection_Connect(&c.connection, c.options);
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) return std::unexpected(connect_error(s, "the cluster").text);
  return js_context(c);
}

// The stream and the bucket, made with three replicas, or with one where
// the cluster has fewer servers.
std::expected<void, std::string> make_stream_and_bucket(Cluster& c, const std::atomic<bool>& stop, const Log& log) {
  const std::string stream(STREAM);
  const std::string subjects = std::string(SUBJECT_PREFIX) + ">";
  const char* subject_list[] = {subjects.c_str()};
  for (;;) {
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_GetStreamInfo(&info, c.js, stream.c_str(), nullptr, &code);
    if (s == NATS_OK) {
      jsStreamInfo_Destroy(info);
      break;
    }
    if (s == NATS_NOT_FOUND) {
      for (const int replicas : {3, 1}) {
        jsStreamConfig config;
        jsStreamConfig_Init(&config);
        config.Name = stream.c_str();
        config.Subjects = subject_list;
        config.SubjectsLen = 1;
        config.Storage = js_FileStorage;
        // A message leaves the stream once its machine acknowledged it.
        config.Retention = js_WorkQueuePolicy;
        config.Replicas = replicas;
        config.Duplicates = 120 * NS_PER_S;
        s = js_AddStream(&info, c.js, &config, nullptr, &code);
        if (s == NATS_OK) {
          jsStreamInfo_Destroy(info);
          break;
        }
      }
      if (s == NATS_OK) break;
    }
    if (stop.load()) return {};
    if (auto closed = closed_for_good(c.connection)) return std::unexpected(*closed);
    log("waiting for the cluster's JetStream: " + waiting_why(c, s));
    std::this_thread::sleep_for(1s);
  }
  for (;;) {
    natsStatus s = js_KeyValue(&c.kv, c.js, std::string(BUCKET).c_str());
    if (s == NATS_OK) return {};
    for (const int replicas : {3, 1}) {
      kvConfig config;
      kvConfig_Init(&config);
      config.Bucket = BUCKET.data();
      config.History = 1;
      config.Replicas = replicas;
      s = js_CreateKeyValue(&c.kv, c.js, &config);
      if (s == NATS_OK) return {};
    }
    if (stop.load()) return {};
    if (auto closed = closed_for_good(c.connection)) return std::unexpected(*closed);
    log("waiting for the cluster's key-value store: " + waiting_why(c, s));
    std::this_thread::sleep_for(1s);
  }
}

// How often the cluster has handed this message out, this time included.
std::uint64_t deliveries(natsMsg* msg) {
  jsMsgMetaData* meta = nullptr;
  if (natsMsg_GetMetaData(&meta, msg) != NATS_OK || !meta) return 1;
  const std::uint64_t n = meta->NumDelivered;
  jsMsgMetaData_Destroy(meta);
  return n;
}

// Messages into the stream for a machine, published together: one wait
// for all their acknowledgements, not one each. A context of its own per
// thread that publishes, since a context's wait is for all it sent.
class Publisher {
 public:
  explicit Publisher(natsConnection* nc) {
    jsOptions options;
    jsOptions_Init(&options);
    options.PublishAsync.ErrHandler = on_error;
    options.PublishAsync.ErrHandlerClosure = this;
    if (natsConnection_JetStream(&js_, nc, &options) != NATS_OK) js_ = nullptr;
  }
  ~Publisher() {
    if (js_) jsCtx_Destroy(js_);
  }
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // True once the cluster stored every one (or had it already) under its
  // id there.
  bool publish(std::string_view machine, std::string_view to, std::span<const Message> batch, const Log& log,
               std::int64_t wait_ms = PUBLISH_WAIT_MS) {
    if (!js_) return false;
    failed_.store(0);
    const std::string subject = subject_of(machine);
    const std::string to_hex = hex(to);
    natsStatus s = NATS_OK;
    for (const auto& m : batch) {
      const std::string id = m.message_id.empty() ? new_message_id() : m.message_id;
      natsMsg* msg = nullptr;
      s = natsMsg_Create(&msg, subject.c_str(), nullptr, m.body.data(), static_cast<int>(m.body.size()));
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Zol-To", to_hex.c_str());
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Zol-From", hex(m.from_id).c_str());
      if (s == NATS_OK) s = natsMsgHeader_Set(msg, "Zol-Id", id.c_str());
      // The id with the machine it goes to: a message passed on to an owl
      // that moved is not taken for the copy that came here.
      const std::string dedupe = id + "@" + std::string(machine);
      if (s == NATS_OK) {
        jsPubOptions options;
        jsPubOptions_Init(&options);
        options.MsgId = dedupe.c_str();
        if (batch.size() == 1) {
          // Alone, it goes out at once: an asynchronous one waits for the
          // library's flusher, a millisecond here.
          options.MaxWait = wait_ms;
          jsPubAck* ack = nullptr;
          jsErrCode code = static_cast<jsErrCode>(0);
          s = js_PublishMsg(&ack, js_, msg, &options, &code);
          if (ack) jsPubAck_Destroy(ack);
        } else {
          s = js_PublishMsgAsync(js_, &msg, &options);
        }
      }
      natsMsg_Destroy(msg);
      if (s != NATS_OK) break;
    }
    jsPubOptions wait;
    jsPubOptions_Init(&wait);
    wait.MaxWait = wait_ms;
    const natsStatus acked = js_PublishAsyncComplete(js_, &wait);
    if (acked != NATS_OK) {
      // Their acknowledgements are no longer waited for: what the cluster
      // stored after all is stored once, by its id, when sent again.
      natsMsgList pending{};
      if (js_PublishAsyncGetPendingList(&pending, js_) == NATS_OK) natsMsgList_Destroy(&pending);
    }
    const bool stored = s == NATS_OK && acked == NATS_OK && failed_.load() == 0;
    if (!stored) {
      const std::string why = s != NATS_OK       ? nats_error(s)
                              : acked != NATS_OK ? nats_error(acked)
                                                 : "refused " + std::to_string(failed_.load()) + " of them";
      log("could not hand " + std::to_string(batch.size()) + " message(s) for " + std::string(to) +
          " to the cluster: " + why);
    }
    return stored;
  }

 private:
  static void on_error(jsCtx*, jsPubAckErr*, void* self) { static_cast<Publisher*>(self)->failed_.fetch_add(1); }

  jsCtx* js_ = nullptr;
  std::atomic<int> failed_{0};
};

struct Directory {
  std::mutex mutex;
  std::map<std::string, std::string> where;  // owl -> machine

  std::optional<std::string> machine_of(const std::string& owl) {
    std::lock_guard lock(mutex);
    const auto it = where.find(owl);
    return it == where.end() ? std::nullopt : std::optional(it->second);
  }
};

void watch(Cluster& c, Directory& directory, const std::atomic<bool>& stop, const Log& log) {
  while (!stop.load()) {
    kvWatcher* watcher = nullptr;
    if (natsStatus s = kvStore_WatchAll(&watcher, c.kv, nullptr); s != NATS_OK) {
      log("could not watch the owls' directory: " + nats_error(s));
      std::this_thread::sleep_for(1s);
      continue;
    }
    const auto until = std::chrono::steady_clock::now() + WATCH_AGAIN;
    std::map<std::string, std::string> seen;
    bool replayed = false;
    while (!stop.load() && std::chrono::steady_clock::now() < until) {
      kvEntry* entry = nullptr;
      const natsStatus s = kvWatcher_Next(&entry, watcher, 500);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) break;
      if (!entry) {
        // The values as they stand are in: they replace what was known.
        std::lock_guard lock(directory.mutex);
        directory.where = seen;
        replayed = true;
        continue;
      }
      const auto owl = unhex(kvEntry_Key(entry));
      const kvOperation op = kvEntry_Operation(entry);
      std::optional<std::string> machine;
      if (op == kvOp_Put) {
        const auto value = Json::parse(std::string_view(static_cast<const char*>(kvEntry_Value(entry)),
                                                        static_cast<std::size_t>(kvEntry_ValueLen(entry))),
                                       nullptr, false);
        if (value.is_object() && value.contains("machine") && value["machine"].is_string() &&
            valid_machine(value["machine"].get<std::string>())) {
          machine = value["machine"].get<std::string>();
        }
      }
      kvEntry_Destroy(entry);
      if (!owl) continue;
      if (replayed) {
        std::lock_guard lock(directory.mutex);
        if (machine) {
          directory.where[*owl] = *machine;
        } else {
          directory.where.erase(*owl);
        }
      } else if (machine) {
        seen[*owl] = *machine;
      } else {
        seen.erase(*owl);
      }
    }
    kvWatcher_Destroy(watcher);
  }
}

void put_owl(Cluster& c, Directory& directory, const std::string& owl, const std::string& machine, const Log& log) {
  const std::string value =
      Json{{"owl", owl}, {"machine", machine}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::uint64_t revision = 0;
  if (natsStatus s = kvStore_Put(&revision, c.kv, hex(owl).c_str(), value.data(), static_cast<int>(value.size()));
      s != NATS_OK) {
    log("could not say in the directory that " + owl + " lives here: " + nats_error(s));
    return;
  }
  std::lock_guard lock(directory.mutex);
  directory.where[owl] = machine;
}

// One message from the stream, delivered to its owl here (or kept as a
// dead letter), then acknowledged to the cluster; or handed back.
void take(natsMsg* msg, const Log& log) {
  const char* to_hex = nullptr;
  const char* from_hex = nullptr;
  const char* id = nullptr;
  (void)natsMsgHeader_Get(msg, "Zol-To", &to_hex);
  (void)natsMsgHeader_Get(msg, "Zol-From", &from_hex);
  (void)natsMsgHeader_Get(msg, "Zol-Id", &id);
  const auto to = unhex(to_hex ? to_hex : "");
  const auto from = unhex(from_hex ? from_hex : "");
  if (!to || to->empty() || !from || !id || !check_message_id(id)) {
    log("a message in the stream has no recipient, sender or id of zol's; it is left out");
    (void)natsMsg_Term(msg, nullptr);
    return;
  }
  const std::string_view body(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  const Outgoing message{*from, body, id};
  // Handed out this often already, a message is not tried again (it may
  // be what failed or killed this relay each time): it is kept as the
  // owl's dead letter.
  const bool dead = deliveries(msg) > MAX_DELIVERIES;
  std::expected<void, Error> delivered;
  if (dead) {
    delivered = spool::keep_dead(*to, message);
  } else if (auto d = post::deliver_for_retry(*to, message); !d) {
    delivered = std::unexpected(std::move(d.error()));
  }
  if (delivered) {
    if (dead) log("a message for " + *to + " could not be delivered; kept as a dead letter (zol inbox --dead)");
    // Not waited for: a lost acknowledgement brings the message again,
    // and the owl's spool knows its id.
    (void)natsMsg_Ack(msg, nullptr);
  } else if (delivered.error().kind() == Error::Kind::Refused) {
    log("a message for " + *to + " cannot be kept here (" + delivered.error().message() + "); it is left out");
    (void)natsMsg_Term(msg, nullptr);
  } else {
    // The cluster hands it out again: soon while it may still go
    // through, then seldom, but never gives it up.
    log("could not deliver a message to " + *to + ": " + delivered.error().message());
    (void)natsMsg_NakWithDelay(msg, dead ? DEAD_RETRY_MS : RETRY_MS, nullptr);
  }
}

// The fetched messages, delivered by a few threads side by side while the
// next are fetched, so that a slow owl or many senders do not hold up the
// rest; those of one sender to one owl one after another, in their order.
class Lanes {
 public:
  explicit Lanes(const Log& log) : log_(log) {
    for (std::size_t i = 0; i < DELIVERY_LANES; ++i) workers_.emplace_back([this] { work(); });
  }
  // What has not been delivered yet is handed back to the cluster.
  ~Lanes() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    workers_.clear();
    for (auto& [pair, msgs] : waiting_) {
      for (natsMsg* msg : msgs) {
        (void)natsMsg_Nak(msg, nullptr);
        natsMsg_Destroy(msg);
      }
    }
  }
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // How many more may be fetched now; waits up to `wait` for room.
  int room(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [this] { return held_ < MAX_HELD; });
    return static_cast<int>(MAX_HELD - std::min(held_, MAX_HELD));
  }
  // Takes the message over.
  void add(natsMsg* msg) {
    const char* to = nullptr;
    const char* from = nullptr;
    (void)natsMsgHeader_Get(msg, "Zol-To", &to);
    (void)natsMsgHeader_Get(msg, "Zol-From", &from);
    std::string pair = std::string(to ? to : "") + '\n' + (from ? from : "");
    {
      std::lock_guard lock(mutex_);
      auto& msgs = waiting_[pair];
      // A pair that waits already, or whose message is being delivered,
      // is in line or comes back to it.
      if (msgs.empty() && !busy_.contains(pair)) ready_.push_back(pair);
      msgs.push_back(msg);
      ++held_;
    }
    changed_.notify_all();
  }

 private:
  static constexpr std::size_t MAX_HELD = 4 * FETCH_BATCH;

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (stopping_) return;
      std::string pair = std::move(ready_.front());
      ready_.pop_front();
      auto& msgs = waiting_[pair];
      natsMsg* msg = msgs.front();
      msgs.pop_front();
      busy_.insert(pair);
      lock.unlock();
      take(msg, log_);
      natsMsg_Destroy(msg);
      lock.lock();
      busy_.erase(pair);
      --held_;
      if (auto it = waiting_.find(pair); it->second.empty()) {
        waiting_.erase(it);
      } else {
        ready_.push_back(std::move(pair));
      }
      changed_.notify_all();
    }
  }

  const Log& log_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::deque<natsMsg*>> waiting_;  // by recipient and sender
  std::deque<std::string> ready_;                        // pairs with a message and none being delivered
  std::set<std::string> busy_;
  std::size_t held_ = 0;
  bool stopping_ = false;
  std::vector<std::jthread> workers_;
};

// The messages that came for this machine: each delivered to its owl here
// (live and acknowledged, or queued), and only then acknowledged to the
// cluster. An owl that moved meanwhile is registered to its gateway here,
// so the delivery passes the message on.
void receive(Cluster& c, const Config& config, const std::atomic<bool>& stop, const Log& log) {
  const std::string subject = subject_of(config.machine);
  const std::string durable = "zol-" + config.machine;
  const std::string stream(STREAM);
  natsSubscription* sub = nullptr;
  while (!stop.load()) {
    jsConsumerConfig consumer;
    jsConsumerConfig_Init(&consumer);
    consumer.Durable = durable.c_str();
    consumer.FilterSubject = subject.c_str();
    consumer.AckPolicy = js_AckExplicit;
    consumer.AckWait = config.ack_wait.count() * NS_PER_S;
    consumer.MaxDeliver = -1;
    consumer.MaxAckPending = 1024;
    jsConsumerInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    natsStatus s = js_AddConsumer(&info, c.js, stream.c_str(), &consumer, nullptr, &code);
    if (info) jsConsumerInfo_Destroy(info);
    if (s == NATS_OK) {
      // Bound to the consumer made here, so that ending the subscription
      // leaves it in the cluster with what it still holds.
      jsSubOptions options;
      jsSubOptions_Init(&options);
      options.Stream = stream.c_str();
      options.Consumer = durable.c_str();
      s = js_PullSubscribe(&sub, c.js, subject.c_str(), durable.c_str(), nullptr, &options, &code);
      if (s == NATS_OK) break;
    }
    log("waiting for this machine's consumer: " + nats_error(s));
    std::this_thread::sleep_for(1s);
  }
  {
    // Ends before the subscription its messages are acknowledged through.
    Lanes lanes(log);
    while (!stop.load()) {
      const int room = lanes.room(TICK);
      if (room == 0) continue;
      natsMsgList list{};
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = natsSubscription_Fetch(&list, sub, std::min(room, FETCH_BATCH), FETCH_WAIT_MS, &code);
      if (s == NATS_TIMEOUT) continue;
      if (s != NATS_OK) {
        std::this_thread::sleep_for(250ms);
        continue;
      }
      for (int i = 0; i < list.Count; ++i) {
        lanes.add(list.Msgs[i]);
        list.Msgs[i] = nullptr;
      }
      natsMsgList_Destroy(&list);
    }
  }
  if (sub) natsSubscription_Destroy(sub);
}

// What waits in the spool here for an owl that lives elsewhere (queued
// while no relay ran, or while the cluster was away) goes to the cluster.
void forward_spool(Publisher& publisher, const std::string& owl, const std::string& machine, bool look_anyway,
                   const Log& log) {
  if (!look_anyway && !spool::has_waiting_messages(owl)) return;
  auto leased = spool::lease_messages(owl, SPOOL_LEASE, FORWARD_BATCH, FORWARD_BYTES, spool::ReaderKind::Relay);
  if (!leased) {
    log("could not read the spool of " + owl + ": " + leased.error().message());
    return;
  }
  if (leased->empty()) return;
  std::vector<std::string> leases;
  for (const auto& m : *leased) leases.push_back(m.lease);
  std::size_t bytes = 0;
  for (const auto& m : *leased) bytes += m.body.size();
  // No sender waits for these: time enough for a slow link.
  const auto wait_ms = PUBLISH_WAIT_MS + static_cast<std::int64_t>(bytes >> 10);
  if (publisher.publish(machine, owl, *leased, log, wait_ms)) {
    (void)spool::ack_leases(owl, leases);
  } else {
    (void)spool::release_leases(owl, leases);
  }
}

// Receipts asked from another machine: {"owl": ID, "ids": [...]} on
// zol.status.MACHINE, answered from the owl's spool here.
void answer_status(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  Json reply = Json::object();
  const auto request = Json::parse(
      std::string_view(natsMsg_GetData(msg), static_cast<std::size_t>(natsMsg_GetDataLength(msg))), nullptr, false);
  if (request.is_object() && request.contains("owl") && request["owl"].is_string() && request.contains("ids") &&
      request["ids"].is_array()) {
    std::vector<std::string> ids;
    for (const auto& id : request["ids"])
      if (id.is_string()) ids.push_back(id.get<std::string>());
    try {
      if (auto got = spool::receipts(request["owl"].get<std::string>(), ids)) {
        Json list = Json::array();
        for (const auto& r : *got) {
          list.push_back({{"id", r.message_id},
                          {"state", spool::receipt_state_name(r.state)},
                          {"reader", r.reader},
                          {"at_ms", r.at_ms}});
        }
        reply["receipts"] = list;
      } else {
        reply["error"] = got.error().message();
      }
    } catch (...) {
      reply["error"] = "no home";
    }
  } else {
    reply["error"] = "not a request for receipts";
  }
  if (const char* to = natsMsg_GetReply(msg)) {
    const std::string text = reply.dump(-1, ' ', false, Json::error_handler_t::replace);
    (void)natsConnection_Publish(nc, to, text.data(), static_cast<int>(text.size()));
  }
  natsMsg_Destroy(msg);
}

}  // namespace

std::expected<std::vector<RemoteReceipt>, std::string> ask_receipts(const Config& config, const std::string& machine,
                                                                    const std::string& owl,
                                                                    const std::vector<std::string>& ids) {
  Cluster cluster;
  if (natsOptions_Create(&cluster.options) != NATS_OK) return std::unexpected("could not make the NATS options");
  if (auto set = set_options(cluster.options, config); !set) return std::unexpected(set.error());
  natsStatus s = natsOptions_SetTimeout(cluster.options, 2000);
  if (s == NATS_OK) s = natsConnection_Connect(&cluster.connection, cluster.options);
  if (s != NATS_OK) return std::unexpected(connect_error(s, "the cluster").text);
  const std::string request = Json{{"owl", owl}, {"ids", ids}}.dump(-1, ' ', false, Json::error_handler_t::replace);
  natsMsg* reply = nullptr;
  s = natsConnection_Request(&reply, cluster.connection, ("zol.status." + machine).c_str(), request.data(),
                             static_cast<int>(request.size()), 2000);
  if (s != NATS_OK) return std::unexpected("the relay of " + machine + " does not answer: " + nats_error(s));
  const auto answer = Json::parse(
      std::string_view(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply))), nullptr, false);
  natsMsg_Destroy(reply);
  if (!answer.is_object() || !answer.contains("receipts") || !answer["receipts"].is_array()) {
    return std::unexpected("the relay of " + machine + " could not say" +
                           (answer.is_object() && answer.contains("error") && answer["error"].is_string()
                                ? ": " + answer["error"].get<std::string>()
                                : std::string()));
  }
  std::vector<RemoteReceipt> out;
  for (const auto& r : answer["receipts"]) {
    if (!r.is_object()) continue;
    out.push_back(
        {r.value("id", ""), r.value("state", "unknown"), r.value("reader", ""), r.value("at_ms", std::int64_t{0})});
  }
  return out;
}

bool valid_machine(std::string_view name) noexcept {
  return !name.empty() && name.size() <= 64 &&
         std::ranges::all_of(name, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string default_machine() {
  char buffer[256] = {};
  std::string name = ::gethostname(buffer, sizeof buffer - 1) == 0 ? buffer : "";
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
  }
  if (name.size() > 64) name.resize(64);
  return valid_machine(name) ? name : "machine";
}

std::vector<std::string> split_servers(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view part = list.substr(0, comma);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<void, std::string> run(const Config& config, const std::atomic<bool>& stop, const Log& log) {
  if (!valid_machine(config.machine))
    return std::unexpected("machine name '" + config.machine + "' cannot name a subject");
  {
    std::string shown;
    for (const auto& s : config.servers) shown += (shown.empty() ? "" : ",") + shown_server(s);
    log("machine " + config.machine + ", cluster " + shown);
  }
  Cluster cluster;
  if (auto connected = connect(cluster, config, log); !connected) return connected;
  if (auto made = make_stream_and_bucket(cluster, stop, log); !made) return made;
  if (stop.load()) return {};

  Directory directory;
  const std::uint32_t self = platform::current_process_id();
  const auto owlery = home::owlery_dir();
  // Its registrations yield to an owl that starts to listen here.
  const auto relay_file = owlery / registry::RELAY_FILE;
  if (auto written = platform::write_file(relay_file, std::to_string(self) + "\n"); !written) {
    return std::unexpected("could not write " + platform::path_to_utf8(relay_file) + ": " + written.error().message());
  }
  // Set at a stop, or when the cluster closed the connection for good.
  std::atomic<bool> ending{false};
  std::thread watcher([&] { watch(cluster, directory, ending, log); });
  std::thread receiver([&] { receive(cluster, config, ending, log); });
  natsSubscription* status = nullptr;
  if (natsStatus s = natsConnection_Subscribe(&status, cluster.connection, ("zol.status." + config.machine).c_str(),
                                              answer_status, nullptr);
      s != NATS_OK) {
    log("could not answer for receipts: " + nats_error(s));
  }
  std::map<std::string, std::unique_ptr<Gateway>> gateways;
  Publisher spool_publisher(cluster.connection);
  const auto directory_file = owlery / registry::RELAY_DIRECTORY_FILE;
  std::string directory_written;
  auto last_look = std::chrono::steady_clock::now() - SPOOL_LOOK_EVERY;
  std::optional<std::string> closed;
  while (!stop.load() && !(closed = closed_for_good(cluster.connection))) {
    const bool look_anyway = std::chrono::steady_clock::now() - last_look >= SPOOL_LOOK_EVERY;
    if (look_anyway) last_look = std::chrono::steady_clock::now();
    const auto agents = registry::list_agents(owlery);
    std::map<std::string, registry::Agent> rows;
    std::set<std::string> here;
    if (agents) {
      for (const auto& a : *agents) {
        rows[a.id] = a;
        if (a.pid && *a.pid != self && post::is_process_alive(*a.pid)) here.insert(a.id);
      }
    }
    for (const auto& owl : here) {
      if (directory.machine_of(owl) != config.machine) put_owl(cluster, directory, owl, config.machine, log);
    }
    std::map<std::string, std::string> away;
    Json known = Json::object();
    {
      std::lock_guard lock(directory.mutex);
      for (const auto& [owl, machine] : directory.where) {
        known[owl] = machine;
        if (machine != config.machine && !here.contains(owl)) away[owl] = machine;
      }
    }
    // Written before any stand-in below is registered, from the same view:
    // a sender that finds the stand-in finds its machine here too.
    const std::string text =
        Json{{"machine", config.machine}, {"owls", known}}.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (text != directory_written && platform::replace_file(directory_file, text)) directory_written = text;
    for (auto it = gateways.begin(); it != gateways.end();) {
      if (away.contains(it->first)) {
        ++it;
        continue;
      }
      (void)registry::delete_agent_if(it->first, it->second->address(), self, owlery);
      it = gateways.erase(it);
    }
    for (const auto& [owl, machine] : away) {
      auto& gateway = gateways[owl];
      if (!gateway) {
        const std::string to = owl;
        auto publisher = std::make_shared<Publisher>(cluster.connection);
        auto opened = Gateway::open(owl, [publisher, &directory, &log, to, &config](std::span<const Message> batch) {
          const auto where = directory.machine_of(to);
          return where && *where != config.machine && publisher->publish(*where, to, batch, log);
        });
        if (!opened) {
          log(opened.error());
          gateways.erase(owl);
          continue;
        }
        gateway = std::move(*opened);
      }
      const auto row = rows.find(owl);
      const bool ours = row != rows.end() && row->second.pid == self && row->second.address == gateway->address();
      if (!ours) {
        if (auto registered = registry::register_agent(owl, gateway->address(), self, owlery); !registered) {
          log("could not register " + owl + " here: " + registered.error().message());
        }
      }
      forward_spool(spool_publisher, owl, machine, look_anyway, log);
    }
    std::this_thread::sleep_for(TICK);
  }
  ending.store(true);
  for (const auto& [owl, gateway] : gateways) (void)registry::delete_agent_if(owl, gateway->address(), self, owlery);
  gateways.clear();
  if (registry::relay_pid(owlery) == self) {
    std::error_code ignored;
    std::filesystem::remove(relay_file, ignored);
    std::filesystem::remove(directory_file, ignored);
  }
  receiver.join();
  watcher.join();
  if (status) natsSubscription_Destroy(status);
  if (closed) return std::unexpected(*closed);
  return {};
}

}  // namespace zol::relay

/*
 * Keeps a live picture of the server's graph: the registry's announcements become records of
 * nodes, clients, ports and links keyed by global id, and playback streams and clients are bound
 * so that their properties and formats arrive as they change. All callbacks run on the thread
 * loop's thread, and each change that reaches the records is passed to the observer through
 * notifyChanged. settle lets a caller wait, with a timeout, until the initial listing and the
 * descriptions it asked for have come. A broken connection ends any pending settle and is reported
 * to the observer once.
 */
#include "platform/pipewire/pipewire_connection.h"

#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/utils/json.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/pipewire/process_tree.h"

namespace sysaudio::pipewire {

namespace {

using namespace std::string_view_literals;

// How long the server may take to list its objects before the request fails.
constexpr std::int64_t settleTimeoutSeconds = 5;

// An absent dictionary, an absent key or a null value all give an empty view, so callers compare
// or parse without null checks.
std::string_view lookup(const spa_dict* props, const char* key) {
  const char* value = props != nullptr ? spa_dict_lookup(props, key) : nullptr;
  return value != nullptr ? std::string_view(value) : std::string_view();
}

template <typename Number>
std::optional<Number> numberIn(const spa_dict* props, const char* key) {
  const std::string_view text = lookup(props, key);
  Number value{};
  // The whole value must parse: "42" gives 42, while "", "42x" or a number out of Number's range
  // gives nothing.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<pid_t> processIn(const spa_dict* props, const char* key) {
  const std::optional<pid_t> process = numberIn<pid_t>(props, key);
  // A pid of zero or below names no single process, so it is treated as absent.
  if (!process || *process <= 0) {
    return std::nullopt;
  }
  return process;
}

// What the properties say of the process they belong to, when they name one.
std::optional<ProcessClaim> claimIn(const spa_dict* props) {
  const std::optional<pid_t> process = processIn(props, PW_KEY_APP_PROCESS_ID);
  if (!process) {
    return std::nullopt;
  }
  // Only the pid is required; a missing binary name or machine id becomes an empty string.
  return ProcessClaim{*process, std::string(lookup(props, PW_KEY_APP_PROCESS_BINARY)),
                      std::string(lookup(props, PW_KEY_APP_PROCESS_MACHINE_ID))};
}

// The channel positions of an audio format, by the names ports carry; empty when the format is
// not raw audio with fixed, positioned channels.
std::vector<std::string> positionsOf(const spa_pod* format) {
  std::uint32_t mediaType = 0;
  std::uint32_t mediaSubtype = 0;
  if (format == nullptr || spa_format_parse(format, &mediaType, &mediaSubtype) < 0 ||
      mediaType != SPA_MEDIA_TYPE_audio || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) {
    return {};
  }
  spa_audio_info_raw info{};
  if (spa_format_audio_raw_parse(format, &info) < 0 ||
      (info.flags & SPA_AUDIO_FLAG_UNPOSITIONED) != 0 || info.channels == 0 ||
      info.channels > SPA_AUDIO_MAX_CHANNELS) {
    return {};
  }
  std::vector<std::string> positions;
  for (std::uint32_t i = 0; i < info.channels; ++i) {
    const char* name = spa_debug_type_find_short_name(spa_type_audio_channel, info.position[i]);
    // A position with no known short name still takes a slot, so the list keeps one entry per
    // channel, in order.
    positions.emplace_back(name != nullptr ? name : "UNK");
  }
  return positions;
}

}  // namespace

GraphClient::GraphClient(PipeWireConnection& connection, ProxyHandle proxy)
    : connection_(connection), proxy_(std::move(proxy)) {
  // One table serves every client and is built on first use; the listener passes this as its data,
  // so the object must stay at its address while the hook is registered.
  static const pw_client_events events = [] {
    pw_client_events events{};
    events.version = PW_VERSION_CLIENT_EVENTS;
    events.info = &GraphClient::onInfo;
    return events;
  }();
  pw_proxy_add_object_listener(proxy_.get(), hook_.get(), &events, this);
}

void GraphClient::onInfo(void* data, const pw_client_info* info) {
  auto& client = *static_cast<GraphClient*>(data);
  // Properties are replaced only when this info carries them; described_ is set by any info, so it
  // means the first report has come.
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
    client.identity_ = ClientIdentity{processIn(info->props, PW_KEY_SEC_PID), claimIn(info->props),
                                      lookup(info->props, PW_KEY_CLIENT_API) == "pipewire-pulse"sv};
  }
  client.described_ = true;
  client.connection_.notifyChanged();
}

GraphNode::GraphNode(PipeWireConnection& connection, std::string mediaClass,
                     std::optional<std::uint32_t> clientID, ProxyHandle proxy)
    : connection_(connection),
      mediaClass_(std::move(mediaClass)),
      clientID_(clientID),
      proxy_(std::move(proxy)),
      seenAt_(ticksSinceBoot()) {
  // Nodes other than playback streams are recorded without a proxy and never get listeners.
  if (!proxy_) {
    return;
  }
  static const pw_node_events events = [] {
    pw_node_events events{};
    events.version = PW_VERSION_NODE_EVENTS;
    events.info = &GraphNode::onInfo;
    events.param = &GraphNode::onParam;
    return events;
  }();
  pw_proxy_add_object_listener(proxy_.get(), hook_.get(), &events, this);
  static const pw_proxy_events proxyEvents = [] {
    pw_proxy_events events{};
    events.version = PW_VERSION_PROXY_EVENTS;
    events.done = &GraphNode::onProxyDone;
    return events;
  }();
  pw_proxy_add_listener(proxy_.get(), proxyHook_.get(), &proxyEvents, this);
  // The server sends the current formats at once and again whenever they change; the answer to
  // the sync says that the current ones have all come.
  std::uint32_t formats[] = {SPA_PARAM_EnumFormat, SPA_PARAM_Format};
  pw_node_subscribe_params(reinterpret_cast<pw_node*>(proxy_.get()), formats, 2);
  pw_proxy_sync(proxy_.get(), 0);
}

void GraphNode::onInfo(void* data, const pw_node_info* info) {
  auto& node = *static_cast<GraphNode*>(data);
  if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
    node.claim_ = claimIn(info->props);
    node.linkGroup_ = lookup(info->props, PW_KEY_NODE_LINK_GROUP);
  }
  node.described_ = true;
  node.connection_.notifyChanged();
}

void GraphNode::onParam(void* data, int, std::uint32_t id, std::uint32_t index, std::uint32_t,
                        const spa_pod* param) {
  auto& node = *static_cast<GraphNode*>(data);
  // A list of a kind starts again from index 0 each time it changes.
  if (id == SPA_PARAM_Format) {
    // A null or unusable format empties the list, as when the format is cleared.
    node.formatPositions_ = positionsOf(param);
  } else if (id == SPA_PARAM_EnumFormat && index == 0) {
    node.offeredPositions_ = positionsOf(param);
  } else if (id == SPA_PARAM_EnumFormat) {
    // More than one format offered: which one is used is only known once it is set.
    node.offeredPositions_.clear();
  } else {
    return;
  }
  // Until the sync's answer arrives, the burst of initial params stays quiet, and onProxyDone
  // reports them all at once.
  if (node.formatListed_) {
    node.connection_.notifyChanged();
  }
}

void GraphNode::onProxyDone(void* data, int) {
  auto& node = *static_cast<GraphNode*>(data);
  // A later done leaves the flag as it is and sends no notice.
  if (!node.formatListed_) {
    node.formatListed_ = true;
    node.connection_.notifyChanged();
  }
}

std::vector<std::string> GraphNode::sourcePositions() const {
  // The format in use wins; before one is set, the sole offered format stands in, and with several
  // offered the result is empty.
  return !formatPositions_.empty() ? formatPositions_ : offeredPositions_;
}

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(std::string& error) {
  pw_init(nullptr, nullptr);
  auto connection = std::make_unique<PipeWireConnection>();
  connection->threadLoop_.reset(pw_thread_loop_new("sysaudio-pw", nullptr));
  if (!connection->threadLoop_) {
    error = std::string("cannot start the PipeWire event loop: ") + std::strerror(errno);
    return nullptr;
  }
  pw_loop* loop = pw_thread_loop_get_loop(connection->threadLoop_.get());
  // The real-time configuration gives the thread that receives audio a real-time priority
  // where the system allows it, as the server's own recorders have.
  connection->context_.reset(
      pw_context_new(loop, pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0));
  if (!connection->context_) {
    error = std::string("cannot set up PipeWire: ") + std::strerror(errno);
    return nullptr;
  }
  if (pw_thread_loop_start(connection->threadLoop_.get()) != 0) {
    error = "cannot start the PipeWire event loop";
    return nullptr;
  }

  // From here the loop thread runs, so the core and its listeners are set up under its lock; on an
  // early return the lock goes before connection, whose destructor then stops the loop.
  LoopLock lock(connection->threadLoop_.get());
  connection->core_.reset(pw_context_connect(connection->context_.get(), nullptr, 0));
  if (!connection->core_) {
    error = std::string("cannot connect to the PipeWire server: ") + std::strerror(errno);
    return nullptr;
  }
  // The events tables are static and shared; this connection is the data each callback receives.
  static const pw_core_events coreEvents = [] {
    pw_core_events events{};
    events.version = PW_VERSION_CORE_EVENTS;
    events.done = &PipeWireConnection::onCoreDone;
    events.error = &PipeWireConnection::onCoreError;
    return events;
  }();
  pw_core_add_listener(connection->core_.get(), connection->coreHook_.get(), &coreEvents,
                       connection.get());

  static const pw_registry_events registryEvents = [] {
    pw_registry_events events{};
    events.version = PW_VERSION_REGISTRY_EVENTS;
    events.global = &PipeWireConnection::onGlobal;
    events.global_remove = &PipeWireConnection::onGlobalRemove;
    return events;
  }();
  // Registry announcements are dispatched on the loop thread only after the lock is released, so
  // the listener is in place before the first global arrives.
  auto* registry = pw_core_get_registry(connection->core_.get(), PW_VERSION_REGISTRY, 0);
  connection->registry_.reset(reinterpret_cast<pw_proxy*>(registry));
  pw_registry_add_listener(registry, connection->registryHook_.get(), &registryEvents,
                           connection.get());
  return connection;
}

PipeWireConnection::~PipeWireConnection() {
  // Nothing may run on the loop's thread while the objects it calls back go.
  if (threadLoop_) {
    pw_thread_loop_stop(threadLoop_.get());
  }
}

void PipeWireConnection::settle(Settled settled) {
  // A new call replaces any callback still pending, which is then never called.
  settled_ = std::move(settled);
  // Once the connection is lost no answer will come, so the callback runs at once, on the calling
  // thread, with the stored reason.
  if (!lostDescription_.empty()) {
    finishSettling(lostDescription_);
    return;
  }
  pw_loop* loop = pw_thread_loop_get_loop(threadLoop_.get());
  settleTimer_ =
      LoopSourceHandle(pw_loop_add_timer(loop, &onSettleTimeout, this), LoopSourceDeleter{loop});
  timespec timeout{settleTimeoutSeconds, 0};
  // The timer fires once after five seconds: the interval is null and the time is relative.
  pw_loop_update_timer(loop, settleTimer_.get(), &timeout, nullptr, false);
  // Round 1 waits for the answer to this sync; round 0 means no settle is pending.
  settleRound_ = 1;
  settleSeq_ = pw_core_sync(core_.get(), PW_ID_CORE, 0);
}

void PipeWireConnection::finishSettling(std::optional<std::string> error) {
  settleTimer_.reset();
  settleRound_ = 0;
  // The callback is taken out before it runs, so among a timeout, a done and an error it is called
  // at most once, and later ones find nothing.
  if (Settled settled = std::exchange(settled_, nullptr)) {
    settled(std::move(error));
  }
}

void PipeWireConnection::onSettleTimeout(void* data, std::uint64_t) {
  static_cast<PipeWireConnection*>(data)->finishSettling("the PipeWire server did not answer");
}

void PipeWireConnection::onCoreDone(void* data, std::uint32_t id, int seq) {
  auto& connection = *static_cast<PipeWireConnection*>(data);
  // Answers to other syncs, or any that come after settling ended, are ignored.
  if (id != PW_ID_CORE || seq != connection.settleSeq_ || connection.settleRound_ == 0) {
    return;
  }
  // The first answer means every object has been listed and the bound ones asked for their
  // descriptions; the second, that those descriptions have arrived.
  if (connection.settleRound_ == 1) {
    connection.settleRound_ = 2;
    connection.settleSeq_ = pw_core_sync(connection.core_.get(), PW_ID_CORE, seq);
    return;
  }
  connection.finishSettling(std::nullopt);
}

void PipeWireConnection::onCoreError(void* data, std::uint32_t id, int, int res, const char*) {
  auto& connection = *static_cast<PipeWireConnection*>(data);
  // Only a broken connection ends it. Errors about other objects, such as a link whose port went
  // away while it was being made, concern that object alone; and the server also reports on the
  // core an object that vanished between a client's request and its answer.
  if (id != PW_ID_CORE || res != -EPIPE || !connection.lostDescription_.empty()) {
    return;
  }
  connection.lostDescription_ =
      std::string("lost the connection to the PipeWire server: ") + spa_strerror(res);
  // A pending settle ends with this reason; with none pending, the call only clears the timer.
  connection.finishSettling(connection.lostDescription_);
  // The observer hears of the loss once: a later EPIPE is dropped by the check above.
  if (connection.observer_ != nullptr) {
    connection.observer_->connectionLost(connection.lostDescription_);
  }
}

void PipeWireConnection::onGlobal(void* data, std::uint32_t id, std::uint32_t, const char* type,
                                  std::uint32_t, const spa_dict* props) {
  auto& connection = *static_cast<PipeWireConnection*>(data);
  const std::string_view kind = type;
  // Other kinds of global are not recorded, so their later removal changes nothing.
  if (kind == PW_TYPE_INTERFACE_Node) {
    connection.addNode(id, props);
  } else if (kind == PW_TYPE_INTERFACE_Client) {
    connection.addClient(id);
  } else if (kind == PW_TYPE_INTERFACE_Port) {
    connection.addPort(id, props);
  } else if (kind == PW_TYPE_INTERFACE_Link) {
    connection.addLink(id, props);
  }
}

void PipeWireConnection::addNode(std::uint32_t id, const spa_dict* props) {
  std::string mediaClass(lookup(props, PW_KEY_MEDIA_CLASS));
  ProxyHandle proxy;
  // Only playback streams are bound, to receive their properties and formats; other nodes keep
  // only what the registry announced.
  if (mediaClass == "Stream/Output/Audio") {
    proxy.reset(
        static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                                PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0)));
  }
  // An id announced again replaces its old record.
  nodes_[id] = std::make_unique<GraphNode>(*this, std::move(mediaClass),
                                           numberIn<std::uint32_t>(props, PW_KEY_CLIENT_ID),
                                           std::move(proxy));
  notifyChanged();
}

void PipeWireConnection::addClient(std::uint32_t id) {
  ProxyHandle proxy(
      static_cast<pw_proxy*>(pw_registry_bind(reinterpret_cast<pw_registry*>(registry_.get()), id,
                                              PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0)));
  if (!proxy) {
    return;
  }
  // No notice is sent here: the client's first info, through onInfo, sends it once its identity is
  // known.
  clients_[id] = std::make_unique<GraphClient>(*this, std::move(proxy));
}

void PipeWireConnection::addPort(std::uint32_t id, const spa_dict* props) {
  const std::optional<std::uint32_t> node = numberIn<std::uint32_t>(props, PW_KEY_NODE_ID);
  // A port that names no node cannot be placed and is skipped.
  if (!node) {
    return;
  }
  // Direction, monitor flag and channel name come from the announcement alone; a missing channel
  // gives an empty name.
  ports_[id] = GraphPort{*node, lookup(props, PW_KEY_PORT_DIRECTION) == "out"sv,
                         lookup(props, PW_KEY_PORT_MONITOR) == "true"sv,
                         std::string(lookup(props, PW_KEY_AUDIO_CHANNEL))};
  notifyChanged();
}

void PipeWireConnection::addLink(std::uint32_t id, const spa_dict* props) {
  const std::optional<std::uint32_t> output =
      numberIn<std::uint32_t>(props, PW_KEY_LINK_OUTPUT_PORT);
  const std::optional<std::uint32_t> input = numberIn<std::uint32_t>(props, PW_KEY_LINK_INPUT_NODE);
  if (!output || !input) {
    return;
  }
  // A link is kept as its output port and input node; links lacking either are skipped above.
  links_[id] = GraphLink{*output, *input};
  notifyChanged();
}

void PipeWireConnection::onGlobalRemove(void* data, std::uint32_t id) {
  auto& connection = *static_cast<PipeWireConnection*>(data);
  // Global ids are unique across kinds, so at most one map holds this one; adding the counts,
  // unlike ||, still erases from every map.
  const bool removed = connection.nodes_.erase(id) + connection.ports_.erase(id) +
                           connection.clients_.erase(id) + connection.links_.erase(id) >
                       0;
  if (removed) {
    connection.notifyChanged();
  }
}

const GraphClient* PipeWireConnection::client(std::uint32_t id) const {
  const auto found = clients_.find(id);
  // Null for an id that is not, or is no longer, a bound client.
  return found != clients_.end() ? found->second.get() : nullptr;
}

bool PipeWireConnection::hasOutputDevice() const {
  // Answers from what has been listed so far, so it means something only after settle has
  // finished.
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [](const auto& entry) { return entry.second->isOutputDevice(); });
}

void PipeWireConnection::notifyChanged() {
  // With no observer set, changes are recorded but nobody is told.
  if (observer_ != nullptr) {
    observer_->graphChanged();
  }
}

}  // namespace sysaudio::pipewire

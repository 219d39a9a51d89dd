/*
 * Keeps, for each WebSocket client, the OSC paths it listens to, and turns the watch's changes
 * into OSCQuery messages. Listened paths get binary OSC values, and every client gets PATH_ADDED,
 * PATH_REMOVED and PATH_CHANGED text. shown_ records each node the clients were told of, with the
 * report fields its description comes from, so a node is announced once and a change of
 * description is found by comparing them. The object registers with the watch when built and
 * removes itself when destroyed. Lookups assume the watch's list is sorted by name.
 */
#include "farcuerelay/oscquery/listen_streams.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "farcuerelay/limits.h"
#include "osc/packet.h"
#include "text/json_tree.h"

namespace wl::relay {
namespace {

using nlohmann::json;

// For example, ("PATH_REMOVED", "/farcue/GO") gives
// {"COMMAND":"PATH_REMOVED","DATA":"/farcue/GO"}.
std::string commandText(const char *name, json data) {
    return text::jsonTreeText(json{{"COMMAND", name}, {"DATA", std::move(data)}});
}

// A binary search, which needs the watch's list sorted by name.
const channel::LiveEvent *find(const std::vector<channel::LiveEvent> &live,
                               const std::string &name) {
    const auto at = std::lower_bound(
        live.begin(), live.end(), name,
        [](const channel::LiveEvent &e, const std::string &n) { return e.name < n; });
    return at != live.end() && at->name == name ? &*at : nullptr;
}

} // namespace

ListenStreams::ListenStreams(LiveWatch &watch, const AddressSpace &space,
                             ClientTransport &transport)
    : watch_(watch), space_(space), transport_(transport) {
    // Registered here and removed in the destructor, so the watch must outlive this object.
    watch_.add(*this);
}

ListenStreams::~ListenStreams() { watch_.remove(*this); }

void ListenStreams::catchUp() {
    // shown_ is rebuilt from the current list, so nodes that came or went while nobody listened
    // are not reported.
    shown_.clear();
    for (const channel::LiveEvent &e : watch_.current())
        if (space_.shows(e.name))
            shown_.emplace(e.name, shapeOf(e.report));
}

void ListenStreams::open(uint64_t client) {
    // Not watched while nobody was connected: the nodes as they are now,
    // which the next look's changes follow.
    if (clients_.empty())
        catchUp();
    clients_.emplace(client, Client{});
}

// The client's listened paths go with it.
void ListenStreams::close(uint64_t client) { clients_.erase(client); }

void ListenStreams::toAll(const std::string &text) {
    // A copy: a client may be closed while it is sent to.
    std::vector<uint64_t> ids;
    // The ids are copied first, and each is checked again before sending, because sending may
    // close a client.
    for (const auto &c : clients_)
        ids.push_back(c.first);
    for (uint64_t id : ids)
        if (clients_.count(id) > 0)
            transport_.toClient(id, false, text);
}

// With `only`, just that client is sent the value, if it listens to the path; with null, every
// client that listens to it is.
void ListenStreams::value(const std::string &name, bool set, const uint64_t *only) {
    const std::string path = nodePath(name);
    std::vector<uint64_t> ids;
    for (const auto &c : clients_)
        if ((only == nullptr || c.first == *only) && c.second.paths.count(path) > 0)
            ids.push_back(c.first);
    if (ids.empty())
        return;
    osc::Message m;
    m.address = path;
    m.arguments = {osc::Argument::int32(set ? 1 : 0)};
    osc::Bytes packet;
    // A message that cannot be encoded is sent to no one.
    if (!osc::encode(m, packet))
        return;
    const std::string bytes(packet.begin(), packet.end());
    for (uint64_t id : ids)
        if (clients_.count(id) > 0)
            transport_.toClient(id, true, bytes);
}

bool ListenStreams::command(uint64_t client, const std::string &text, std::string &why) {
    const auto c = clients_.find(client);
    // An unknown client is refused, and `why` is left unset.
    if (c == clients_.end())
        return false;
    // Parsed without exceptions, so broken JSON becomes a discarded value that fails the shape
    // test.
    const json j = json::parse(text, nullptr, false);
    const bool shaped = j.is_object() && j.contains("COMMAND") && j["COMMAND"].is_string() &&
                        j.contains("DATA") && j["DATA"].is_string();
    const std::string word = shaped ? j["COMMAND"].get<std::string>() : "";
    // Any other command word, or a message of the wrong shape, ends up here, because a wrong shape
    // leaves word empty.
    if (word != "LISTEN" && word != "IGNORE") {
        why = "not understood (LISTEN or IGNORE with a path in DATA)";
        return false;
    }
    const std::string path = j["DATA"].get<std::string>();
    Client &listener = c->second;
    if (word == "IGNORE") {
        // IGNORE of a path not listened to still succeeds; the byte count falls only when a path
        // is actually removed.
        if (listener.paths.erase(path) > 0)
            listener.bytes -= path.size();
        return true;
    }
    // A repeated LISTEN succeeds without counting the path again or sending the value.
    if (listener.paths.count(path) > 0)
        return true;
    // Both the number of paths and their total length are bounded for each connection.
    if (listener.paths.size() >= kMaxListensPerConnection ||
        listener.bytes + path.size() > kMaxListenBytesPerConnection) {
        why = "listens to " + std::to_string(listener.paths.size()) +
              " paths already (the most one connection may)";
        return false;
    }
    listener.paths.insert(path);
    listener.bytes += path.size();
    // The value at once, so that a control shows it before the next change.
    const std::string prefix = std::string(kTreeRoot) + "/";
    // Any path is accepted and counted, but only a path under /farcue/ whose event is live and
    // shown gets its value at once.
    if (path.compare(0, prefix.size(), prefix) == 0) {
        const std::string name = path.substr(prefix.size());
        const channel::LiveEvent *e = find(watch_.current(), name);
        if (e != nullptr && space_.shows(name))
            value(name, e->set, &client);
    }
    return true;
}

void ListenStreams::changed(const std::vector<WatchChange> &changes, double) {
    const std::vector<channel::LiveEvent> &live = watch_.current();
    for (const WatchChange &c : changes) {
        // PATH_REMOVED goes out only for a node the clients were told of, and the clients keep
        // their LISTEN on its path.
        if (c.kind == WatchChange::Kind::Gone) {
            if (shown_.erase(c.name) > 0)
                toAll(commandText("PATH_REMOVED", nodePath(c.name)));
            continue;
        }
        // PATH_ADDED goes out once per node and only for a shown event; if the watch's list lacks
        // the event, the node is built from the change's name and state.
        if (c.kind == WatchChange::Kind::Live && shown_.count(c.name) == 0 &&
            space_.shows(c.name)) {
            const channel::LiveEvent *e = find(live, c.name);
            const channel::LiveEvent event = e != nullptr ? *e : channel::LiveEvent(c.name, c.set);
            shown_.emplace(c.name, shapeOf(event.report));
            // DATA is the node's JSON object spliced in as it is, not a string.
            toAll("{\"COMMAND\":\"PATH_ADDED\",\"DATA\":" + space_.nodeJson(event) + "}");
        }
        // Takes and reports change no value (descriptions are compared below).
        const bool valued = c.kind == WatchChange::Kind::Live || c.kind == WatchChange::Kind::State;
        // Values go out only for nodes in shown_, so an event that does not show sends none.
        if (valued && shown_.count(c.name) > 0)
            value(c.name, c.set, nullptr);
    }
    // Descriptions: both lists are sorted by name, so one walk compares them.
    auto s = shown_.begin();
    // shown_ is a std::map and the live list is sorted, so one forward pass pairs the same names.
    // Newly added nodes already hold their current shape and send no PATH_CHANGED.
    for (const channel::LiveEvent &e : live) {
        while (s != shown_.end() && s->first < e.name)
            ++s;
        if (s == shown_.end())
            break;
        if (s->first != e.name)
            continue;
        const Shown now = shapeOf(e.report);
        // When the known flag or a count changes, the stored shape is updated, so each change is
        // announced once.
        if (s->second != now) {
            s->second = now;
            toAll(commandText("PATH_CHANGED", nodePath(e.name)));
        }
    }
}

} // namespace wl::relay

/*
 * Builds the OSCQuery JSON the relay serves: the HOST_INFO object, one node per live event that
 * nameFitsTree and --names allow, and the /farcue container and root that hold them. get() splits
 * the ?ATTRIBUTE off a request target, percent-decodes the path, builds the node or container from
 * the live list, and answers with all of it or one attribute, or with an error status. Each node
 * shows 1 or 0 for the event's set state, and holdersText writes its description from the report.
 */
#include "farcuerelay/oscquery/address_space.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "farcuerelay/http/http_server.h"
#include "farcuerelay/rules/address_rules.h"
#include "text/json_tree.h"
#include "text/readable_text.h"

namespace wl::relay {
namespace {

using nlohmann::json;

// Read-write: a node takes a set or a reset, and shows the state.
constexpr int kReadWrite = 3;
// The ACCESS of the root and of /farcue, which take no value.
constexpr int kNoValue = 0;

// The attributes a node may have in the protocol; those served here are
// the ones nodeOf() and the containers write.
const char *const kAttributes[] = {"FULL_PATH", "CONTENTS",    "TYPE",     "VALUE",         "RANGE",
                                   "ACCESS",    "DESCRIPTION", "TAGS",     "EXTENDED_TYPE", "UNIT",
                                   "CRITICAL",  "CLIPMODE",    "OVERLOADS"};

// Words after /farcue/ that the relay takes for itself before any event:
// the feedback's requests.
const char *const kOwnWords[] = {"subscribe", "unsubscribe", "list", "sync"};

// Every JSON body here goes out through jsonTreeText.
std::string text(const json &j) { return text::jsonTreeText(j); }

// A binary search, so `live` must be sorted by name; an absent name gives null.
const channel::LiveEvent *find(const std::vector<channel::LiveEvent> &live,
                               const std::string &name) {
    const auto at = std::lower_bound(
        live.begin(), live.end(), name,
        [](const channel::LiveEvent &e, const std::string &n) { return e.name < n; });
    return at != live.end() && at->name == name ? &*at : nullptr;
}

} // namespace

// For example, "GO" gives "/farcue/GO".
std::string nodePath(const std::string &name) { return std::string(kTreeRoot) + "/" + name; }

bool nameFitsTree(const std::string &name) {
    // "." and ".." are dropped from paths by HTTP clients, and a '/' would put the node one level
    // deeper.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    // The name must come back unchanged from readableText, and its full path must raise no problem
    // with mapAddressProblem.
    if (text::readableText(name) != name || !mapAddressProblem(nodePath(name)).empty())
        return false;
    // A name equal to one of the feedback's request words would take that word's path, so it gets
    // no node.
    return std::none_of(std::begin(kOwnWords), std::end(kOwnWords),
                        [&](const char *word) { return name == word; });
}

std::string holdersText(const channel::Report &r) {
    // An event whose report is unknown gets this text whatever its counts say.
    if (!r.known)
        return "mode and holders unknown (its module does not report them)";
    if (r.holders == 0)
        return "held by no instance";
    // For example, 2 holders with 1 pulsed and 0 continuous gives "Pulsed, held by 2 instances".
    const std::string held =
        "held by " + std::to_string(r.holders) + (r.holders == 1 ? " instance" : " instances");
    if (r.pulsed > 0 && r.continuous > 0)
        return "Pulsed and Continuous, " + held;
    if (r.pulsed > 0)
        return "Pulsed, " + held;
    if (r.continuous > 0)
        return "Continuous, " + held;
    // There are holders, but none has reported its mode yet.
    return held + ", mode not said yet";
}

namespace {

// VALUE is one int, 1 while the event is set and 0 otherwise, within RANGE 0..1.
json nodeOf(const channel::LiveEvent &e) {
    return json{{"FULL_PATH", nodePath(e.name)},
                {"TYPE", "i"},
                {"VALUE", json::array({e.set ? 1 : 0})},
                {"RANGE", json::array({json{{"MIN", 0}, {"MAX", 1}}})},
                {"ACCESS", kReadWrite},
                {"DESCRIPTION", holdersText(e.report)}};
}

} // namespace

AddressSpace::AddressSpace(HostInfo info, std::function<bool(const std::string &)> permits)
    : info_(std::move(info)), permits_(std::move(permits)) {}

bool AddressSpace::shows(const std::string &name) const {
    // Both tests must pass; permits_ is only asked about names that fit the tree.
    return nameFitsTree(name) && permits_(name);
}

std::string AddressSpace::nodeJson(const channel::LiveEvent &event) const {
    return text(nodeOf(event));
}

std::string AddressSpace::hostInfoJson() const {
    // No OSC_IP: the nodes' messages go to the address this was asked at.
    const json extensions{{"ACCESS", true},        {"VALUE", true},       {"RANGE", true},
                          {"TYPE", true},          {"DESCRIPTION", true}, {"LISTEN", true},
                          {"PATH_CHANGED", true},  {"PATH_ADDED", true},  {"PATH_REMOVED", true},
                          {"PATH_RENAMED", false}, {"TAGS", false},       {"EXTENDED_TYPE", false},
                          {"UNIT", false},         {"CRITICAL", false},   {"CLIPMODE", false},
                          {"OVERLOADS", false},    {"HTML", false}};
    // OSC_PORT comes from the HostInfo given at construction, and the extensions above say which
    // attributes and stream commands this relay serves.
    return text(json{{"NAME", info_.name},
                     {"OSC_PORT", info_.oscPort},
                     {"OSC_TRANSPORT", "UDP"},
                     {"EXTENSIONS", extensions}});
}

AddressSpace::Answer AddressSpace::get(const std::string &target,
                                       const std::vector<channel::LiveEvent> &live) const {
    // With no '?', substr(0, npos) below takes the whole target as the path.
    const size_t mark = target.find('?');
    const std::string attribute = mark == std::string::npos ? "" : target.substr(mark + 1);
    // HOST_INFO is answered before the path is looked at, so any path with ?HOST_INFO gets it.
    if (attribute == "HOST_INFO")
        return {200, hostInfoJson()};
    std::string path;
    // The path is decoded before matching, so "/farcue/G%4F" finds the node GO.
    if (!percentDecode(target.substr(0, mark), path))
        return {400, text(json{{"error", "a broken %-escape in the path"}})};
    json node;
    const std::string prefix = std::string(kTreeRoot) + "/";
    // "/" and "/farcue" both start from the container of every shown event.
    if (path == "/" || path == kTreeRoot) {
        json contents = json::object();
        for (const channel::LiveEvent &e : live)
            if (shows(e.name))
                contents[e.name] = nodeOf(e);
        node = json{{"FULL_PATH", kTreeRoot},
                    {"ACCESS", kNoValue},
                    {"DESCRIPTION", "Farcue In events live on this machine: 1 sets one, 0 resets "
                                    "it"},
                    {"CONTENTS", std::move(contents)}};
        // The root holds the container under the key "farcue": kTreeRoot + 1 skips the leading
        // slash.
        if (path == "/")
            node = json{{"FULL_PATH", "/"},
                        {"ACCESS", kNoValue},
                        {"DESCRIPTION", info_.name},
                        {"CONTENTS", {{kTreeRoot + 1, std::move(node)}}}};
    } else if (path.compare(0, prefix.size(), prefix) == 0) {
        // Everything after "/farcue/" is the event's name, so "/farcue/" alone or a deeper path
        // names nothing that shows, and gets a 404.
        const std::string name = path.substr(prefix.size());
        const channel::LiveEvent *e = find(live, name);
        // The event must be live and shown; otherwise it is answered as no node.
        if (e != nullptr && shows(name))
            node = nodeOf(*e);
    }
    if (node.is_null())
        return {404, text(json{{"error", "no such node"}})};
    // Without an attribute, the whole node or container is the answer.
    if (attribute.empty())
        return {200, text(node)};
    // An attribute outside the protocol's list is a bad request, even on a node that exists.
    if (std::none_of(std::begin(kAttributes), std::end(kAttributes),
                     [&](const char *a) { return attribute == a; }))
        return {400, text(json{{"error", "no such attribute"}})};
    // A known attribute the node lacks, such as VALUE on /farcue, gives 204 with no body.
    if (!node.contains(attribute))
        return {204, ""};
    // For example, ?VALUE on a set node gives {"VALUE":[1]}.
    return {200, text(json{{attribute, node[attribute]}})};
}

} // namespace wl::relay

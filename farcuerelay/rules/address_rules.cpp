#include "farcuerelay/rules/address_rules.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "channel/event_channel.h"
#include "channel/set_confirmation.h"
#include "osc/address_pattern.h"
#include "text/readable_text.h"
#include "userinput/glob.h"

namespace wl::relay {
namespace {

// Bytes OSC keeps out of the parts of an address (the pattern characters and
// the separators), and controls, which no address holds.
bool reservedInAddress(unsigned char c) {
    return c < 0x20 || c == 0x7f || std::strchr(" #*,?[]{}", c) != nullptr;
}

bool hasGlobCharacters(const std::string &glob) {
    return glob.find_first_of("*?[") != std::string::npos;
}

// The action that the arguments of /farcue/NAME or a mapped address ask for.
bool actionOf(const std::vector<osc::Argument> &arguments, Action &action, std::string &why) {
    if (arguments.empty()) {
        action = Action::Set;
        return true;
    }
    if (arguments.size() == 1) {
        const osc::Argument &a = arguments[0];
        bool nonZero = false;
        bool known = true;
        switch (a.type) {
        case osc::Type::True:
            nonZero = true;
            break;
        case osc::Type::False:
            break;
        case osc::Type::Int32:
            nonZero = std::get<int32_t>(a.value) != 0;
            break;
        case osc::Type::Int64:
            nonZero = std::get<int64_t>(a.value) != 0;
            break;
        case osc::Type::Float32:
            // Not a number is neither zero nor a value a button sends.
            known = !std::isnan(std::get<float>(a.value));
            nonZero = std::get<float>(a.value) != 0.0f;
            break;
        case osc::Type::Float64:
            known = !std::isnan(std::get<double>(a.value));
            nonZero = std::get<double>(a.value) != 0.0;
            break;
        default:
            known = false;
            break;
        }
        if (known) {
            action = nonZero ? Action::Set : Action::Reset;
            return true;
        }
    }
    why = "arguments not understood (none, or one of i h f d T F)";
    return false;
}

} // namespace

const char *actionWord(Action action) { return action == Action::Set ? "set" : "reset"; }

const char *triggerWord(Trigger trigger) {
    switch (trigger) {
    case Trigger::Press:
        return "press";
    case Trigger::Toggle:
        return "toggle";
    case Trigger::Hold:
        break;
    }
    return "hold";
}

std::string openedName(const std::string &name) {
    constexpr size_t kept = channel::kNameCapacity - sizeof channel::kNamePrefix;
    return name.size() > kept ? name.substr(0, kept) : name;
}

std::string mapAddressProblem(const std::string &address) {
    if (address.size() < 2 || address[0] != '/')
        return "an address starts with / and names something";
    if (address.back() == '/' || address.find("//") != std::string::npos)
        return "an empty part between slashes";
    for (char c : address) {
        if (c != '/' && reservedInAddress(static_cast<unsigned char>(c)))
            return "holds a byte OSC keeps out of addresses (blank, # * , ? [ ] { } or a control)";
    }
    if (address == kSetAddress || address == kResetAddress)
        return "is one of the relay's own addresses";
    return {};
}

bool parseMapping(const std::string &text, Mapping &out, std::string &why) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
        why = "expected ADDRESS=NAME";
        return false;
    }
    Mapping m{text.substr(0, eq), text.substr(eq + 1)};
    // The last word names the trigger only when it is one: names may hold
    // blanks ("Stage Left"), and a name ending in such a word is written
    // with its trigger after it.
    const size_t end = m.name.find_last_not_of(" \t");
    const size_t blank = end == std::string::npos ? end : m.name.find_last_of(" \t", end);
    if (blank != std::string::npos) {
        const std::string word = m.name.substr(blank + 1, end - blank);
        for (Trigger t : {Trigger::Hold, Trigger::Press, Trigger::Toggle}) {
            if (word == triggerWord(t)) {
                m.trigger = t;
                m.name.erase(m.name.find_last_not_of(" \t", blank) + 1);
                break;
            }
        }
    }
    why = mapAddressProblem(m.address);
    if (!why.empty()) {
        why = text::quotedText(m.address) + ": " + why;
        return false;
    }
    if (m.name.empty()) {
        why = "no event name after =";
        return false;
    }
    out = std::move(m);
    return true;
}

bool parseMapFile(const std::string &text, std::vector<Mapping> &out, std::string &why) {
    // Windows editors may begin a UTF-8 file with a byte order mark, which
    // the error for the first line would show as nothing.
    size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    for (size_t line = 1; start < text.size(); ++line) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string row = text.substr(start, end - start);
        start = end + 1;
        if (!row.empty() && row.back() == '\r')
            row.pop_back();
        const size_t first = row.find_first_not_of(" \t");
        if (first == std::string::npos || row[first] == '#')
            continue;
        Mapping m;
        if (!parseMapping(row.substr(first), m, why)) {
            why = "line " + std::to_string(line) + ": " + why;
            return false;
        }
        out.push_back(std::move(m));
    }
    return true;
}

AddressRules::AddressRules(std::vector<std::string> nameGlobs, std::vector<Mapping> mappings)
    : globs_(std::move(nameGlobs)), mappings_(std::move(mappings)) {
    for (Mapping &m : mappings_)
        m.name = openedName(m.name);
    known_ = mappings_;
    for (size_t i = 0; i < mappings_.size(); ++i)
        mapped_.emplace(mappings_[i].address, i);
    // A --names entry without glob characters is a name the relay knows, so
    // patterns can reach it; open globs name no particular event.
    for (const std::string &g : globs_) {
        if (!hasGlobCharacters(g))
            known_.push_back({kAddressPrefix + g, openedName(g)});
    }
}

bool AddressRules::permits(const std::string &name) const {
    if (globs_.empty())
        return true;
    for (const std::string &g : globs_) {
        if (wl::input::globMatch(g, name))
            return true;
    }
    return false;
}

std::string AddressRules::mappingProblem() const {
    for (const Mapping &m : mappings_) {
        if (!permits(m.name))
            return m.address + "=" + m.name + ": the name is not among --names";
    }
    return {};
}

Resolution AddressRules::resolve(const std::string &address,
                                 const std::vector<osc::Argument> &arguments,
                                 size_t maxTargets) const {
    Resolution r;
    auto refuse = [&r](std::string why) {
        r.targets.clear();
        r.refusal = std::move(why);
        return r;
    };
    // The two commands that carry the name as a string, for names no
    // address can hold.
    if (address == kSetAddress || address == kResetAddress) {
        const bool set = address == kSetAddress;
        // A set may add the milliseconds to wait for a take: a form that
        // relays older than it refuse, so none sets without confirming.
        const bool confirmed =
            set && arguments.size() == 2 && arguments[1].type == osc::Type::Int32;
        if ((arguments.size() != 1 && !confirmed) ||
            (arguments[0].type != osc::Type::String && arguments[0].type != osc::Type::Symbol))
            return refuse("expects one string argument, the event name");
        Target t{std::get<std::string>(arguments[0].value), set ? Action::Set : Action::Reset};
        if (confirmed) {
            t.confirmMs = std::get<int32_t>(arguments[1].value);
            if (t.confirmMs < 1 || t.confirmMs > channel::kMaxConfirmMs)
                return refuse("a confirmed set waits 1 to " +
                              std::to_string(channel::kMaxConfirmMs) + " ms");
        }
        r.targets.push_back(std::move(t));
        return r;
    }
    Action action = Action::Set;
    std::string why;
    if (!actionOf(arguments, action, why))
        return refuse(why);

    const osc::AddressPattern pattern(address);
    if (!pattern.valid())
        return refuse("malformed address pattern: " + pattern.reason());
    if (!pattern.isLiteral()) {
        for (const Mapping &k : known_) {
            ++r.compared;
            if (!pattern.matches(k.address))
                continue;
            if (r.targets.size() >= maxTargets)
                return refuse("the pattern matches more than " + std::to_string(maxTargets) +
                              " addresses");
            r.targets.push_back({k.name, action, k.trigger});
        }
        if (r.targets.empty())
            return refuse("the pattern matches no known address");
        return r;
    }
    if (const auto m = mapped_.find(address); m != mapped_.end()) {
        r.targets.push_back({mappings_[m->second].name, action, mappings_[m->second].trigger});
        return r;
    }
    const size_t prefix = std::strlen(kAddressPrefix);
    if (address.size() > prefix && address.compare(0, prefix, kAddressPrefix) == 0 &&
        address.find('/', prefix) == std::string::npos) {
        r.targets.push_back({address.substr(prefix), action});
        return r;
    }
    return refuse("unknown address");
}

} // namespace wl::relay

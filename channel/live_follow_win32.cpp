// Following the user's events on Windows, where the session's object
// directory sends no change notifications.
//
// A handle to an event keeps the event in being after its last module has
// closed it (a module that comes next would join the old event, set or not),
// so the follower holds no event handle between looks: it opens an event to
// read its state and closes it at once, as a tool's action does. That costs
// three calls into the system (tens of microseconds under wine), so it reads
// the state again only when there is a reason:
// - the report's `changes` (sets and resets through this version's handles)
//   or `takes` moved;
// - nobody holds the event as an instance (no report, an older module, or
//   its holders gone): then at every look, which also tells when it ended;
// - and once every livenessSeconds for the others (a set by an older tool or
//   another program).
// What it holds is each event's report section: a section is not the event,
// and the report's words are what tell it that something happened. A killed
// host's slots stop counting within livenessSeconds, after which its event is
// read at every look and goes once it has ended.
//
// Events that appear or end: the roster's word (see event_channel_win32.h)
// moves when a module's handle makes an event or a report, or a close ends
// an event; the follower walks the session's objects again when it moved,
// and at least every safetyNetSeconds for older modules and other programs,
// no more often than the listing share allows. Should another object hold
// the roster's name, it walks whenever that share allows.
#include "channel/live_follow.h"

#include "channel/event_channel_win32.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace wl::channel {
namespace {

using namespace win32;

constexpr size_t kPrefixLength = sizeof kNamePrefix - 1;

struct Known {
    Known() = default;
    Known(const Known &) = delete;
    Known &operator=(const Known &) = delete;
    ~Known() { detach(); }
    void detach() {
        if (report != nullptr)
            UnmapViewOfFile(report);
        if (section != nullptr)
            CloseHandle(section);
        report = nullptr;
        section = nullptr;
        held.clear();
        holders = pulsed = continuous = 0;
    }

    std::wstring object; // the event's name
    std::string name;    // the user's
    HANDLE section = nullptr;
    const ReportBlock *report = nullptr;
    bool set = false;
    uint32_t takes = 0, changes = 0; // as the last read of the state found them
    double stateAt = 0;              // the next read of the state, whatever the report says
    double attachAt = 0;             // the next try for a report while there is none
    double scanAt = 0;               // the next read of the claimed slots
    double verifyAt = 0;             // the next check that the holders run
    // The claimed slots (index, process, word) as last verified, and what
    // they came to.
    std::vector<std::pair<uint32_t, uint64_t>> held;
    uint32_t holders = 0, pulsed = 0, continuous = 0;
    uint64_t seen = 0; // the walk that last saw it
};

class Win32Follow final : public LiveFollow {
  public:
    explicit Win32Follow(const FollowLimits &limits) : limits_(limits) {}
    ~Win32Follow() override {
        if (roster_ != nullptr)
            UnmapViewOfFile(roster_);
        if (rosterSection_ != nullptr)
            CloseHandle(rosterSection_);
    }
    Win32Follow(const Win32Follow &) = delete;
    Win32Follow &operator=(const Win32Follow &) = delete;

    bool look(double now, std::vector<LiveEvent> &out) override {
        if (roster_ == nullptr && now >= rosterAt_) {
            roster_ = holdRoster(rosterSection_);
            rosterAt_ = now + limits_.safetyNetSeconds;
            walkWanted_ = true;
        }
        // Read before the walk: a change during it shows at the next look.
        const uint32_t changes =
            roster_ != nullptr ? roster_->changes.load(std::memory_order_acquire) : 0;
        const bool due =
            roster_ == nullptr || changes != rosterSeen_ || walkWanted_ || now >= safetyNetAt_;
        if (due && now >= walkAllowedAt_) {
            rosterSeen_ = changes;
            walk(now);
        }
        readKnown(now);
        give(out);
        return complete_;
    }

    FollowCounts counts() const override { return counts_; }

  private:
    void walk(double now) {
        const auto start = std::chrono::steady_clock::now();
        ++counts_.listings;
        ++walk_;
        walkWanted_ = false;
        bool cut = false;
        const bool complete = forEachEvent([&](const wchar_t *text, size_t chars) {
            ++counts_.checks;
            std::wstring object(text, chars);
            auto k = known_.find(object);
            if (k == known_.end()) {
                if (known_.size() >= kListLimit) {
                    cut = true;
                    return false;
                }
                k = known_
                        .emplace(std::piecewise_construct, std::forward_as_tuple(object),
                                 std::forward_as_tuple())
                        .first;
                Known &known = k->second;
                known.object = std::move(object);
                known.name = narrow(text + kPrefixLength, static_cast<int>(chars - kPrefixLength));
                known.stateAt = now; // read at once
                orderStale_ = true;
            }
            k->second.seen = walk_;
            // A module that made its report moved the roster: look for it.
            if (k->second.report == nullptr)
                k->second.attachAt = now;
            return true;
        });
        for (auto k = known_.begin(); k != known_.end();) {
            if (k->second.seen != walk_ && complete && !cut) {
                k = known_.erase(k);
                orderStale_ = true;
            } else {
                ++k;
            }
        }
        complete_ = complete && !cut;
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        walkAllowedAt_ = now + took / limits_.listingShare;
        safetyNetAt_ = now + limits_.safetyNetSeconds;
    }

    void attach(Known &known) {
        known.detach();
        std::wstring name = known.object;
        for (size_t i = 0; i < kPrefixLength; ++i)
            name[i] = static_cast<unsigned char>(kReportPrefix[i]);
        HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
        if (section == nullptr)
            return;
        if (ReportBlock *report = mapReport(section, false, false)) {
            known.section = section;
            known.report = report;
            known.scanAt = known.verifyAt = 0;
        }
    }

    // The holders, checked when the claimed slots changed or now and then.
    void verify(Known &known, double now) {
        if (now < known.scanAt)
            return;
        known.scanAt = now + limits_.holdersSeconds;
        scan_.clear();
        for (uint32_t i = 0; i < kSlots; ++i) {
            const Slot &slot = known.report->slots[i];
            const uint32_t word = slot.word.load(std::memory_order_acquire);
            if ((word & kHeld) != 0)
                scan_.emplace_back(
                    i, (uint64_t{slot.process.load(std::memory_order_relaxed)} << 32) | word);
        }
        if (scan_ == known.held && now < known.verifyAt)
            return;
        known.verifyAt = now + limits_.livenessSeconds;
        known.held = scan_;
        known.holders = known.pulsed = known.continuous = 0;
        for (const auto &claimed : scan_) {
            if (!holderRuns(known.report->slots[claimed.first],
                            static_cast<uint32_t>(claimed.second >> 32)))
                continue;
            ++known.holders;
            const auto mode = static_cast<HolderMode>(claimed.second & 0xFF);
            known.pulsed += mode == HolderMode::pulsed ? 1 : 0;
            known.continuous += mode == HolderMode::continuous ? 1 : 0;
        }
    }

    void readKnown(double now) {
        for (auto k = known_.begin(); k != known_.end();) {
            Known &known = k->second;
            if (known.report == nullptr && now >= known.attachAt) {
                known.attachAt = now + limits_.livenessSeconds;
                attach(known);
            }
            uint32_t takes = 0, changes = 0;
            if (known.report != nullptr) {
                verify(known, now);
                takes = known.report->takes.load(std::memory_order_acquire);
                changes = known.report->changes.load(std::memory_order_acquire);
            }
            const bool followed = known.report != nullptr && known.holders > 0;
            if (!followed || takes != known.takes || changes != known.changes ||
                now >= known.stateAt) {
                // The words before the state: a set after this read shows
                // at the next look.
                known.takes = takes;
                known.changes = changes;
                known.stateAt = now + limits_.livenessSeconds;
                const HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, known.object.c_str());
                if (event == nullptr && GetLastError() == ERROR_FILE_NOT_FOUND) {
                    k = known_.erase(k);
                    orderStale_ = true;
                    continue;
                }
                // Not ours to read: shown not set, as a listing shows it.
                known.set = event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
                if (event != nullptr)
                    CloseHandle(event);
            }
            ++k;
        }
    }

    void give(std::vector<LiveEvent> &out) {
        if (orderStale_) {
            order_.clear();
            for (const auto &k : known_)
                order_.push_back(&k.second);
            std::sort(order_.begin(), order_.end(),
                      [](const Known *a, const Known *b) { return a->name < b->name; });
            orderStale_ = false;
        }
        out.resize(order_.size());
        for (size_t i = 0; i < order_.size(); ++i) {
            const Known &k = *order_[i];
            LiveEvent &e = out[i];
            e.name = k.name;
            e.set = k.set;
            e.report = Report{};
            if (k.report != nullptr) {
                e.report.known = true;
                e.report.takes = k.report->takes.load(std::memory_order_acquire);
                e.report.calls = k.report->calls.load(std::memory_order_relaxed);
                e.report.holders = k.holders;
                e.report.pulsed = k.pulsed;
                e.report.continuous = k.continuous;
            }
        }
    }

    const FollowLimits limits_;
    HANDLE rosterSection_ = nullptr;
    RosterBlock *roster_ = nullptr;
    uint32_t rosterSeen_ = 0;
    std::map<std::wstring, Known> known_;
    std::vector<const Known *> order_;
    std::vector<std::pair<uint32_t, uint64_t>> scan_;
    bool orderStale_ = true, walkWanted_ = true, complete_ = false;
    uint64_t walk_ = 0;
    double rosterAt_ = -1e300, walkAllowedAt_ = -1e300, safetyNetAt_ = -1e300;
    FollowCounts counts_;
};

} // namespace

std::unique_ptr<LiveFollow> followLive(const FollowLimits &limits) {
    return std::make_unique<Win32Follow>(limits);
}

} // namespace wl::channel

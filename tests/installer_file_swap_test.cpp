// The installer's swap of the programs: every file replaced, or every file as
// it was, whichever step fails.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "installer/file_swap.h"

namespace {

using wl::installer::swapIn;

// Files in memory; operation number `failAt` (counted from 0) fails, and so
// does every rename or removal of a name in `held`.
struct FakeFiles final : wl::installer::Files {
    std::map<std::wstring, std::wstring> content;
    std::set<std::wstring> held;
    int failAt = -1;
    int operations = 0;

    bool fails(const std::wstring &path) { return operations++ == failAt || held.count(path) > 0; }
    bool exists(const std::wstring &path) override { return content.count(path) > 0; }
    bool rename(const std::wstring &from, const std::wstring &to) override {
        if (fails(from) || content.count(from) == 0 || content.count(to) > 0)
            return false;
        content[to] = content[from];
        content.erase(from);
        return true;
    }
    bool remove(const std::wstring &path) override {
        if (fails(path))
            return false;
        return content.erase(path) > 0;
    }
};

const std::vector<std::wstring> targets{L"P\\farcuesend.exe", L"P\\farcuerelay.exe",
                                        L"P\\guide.html", L"M\\farcuein.wlm"};

// An older install (the guide is new in this version, a stale .old lies
// about), with every new file staged.
FakeFiles upgrade() {
    FakeFiles f;
    for (const std::wstring &t : targets) {
        if (t != L"P\\guide.html")
            f.content[t] = L"old";
        f.content[t + L".new"] = L"new";
    }
    f.content[L"P\\farcuesend.exe.old"] = L"stale";
    return f;
}

TEST(InstallerFileSwap, EveryFileOrNoneWhicheverStepFails) {
    FakeFiles clean = upgrade();
    const auto done = swapIn(clean, targets);
    ASSERT_TRUE(done.done);
    const int steps = clean.operations;
    for (const std::wstring &t : targets) {
        EXPECT_EQ(clean.content[t], L"new");
        EXPECT_EQ(clean.content.count(t + L".new") + clean.content.count(t + L".old"), 0u);
    }

    for (int failAt = 0; failAt < steps; ++failAt) {
        SCOPED_TRACE("step " + std::to_string(failAt) + " fails");
        FakeFiles f = upgrade();
        f.failAt = failAt;
        const auto r = swapIn(f, targets);
        if (r.done) {
            // Only the clean-up may fail once all is in place: an old copy left.
            for (const std::wstring &t : targets)
                EXPECT_EQ(f.content[t], L"new");
            EXPECT_EQ(r.leftOver.size(), 1u);
            continue;
        }
        EXPECT_TRUE(r.restored);
        EXPECT_FALSE(r.failed.empty());
        FakeFiles before = upgrade();
        before.content.erase(L"P\\farcuesend.exe.old"); // the stale copy may be gone
        f.content.erase(L"P\\farcuesend.exe.old");
        EXPECT_EQ(f.content, before.content);
    }
}

TEST(InstallerFileSwap, AHeldFileLeavesAllAsItWasAndIsNamed) {
    FakeFiles f = upgrade();
    f.held.insert(L"P\\farcuerelay.exe"); // a running relay
    const auto r = swapIn(f, targets);
    EXPECT_FALSE(r.done);
    EXPECT_EQ(r.failed, L"P\\farcuerelay.exe");
    EXPECT_TRUE(r.restored);
    EXPECT_EQ(f.content[L"P\\farcuesend.exe"], L"old");
    EXPECT_EQ(f.content[L"P\\farcuesend.exe.new"], L"new");
    EXPECT_EQ(f.content[L"P\\farcuerelay.exe"], L"old");
    EXPECT_EQ(f.content.count(L"P\\guide.html"), 0u);

    // A file that cannot come back is said so.
    FakeFiles g = upgrade();
    g.content.erase(L"P\\farcuesend.exe.old");
    g.held.insert(L"M\\farcuein.wlm");
    g.held.insert(L"P\\farcuesend.exe.old");
    const auto stuck = swapIn(g, targets);
    EXPECT_FALSE(stuck.done);
    EXPECT_FALSE(stuck.restored);
}

} // namespace

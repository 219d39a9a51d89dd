// The installer's PATH edits: its folder added once and taken out again,
// every other entry left exactly as it was.
#include <gtest/gtest.h>

#include <string>

#include "installer/path_list.h"

namespace {

using wl::installer::expanded;
using wl::installer::pathHolds;
using wl::installer::pathWith;
using wl::installer::pathWithout;

const std::wstring ours = L"C:\\Users\\Ann\\AppData\\Local\\Programs\\Farcue";

struct Case {
    const char *what;
    std::wstring before;
    std::wstring added;   // pathWith(before, ours)
    std::wstring removed; // pathWithout(before, ours)
};

TEST(InstallerPathList, AddsOnceAndRemovesOnlyItsFolder) {
    const std::wstring other = L"%USERPROFILE%\\AppData\\Local\\Microsoft\\WindowsApps";
    const Case cases[] = {
        {"no PATH yet", L"", ours, L""},
        {"one other entry", other, other + L";" + ours, other},
        {"a trailing separator", other + L";", other + L";" + ours + L";", other + L";"},
        {"ours already, other case and a trailing backslash",
         other + L";c:\\users\\ann\\appdata\\local\\programs\\FARCUE\\;C:\\x",
         other + L";c:\\users\\ann\\appdata\\local\\programs\\FARCUE\\;C:\\x", other + L";C:\\x"},
        {"ours quoted", L"\"" + ours + L"\";C:\\x", L"\"" + ours + L"\";C:\\x", L"C:\\x"},
        {"ours twice, between others", L"C:\\a;" + ours + L";C:\\b;" + ours,
         L"C:\\a;" + ours + L";C:\\b;" + ours, L"C:\\a;C:\\b"},
        {"empty entries of others kept", L"C:\\a;;C:\\b", L"C:\\a;;C:\\b;" + ours, L"C:\\a;;C:\\b"},
        {"a folder that only begins like ours", ours + L"2", ours + L"2;" + ours, ours + L"2"},
        {"ours alone", ours, ours, L""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(pathWith(c.before, ours), c.added);
        EXPECT_EQ(pathWithout(c.before, ours), c.removed);
        // Adding then removing gives back what was there when ours was not.
        if (!pathHolds(c.before, ours)) {
            EXPECT_EQ(pathWithout(pathWith(c.before, ours), ours), c.before);
        }
    }
}

TEST(InstallerPathList, KeepsAPathLongerThanTheInstallersStrings) {
    // NSIS strings hold 1024 characters; a PATH is often longer.
    std::wstring longPath;
    for (int i = 0; i < 400; ++i)
        longPath += L"C:\\Tools\\Folder" + std::to_wstring(i) + L";";
    longPath += L"C:\\Last";
    const std::wstring added = pathWith(longPath, ours);
    EXPECT_EQ(added, longPath + L";" + ours);
    EXPECT_EQ(pathWithout(added, ours), longPath);
}

// A PATH of type REG_EXPAND_SZ may name our folder through a variable; it is
// the same folder, and gets no second entry.
TEST(InstallerPathList, EntriesAreComparedExpanded) {
    const wl::installer::Variables variables = [](const std::wstring &name, std::wstring &value) {
        if (name == L"LOCALAPPDATA" || name == L"localappdata") {
            value = L"C:\\Users\\Ann\\AppData\\Local";
            return true;
        }
        return false;
    };
    const std::wstring through = L"%LOCALAPPDATA%\\Programs\\Farcue";
    const std::wstring path = L"C:\\a;" + through;
    EXPECT_TRUE(pathHolds(path, ours, variables));
    EXPECT_EQ(pathWith(path, ours, variables), path);
    EXPECT_EQ(pathWithout(path, ours, variables), L"C:\\a");
    EXPECT_EQ(pathWith(path, ours), path + L";" + ours); // without expansion: another entry

    const struct {
        std::wstring text, expanded;
    } texts[] = {
        {through, ours},
        {L"%localappdata%\\x", L"C:\\Users\\Ann\\AppData\\Local\\x"},
        {L"%NOPE%\\x", L"%NOPE%\\x"},
        {L"%%LOCALAPPDATA%", L"%%LOCALAPPDATA%"},
        {L"100%", L"100%"},
        {L"%NOPE%LOCALAPPDATA%", L"%NOPE%LOCALAPPDATA%"},
        {L"%NOPE%%LOCALAPPDATA%", L"%NOPE%C:\\Users\\Ann\\AppData\\Local"},
    };
    for (const auto &t : texts)
        EXPECT_EQ(expanded(t.text, variables), t.expanded);
}

} // namespace

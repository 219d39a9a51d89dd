// The setup's options as people, cmd, PowerShell and deployment tools write
// them.
#include <gtest/gtest.h>

#include <string>

#include "installer/setup_options.h"

namespace {

using wl::installer::setupOption;

// The table checks where setupOption finds an option and where its value ends. Names match without
// regard to case, and quotes may wrap the value or the whole option. A value runs up to the blank
// before the next option, so "/S /MODULEDIR=C:\My Host\Modules /LOGON" yields "C:\My
// Host\Modules". A name must stand as a whole word: "/LOGONX" and "x/LOGON" are not "/LOGON". When
// an option appears twice, the later one wins, so the last case gives "C:\B".
TEST(InstallerSetupOptions, UsualAndWholeQuotedForms) {
    struct Case {
        std::wstring parameters, name;
        bool found;
        std::wstring value;
    } cases[] = {
        {L"/S /MODULEDIR=C:\\Host\\Modules", L"/MODULEDIR=", true, L"C:\\Host\\Modules"},
        // A value with blanks runs to the next option.
        {L"/S /MODULEDIR=C:\\My Host\\Modules /LOGON", L"/MODULEDIR=", true,
         L"C:\\My Host\\Modules"},
        {L"/S /MODULEDIR=\"C:\\My Host\\Modules\" /LOGON", L"/MODULEDIR=", true,
         L"C:\\My Host\\Modules"},
        {L"/S \"/MODULEDIR=C:\\My Host\\Modules\" /LOGON", L"/MODULEDIR=", true,
         L"C:\\My Host\\Modules"},
        {L"\"/S\" \"/MODULEDIR=C:\\My Host\\Modules\"", L"/S", true, L""},
        {L"/s /moduledir=C:\\M", L"/MODULEDIR=", true, L"C:\\M"},
        {L"/S \"/RELAYOPTIONS=--port 24695 --http\"", L"/RELAYOPTIONS=", true,
         L"--port 24695 --http"},
        {L"/RELAYOPTIONS=--port 24695 --http /LOGON", L"/RELAYOPTIONS=", true,
         L"--port 24695 --http"},
        {L"/LOGON /RELAYOPTIONS=--port 24695 --http", L"/LOGON", true, L""},
        // Quotes inside the value reach the relay; a slash inside quotes
        // or inside a word begins no option.
        {L"/RELAYOPTIONS=--map-file \"C:\\a /b\\m.map\" --allow 10.0.0.0/8 /LOGON",
         L"/RELAYOPTIONS=", true, L"--map-file \"C:\\a /b\\m.map\" --allow 10.0.0.0/8"},
        {L"/RELAYOPTIONS=\"--port\" \"1\"", L"/RELAYOPTIONS=", true, L"\"--port\" \"1\""},
        {L"\"/D=C:\\My Programs\\Farcue\"", L"/D=", true, L"C:\\My Programs\\Farcue"},
        {L"\"/MODULEDIR=C:\\My Host", L"/MODULEDIR=", true, L"C:\\My Host"},
        {L"/MODULEDIR=", L"/MODULEDIR=", true, L""},
        {L"/LOGONX /S", L"/LOGON", false, L""},
        {L"/S", L"/MODULEDIR=", false, L""},
        {L"", L"/S", false, L""},
        {L"x/LOGON", L"/LOGON", false, L""},
        {L"/MODULEDIR=C:\\A /MODULEDIR=C:\\B", L"/MODULEDIR=", true, L"C:\\B"},
    };
    for (const Case &c : cases) {
        // Each wide character is narrowed one by one, which prints correctly only because every
        // case here is plain ASCII.
        std::string trace;
        for (const wchar_t w : c.parameters)
            trace += static_cast<char>(w);
        SCOPED_TRACE(trace);
        // The value starts as "untouched", but it is checked only when the option is found. The
        // not-found rows therefore pin down only the return value, not whether the output is left
        // alone.
        std::wstring value = L"untouched";
        EXPECT_EQ(setupOption(c.parameters, c.name, value), c.found);
        if (c.found) {
            EXPECT_EQ(value, c.value);
        }
    }
}

} // namespace

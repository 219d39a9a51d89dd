#include "installer/path_list.h"

#include <vector>

namespace wl::installer {
namespace {

std::wstring normalised(std::wstring s) {
    // Spaces around an entry are not part of a folder name that Windows
    // would find, nor the quotes some installers put around one.
    const auto first = s.find_first_not_of(L" \t");
    const auto last = s.find_last_not_of(L" \t");
    s = first == std::wstring::npos ? std::wstring() : s.substr(first, last - first + 1);
    if (s.size() >= 2 && s.front() == L'"' && s.back() == L'"')
        s = s.substr(1, s.size() - 2);
    while (s.size() > 1 && (s.back() == L'\\' || s.back() == L'/'))
        s.pop_back();
    for (wchar_t &c : s) {
        if (c == L'/')
            c = L'\\';
        // Folder names differ in letter case only in ASCII for the purpose
        // here: the installer's own folder is the one compared.
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return s;
}

std::vector<std::wstring> entries(const std::wstring &path) {
    std::vector<std::wstring> out;
    std::wstring::size_type start = 0;
    for (;;) {
        const auto end = path.find(L';', start);
        out.push_back(path.substr(start, end == std::wstring::npos ? end : end - start));
        if (end == std::wstring::npos)
            return out;
        start = end + 1;
    }
}

} // namespace

std::wstring expanded(const std::wstring &text, const Variables &variables) {
    if (!variables)
        return text;
    std::wstring out;
    std::wstring::size_type at = 0;
    for (;;) {
        const auto open = text.find(L'%', at);
        const auto close = open == std::wstring::npos ? open : text.find(L'%', open + 1);
        if (close == std::wstring::npos) {
            out += text.substr(at);
            return out;
        }
        // An unknown %NAME% stays as written, both of its %s with it.
        std::wstring value;
        if (close > open + 1 && variables(text.substr(open + 1, close - open - 1), value))
            out += text.substr(at, open - at) + value;
        else
            out += text.substr(at, close + 1 - at);
        at = close + 1;
    }
}

bool sameFolder(const std::wstring &entry, const std::wstring &folder, const Variables &variables) {
    const std::wstring a = normalised(expanded(entry, variables));
    return !a.empty() && a == normalised(folder);
}

bool pathHolds(const std::wstring &path, const std::wstring &folder, const Variables &variables) {
    for (const std::wstring &e : entries(path))
        if (sameFolder(e, folder, variables))
            return true;
    return false;
}

std::wstring pathWith(const std::wstring &path, const std::wstring &folder,
                      const Variables &variables) {
    if (pathHolds(path, folder, variables))
        return path;
    if (path.empty())
        return folder;
    // A list that ends in a separator keeps ending in one, so that taking
    // the folder out again gives back the very same text.
    if (path.back() == L';')
        return path + folder + L";";
    return path + L";" + folder;
}

std::wstring pathWithout(const std::wstring &path, const std::wstring &folder,
                         const Variables &variables) {
    std::wstring out;
    bool first = true;
    bool removed = false;
    for (const std::wstring &e : entries(path)) {
        if (sameFolder(e, folder, variables)) {
            removed = true;
            continue;
        }
        if (!first)
            out += L';';
        out += e;
        first = false;
    }
    return removed ? out : path;
}

} // namespace wl::installer

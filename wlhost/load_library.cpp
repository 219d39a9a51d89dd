/*
 * Turns a failed Library::open into one error line and an exit status, telling a library that
 * lacks the exports (kExitSymbols) apart from any other failure (kExitLoad). loadOrReport prints
 * that line, while loadLibrary leaves it to the caller.
 */
#include "wlhost/load_library.h"

#include "wlhost/exit_status.h"

#include <cstdio>

namespace wl::host {

std::unique_ptr<wl::standin::Library> loadLibrary(const std::string &path, int &status,
                                                  std::string &line) {
    using wl::standin::Library;
    Library::Stage stage = Library::Stage::Loaded;
    std::string error;
    auto library = Library::open(path, stage, error);
    if (library == nullptr) {
        if (stage == Library::Stage::SymbolsMissing) {
            line = errorLine(path, "not a module library: " + error);
            status = kExitSymbols;
        } else {
            line = errorLine(path, "cannot load: " + error);
            status = kExitLoad;
        }
    }
    // On success, status and line are left as the caller set them.
    return library;
}

std::unique_ptr<wl::standin::Library> loadOrReport(const std::string &path, int &status) {
    std::string line;
    auto library = loadLibrary(path, status, line);
    if (library == nullptr)
        std::fprintf(stderr, "%s\n", line.c_str());
    return library;
}

} // namespace wl::host

#include "wlhost/load_library.h"

#include "wlhost/exit_status.h"

namespace wlhost {

std::unique_ptr<wl::standin::Library> loadOrReport(const std::string &path, int &status) {
    using wl::standin::Library;
    Library::Stage stage = Library::Stage::Loaded;
    std::string error;
    auto library = Library::open(path, stage, error);
    if (library == nullptr) {
        if (stage == Library::Stage::SymbolsMissing) {
            reportError(path, "not a module library: " + error);
            status = kExitSymbols;
        } else {
            reportError(path, "cannot load: " + error);
            status = kExitLoad;
        }
    }
    return library;
}

} // namespace wlhost

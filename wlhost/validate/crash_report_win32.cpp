// Windows: a crash is reported by its exception code alone (the parent reads
// it from the exit code); nothing more is said.
#include "wlhost/validate/crash_report.h"

namespace wl::host::validate::crash {

void install(const wl::subprocess::ReportPipe &, const std::string &) {}
void prepareThread() {}
void enterCall(uint32_t, uint32_t, int32_t, int32_t) {}
void leaveCall() {}
void setWhere(const char *) {}
void setActivity(const char *) {}

} // namespace wl::host::validate::crash

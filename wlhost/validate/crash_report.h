// What a crash in a case's child hit, said on the report pipe just before the
// process dies, so that the parent can tell more than a signal number: a
// read or a write of the page next to a host buffer (and which end), a call
// to address 0, a stack that overflowed; the call into the module that was
// running; a heap fault found just before. The parent still decides that the
// case crashed. One implementation per platform sits behind this interface.
#pragma once

#include <cstdint>
#include <string>

#include "subprocess/subprocess.h"

namespace wl::host::validate::crash {

// Catches the faults of this process from now on: what it says goes to
// `pipe`, each report starting with `linePrefix`.
void install(const wl::subprocess::ReportPipe &pipe, const std::string &linePrefix);
// The calling thread gets room to report a stack overflow of its own.
void prepareThread();

// The call into the module that runs now (a call code of module_watch.h),
// and a few words on where it sits in the case; none once it returned. The
// words must outlive the call. Cheap: made around every call.
void enterCall(uint32_t code, uint32_t instance, int32_t offset, int32_t count);
void leaveCall();
void setWhere(const char *where);
// What the host itself does meanwhile ("reading the texts the module handed
// out", say), or null.
void setActivity(const char *activity);
// setActivity for as long as it lives.
class Activity {
  public:
    explicit Activity(const char *activity) { setActivity(activity); }
    ~Activity() { setActivity(nullptr); }
    Activity(const Activity &) = delete;
    Activity &operator=(const Activity &) = delete;
};

} // namespace wl::host::validate::crash

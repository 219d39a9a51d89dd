// The validation cases, grouped by what they look at. The table in
// case_table.cpp names them.
#pragma once

#include "wlhost/validate/case_support.h"

namespace wlhost::validate {

// The two exports, the instance record, the pin descriptions.
void exportsCase(CaseContext &c);
void recordCase(CaseContext &c);
void pinsCase(CaseContext &c);

// A random plan of input changes at one rate and block size, run once in
// whole blocks and once cut into random slices: the same output both ways.
void processCase(CaseContext &c, float rate, int32_t block);

// Many instances, one after another and side by side.
void instancesInARowCase(CaseContext &c);
void instancesSideBySideCase(CaseContext &c);

// Requests and events outside the contract change nothing.
void unknownRequestsCase(CaseContext &c);
void unknownEventsCase(CaseContext &c);

} // namespace wlhost::validate

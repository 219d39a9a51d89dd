// The validation cases, grouped by what they look at. The table in
// case_table.cpp names them.
#pragma once

#include <cstddef>

#include "wlhost/validate/case_support.h"

namespace wl::host::validate {

// The two exports, the instance record, the pin descriptions; texts handed
// out that must stay readable while the library is loaded.
void exportsCase(CaseContext &c);
void recordCase(CaseContext &c);
void pinsCase(CaseContext &c);
void textsKeptCase(CaseContext &c);

// A random plan of input changes at one rate and block size, run once in
// whole blocks and once cut into random slices: the same output both ways.
void processCase(CaseContext &c, float rate, int32_t block);
// The same for a long plan at a low rate: loud input, then silence for long
// enough that a decay or a growth without bound shows.
void longLowRateCase(CaseContext &c);

// Host buffers against inaccessible pages; the stack of a process call.
void guardPagesCase(CaseContext &c);
void stackCase(CaseContext &c);
// The most stack a process call may use at any block size, and by how much
// it may grow from block 1024 to 32768.
constexpr size_t kStackLimit = 128 * 1024;
constexpr size_t kStackGrowthLimit = 16 * 1024;

// Many instances, one after another and side by side, each of the latter
// also run alone: the same output both ways.
void instancesInARowCase(CaseContext &c);
void instancesSideBySideCase(CaseContext &c);

// What open must do; an instance without a host callback; rate, block size
// and buffer addresses changed after open; requests and events outside the
// contract, which change nothing.
void openCase(CaseContext &c);
void nullCallbackCase(CaseContext &c);
void changesAfterOpenCase(CaseContext &c);
void unknownRequestsCase(CaseContext &c);
void unknownEventsCase(CaseContext &c);

} // namespace wl::host::validate

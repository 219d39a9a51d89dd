// getModuleProperties of every broken library: one module type, `Name`.
#pragma once

#include "hostabi/host_interface.h"

// Defines the exported getModuleProperties with C linkage. Flags are written before the index
// check, so a call with any index fills them, but only index 0 returns 1 with name, id and about
// set. The id is built by literal concatenation, so `Name` must be a string literal: "Pass
// Through" gives the id "WLTEST Pass Through".
#define WLTEST_GET_MODULE_PROPERTIES(Name)                                                         \
    extern "C" WLM_EXPORT int32_t HOST_CALL getModuleProperties(int32_t index,                     \
                                                                ModuleProperties *props) {         \
        props->flags = WL_MODULE_FLAGS;                                                            \
        if (index != 0)                                                                            \
            return 0;                                                                              \
        props->name = Name;                                                                        \
        props->id = "WLTEST " Name;                                                                \
        props->about = "broken on purpose, for the wlhost tests";                                  \
        return 1;                                                                                  \
    }

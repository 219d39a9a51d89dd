// Memory faults of a module's own heap blocks, without sanitizers, in the
// build users run. The interposed allocator (interposers_posix.cpp) sees
// every allocation; once started, it keeps a record of the blocks that
// module code allocates, marked with the instance and the call the host says
// is running. A block the module frees is not given back at once: it is
// filled with a pattern and held for a while, so that a later write into it
// shows (use after free); a second free of it, a free of anything the module
// never allocated, and a free by the wrong function are faults too, and the
// block is not handed to the C library in that case. A host asks after each
// call what went wrong, and after an instance is gone what it left.
//
// Linux only; elsewhere available() is false and nothing is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wl::realtime {

class HeapCheck {
  public:
    static bool available();
    // From now on module code's blocks are recorded. Call it before the
    // library is loaded, so that none of its blocks comes from before.
    static void start();

    // Module code runs from enter() to leave(): what it allocates belongs to
    // `owner` (an instance; 0 for the library itself) and is made in `call`,
    // a number the host chooses to name the call. Only the thread that
    // entered is module code; host code inside (RealtimeCheck::HostCode) is
    // not. With `checkFrees` false its frees are taken as they come: the
    // loader's, which frees what it allocated before, while it runs the
    // library's start-up code.
    static void enter(uint32_t owner, uint32_t call, bool checkFrees = true);
    static void leave();

    struct Fault {
        enum class Kind {
            WriteAfterFree, // the block was written to after it was freed
            DoubleFree,     // freed again (by free, delete or realloc)
            ForeignFree,    // freed something the module never allocated
            WrongRelease,   // freed by a function that does not go with its allocation
        };
        Kind kind;
        size_t size = 0;       // of the block, where known
        uint32_t owner = 0;    // who allocated it
        uint32_t madeIn = 0;   // the call that allocated it
        uint32_t freedIn = 0;  // the call that freed it (first)
        uint32_t seenIn = 0;   // the call in which, or after which, it was found
        const char *made = ""; // the allocating and the releasing function, for WrongRelease
        const char *released = "";
    };
    // Looks at the held blocks for writes (unless told not to: a host that
    // calls often may look only now and then), then hands over every fault
    // found since the last time.
    static std::vector<Fault> takeFaults(bool lookAtHeld = true);
    // The first fault not yet handed over, without taking it: for a signal
    // handler explaining a crash. False when there is none.
    static bool pendingFault(Fault &fault);

    // The blocks of `owner` still allocated.
    struct Left {
        size_t blocks = 0, bytes = 0;
        uint32_t madeIn = 0; // the call that made the first of them
    };
    static Left leftBy(uint32_t owner);
};

} // namespace wl::realtime

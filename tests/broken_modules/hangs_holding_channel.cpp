// Joins a channel under its "Event Name", as Farcue In does, and never
// returns from a process call at sample rates above 100 kHz: whoever ends it
// finds its channel file still there.
#include "channel/event_channel.h"
#include "tests/broken_modules/broken_module.h"

namespace {

class HangsHoldingChannel : public wl::test::BrokenModuleBase {
  public:
    using BrokenModuleBase::BrokenModuleBase;
    ~HangsHoldingChannel() override { wl::channel::close(channel); }

    bool describePin(int32_t index, PinDescriptor *d) override {
        if (index != 3)
            return BrokenModuleBase::describePin(index, d);
        *d = PinDescriptor{&name, WL_DIR_INPUT, WL_TYPE_TEXT, "Event Name", "EVENT", nullptr, 0, 0};
        return true;
    }
    void onPinStatusChange(wl::Pin &pin) override {
        if (pin.index != 3)
            return;
        char objectName[wl::channel::kNameCapacity];
        wl::channel::makeChannelName(name, objectName);
        wl::channel::close(channel);
        channel = wl::channel::createOrJoin(objectName);
    }

  protected:
    void run(int32_t offset, int32_t count) override {
        volatile bool forever = rate > 100000.0f;
        while (forever) {
        }
        BrokenModuleBase::run(offset, count);
    }

  private:
    const char *name = nullptr;
    wl::channel::ChannelHandle channel = nullptr;
};

} // namespace

WLTEST_BROKEN_EXPORTS(HangsHoldingChannel, "Hangs Holding Channel")

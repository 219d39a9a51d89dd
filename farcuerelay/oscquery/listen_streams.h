// OSCQuery's WebSocket side apart from the sockets: what each client listens
// to, and what the relay's watch tells them. A client sends
//   {"COMMAND":"LISTEN","DATA":"/farcue/GO"}   the node's values from now on
//   {"COMMAND":"IGNORE","DATA":"/farcue/GO"}   no more of them
// and gets, as the watch sees the events:
//   a binary message: OSC /farcue/GO ,i 1|0     a listened node's value (also
//                                               at once on LISTEN)
//   {"COMMAND":"PATH_ADDED","DATA":{node}}      an event came (the node's JSON)
//   {"COMMAND":"PATH_REMOVED","DATA":"/farcue/GO"}   an event went
//   {"COMMAND":"PATH_CHANGED","DATA":"/farcue/GO"}   its description changed
//                                               (holders, mode): ask again
// A path listened to stays listened to while its event is gone, so a host
// that reloads its patch does not cost a client its LISTEN.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "farcuerelay/live/live_watch.h"
#include "farcuerelay/oscquery/address_space.h"

namespace wl::relay {

// Where the clients' messages go; the server implements it.
class ClientTransport {
  public:
    virtual ~ClientTransport() = default;
    // One WebSocket message: binary (an OSC packet) or text (JSON). A client
    // closed meanwhile (for not reading) is closed here too, by
    // ListenStreams::close.
    virtual void toClient(uint64_t client, bool binary, const std::string &bytes) = 0;
};

class ListenStreams final : public WatchListener {
  public:
    // Listens to `watch` until it goes; shows what `space` shows.
    ListenStreams(LiveWatch &watch, const AddressSpace &space, ClientTransport &transport);
    ~ListenStreams() override;
    ListenStreams(const ListenStreams &) = delete;
    ListenStreams &operator=(const ListenStreams &) = delete;

    void open(uint64_t client);
    void close(uint64_t client);
    size_t size() const { return clients_.size(); }

    // A client's text message; false with why when it is no command this
    // understands or goes over the client's bounds (nothing is done then).
    bool command(uint64_t client, const std::string &text, std::string &why);

    // Watched while any client is connected.
    bool watching() const override { return !clients_.empty(); }
    void changed(const std::vector<WatchChange> &changes, double now) override;

  private:
    struct Client {
        std::set<std::string> paths;
        size_t bytes = 0;
    };
    // What a node's description is made of, to tell when it changed.
    struct Shown {
        bool known = false;
        uint32_t holders = 0, pulsed = 0, continuous = 0;
        bool operator!=(const Shown &o) const {
            return known != o.known || holders != o.holders || pulsed != o.pulsed ||
                   continuous != o.continuous;
        }
    };
    static Shown shapeOf(const channel::Report &r) {
        return Shown{r.known, r.holders, r.pulsed, r.continuous};
    }
    void toAll(const std::string &text);
    void value(const std::string &name, bool set, const uint64_t *only);
    // The nodes as the last look left them.
    void catchUp();

    LiveWatch &watch_;
    const AddressSpace &space_;
    ClientTransport &transport_;
    std::map<uint64_t, Client> clients_;
    std::map<std::string, Shown> shown_; // the nodes the clients know of
};

} // namespace wl::relay

#include "farcuerelay/announce/announcer.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <asio.hpp>

#include "text/readable_text.h"

// Avahi's client runs on a thread of its own (its threaded poll): its
// callbacks come there, with the poll's lock held, and hand their lines to
// the relay's thread. Calls from the relay's thread take the lock.
namespace wl::relay {

struct Announcer::Impl {
    Impl(asio::io_context &context, Told t) : io(context), told(std::move(t)) {}

    asio::io_context &io;
    Told told;
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    Announcement wanted; // its name moves on after a collision

    void tell(std::string line, bool announced) {
        asio::post(io, [told = told, line = std::move(line), announced] {
            if (told)
                told(line, announced);
        });
    }

    std::string named() const { return text::quotedText(wanted.name); }

    static void clientChanged(AvahiClient *c, AvahiClientState state, void *self) {
        static_cast<Impl *>(self)->clientChanged(c, state);
    }
    static void groupChanged(AvahiEntryGroup *g, AvahiEntryGroupState state, void *self) {
        static_cast<Impl *>(self)->groupChanged(g, state);
    }

    // (Also called inside avahi_client_new, before `client` is set: the
    // client is the one given.)
    void clientChanged(AvahiClient *c, AvahiClientState state) {
        switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            publish(c);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The host's own name changes: announced again once it runs.
            if (group != nullptr)
                avahi_entry_group_reset(group);
            break;
        case AVAHI_CLIENT_FAILURE:
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                tell("Zeroconf: avahi-daemon stopped; the relay is announced again once it runs",
                     false);
                // A client that lost the daemon stays lost: a new one waits
                // for it, made on the relay's thread (not inside this call).
                asio::post(io, [this] { reconnect(); });
            } else {
                tell(std::string("Zeroconf: not announced: ") +
                         avahi_strerror(avahi_client_errno(c)),
                     false);
            }
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        }
    }

    void groupChanged(AvahiEntryGroup *g, AvahiEntryGroupState state) {
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            tell("Zeroconf: announced as " + named() + ": " + servicesText(wanted), true);
            break;
        case AVAHI_ENTRY_GROUP_COLLISION:
            rename();
            publish(avahi_entry_group_get_client(g));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            tell(std::string("Zeroconf: announcing failed: ") +
                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))),
                 false);
            break;
        case AVAHI_ENTRY_GROUP_UNCOMMITED:
        case AVAHI_ENTRY_GROUP_REGISTERING:
            break;
        }
    }

    // Another service on the network has the name: the next one Avahi
    // proposes ("NAME #2").
    void rename() {
        char *next = avahi_alternative_service_name(wanted.name.c_str());
        const std::string before = named();
        if (next != nullptr) {
            wanted.name = next;
            avahi_free(next);
        }
        tell("Zeroconf: " + before + " is taken on the network; announcing as " + named(), false);
        if (group != nullptr)
            avahi_entry_group_reset(group);
    }

    void publish(AvahiClient *c) {
        if (group == nullptr)
            group = avahi_entry_group_new(c, &Impl::groupChanged, this);
        if (group == nullptr) {
            tell(std::string("Zeroconf: not announced: ") + avahi_strerror(avahi_client_errno(c)),
                 false);
            return;
        }
        if (!avahi_entry_group_is_empty(group))
            return;
        for (int attempt = 0; attempt < 10; ++attempt) {
            int error = AVAHI_OK;
            for (const Service &s : wanted.services) {
                AvahiStringList *txt = nullptr;
                for (const std::string &item : s.txt)
                    txt = avahi_string_list_add(txt, item.c_str());
                error = avahi_entry_group_add_service_strlst(
                    group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                    wanted.name.c_str(), s.type.c_str(), nullptr, nullptr, s.port, txt);
                avahi_string_list_free(txt);
                if (error != AVAHI_OK)
                    break;
            }
            if (error == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (error == AVAHI_OK)
                error = avahi_entry_group_commit(group);
            if (error != AVAHI_OK)
                tell(std::string("Zeroconf: announcing failed: ") + avahi_strerror(error), false);
            return;
        }
    }

    void reconnect() {
        avahi_threaded_poll_lock(poll);
        if (client != nullptr)
            avahi_client_free(client); // and its group
        group = nullptr;
        int error = AVAHI_OK;
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL,
                                  &Impl::clientChanged, this, &error);
        if (client == nullptr)
            tell(std::string("Zeroconf: not announced: ") + avahi_strerror(error), false);
        avahi_threaded_poll_unlock(poll);
    }
};

Announcer::Announcer(asio::io_context &io, Told told)
    : impl_(std::make_unique<Impl>(io, std::move(told))) {}

Announcer::~Announcer() {
    if (impl_->poll == nullptr)
        return;
    // The thread ends first: nothing runs a callback while the client goes,
    // which withdraws what it announced.
    avahi_threaded_poll_stop(impl_->poll);
    if (impl_->client != nullptr)
        avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
}

Announcer::Start Announcer::start(const Announcement &announcement, std::string &why) {
    Impl &i = *impl_;
    i.wanted = announcement;
    i.poll = avahi_threaded_poll_new();
    if (i.poll == nullptr) {
        why = "Avahi's client cannot start a thread";
        return Start::Unavailable;
    }
    int error = AVAHI_OK;
    // Waits for a daemon that is not running yet, where the system bus is.
    i.client = avahi_client_new(avahi_threaded_poll_get(i.poll), AVAHI_CLIENT_NO_FAIL,
                                &Impl::clientChanged, &i, &error);
    if (i.client == nullptr) {
        avahi_threaded_poll_free(i.poll);
        i.poll = nullptr;
        why = std::string("avahi-daemon cannot be reached (") + avahi_strerror(error) + ")";
        return Start::Unavailable;
    }
    const bool waiting = avahi_client_get_state(i.client) == AVAHI_CLIENT_CONNECTING;
    if (avahi_threaded_poll_start(i.poll) < 0) {
        avahi_client_free(i.client);
        i.client = nullptr;
        avahi_threaded_poll_free(i.poll);
        i.poll = nullptr;
        why = "Avahi's client cannot start a thread";
        return Start::Unavailable;
    }
    if (waiting) {
        why = "avahi-daemon is not running";
        return Start::Waiting;
    }
    return Start::Announcing;
}

} // namespace wl::relay

// A source's request to be closed that comes while the server holds its
// page (TWAIN states 6 and 7: its user closed the source's dialog, or the
// device gave up) is written to the server as it comes, from the thread the
// source said it on. Never before the ready notification of the batch, and
// never for a start that ended in a close request of its own.
#pragma once

#include <functional>
#include <memory>

#include "bytes.h"
#include "page_start.h"
#include "platform/platform.h"

namespace orvan::refproxy {

class CloseRelay {
public:
    CloseRelay();
    CloseRelay(CloseRelay&&) = default;
    CloseRelay& operator=(CloseRelay&&) = default;

    // For the source (Source::WatchCloseRequest): any thread, any time; a
    // request heard while the relay is not armed is dropped, one heard
    // while it is held goes out when it opens.
    std::function<void()> Handler() const;
    // A batch starts: message is its close-request notification, writer
    // where it goes. Held until Open.
    void Arm(Bytes message, MessageWriter writer);
    // The ready notification is out: from now on a request is written.
    void Open();
    // Open, for the thread that writes the ready notification.
    std::function<void()> Opener() const;
    // The batch ended, the source was disabled, or the channel closes.
    void Disarm();

private:
    struct Shared {
        platform::Lock lock;
        bool lockReady = false;
        Bytes message;
        MessageWriter writer;
        bool armed = false;
        bool open = false;
        bool heard = false;    // the source asked while armed
        bool written = false;  // the notification went out
        ~Shared();
    };
    static void WriteIfDue(Shared* s);  // lock held
    static void OpenShared(Shared* s);

    std::shared_ptr<Shared> s_;
};

}  // namespace orvan::refproxy

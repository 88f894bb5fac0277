// The open connections of the server, by client address. A client address may hold only
// its share of the connections, and when the server (or that share) is full, a new
// connection takes the slot of the oldest one that has no request in progress, so that
// connections held open by one client never lock out another (as nginx reuses idle
// connections and OpenSSH limits unauthenticated ones per source). A terminal socket of a
// signed-in client leaves the table: the terminal cap bounds those, and a browser with
// many terminals open keeps its address's share for its other requests. Loop thread only.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <string>

namespace http {

struct ConnectionLimits {
    std::size_t total = 256;
    std::size_t per_address = 128;
};

class ConnectionTable {
public:
    // One admitted connection; it leaves the table when the Slot is destroyed.
    class Slot {
    public:
        Slot(ConnectionTable& table, std::string address, int descriptor);
        ~Slot();
        Slot(Slot const&) = delete;
        Slot& operator=(Slot const&) = delete;

        // Between a complete request header and the end of its answer (and for the whole
        // life of a WebSocket), a connection is busy and is never closed to make room.
        void set_busy(bool busy) { busy_ = busy; }
        // The connection became a terminal socket that its guard let in: it no longer
        // counts against its address's share or the total, and is never closed for room.
        void leave_table();
        std::string const& address() const { return address_; }

    private:
        friend class ConnectionTable;
        ConnectionTable& table_;
        std::string address_;
        int descriptor_;
        bool busy_ = false;
        bool in_table_ = true;
    };

    explicit ConnectionTable(ConnectionLimits limits = {}) : limits_(limits) { }

    // A slot for a new connection from `address` (without port) on `descriptor`, after
    // closing the oldest idle connection where the limits demand it; nullptr when every
    // connection that would have to go is busy.
    std::unique_ptr<Slot> admit(std::string const& address, int descriptor);

    std::size_t size() const { return slots_.size(); }

private:
    // Shuts the oldest idle connection down (its coroutine ends on its next read); false
    // when none of those that match is idle.
    template <class Matches> bool evict_oldest_idle(Matches matches);

    ConnectionLimits limits_;
    std::list<Slot*> slots_;  // oldest first
};

}  // namespace http

// The open connections of the server, by client address. A client address may hold only
// its share of the connections, and when the server (or that share) is full, a new
// connection takes the slot of the oldest one that has no request in progress, so that
// connections held open by one client never lock out another (as nginx reuses idle
// connections and OpenSSH limits unauthenticated ones per source). A connection only a
// moment old has not had the time to send its request (a page that opens many terminals
// at once): beyond the share, such ones are let in while the server has room, and those of
// them still idle after the grace are closed (sweep()). A terminal socket of a
// signed-in client leaves the table: the terminal cap bounds those, and a browser with
// many terminals open keeps its address's share for its other requests. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>

namespace http {

struct ConnectionLimits {
    std::size_t total = 256;
    std::size_t per_address = 128;
    std::chrono::milliseconds grace{2000};  // for a new connection to begin its request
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
        std::chrono::steady_clock::time_point admitted_at_ = std::chrono::steady_clock::now();
        bool busy_ = false;
        bool in_table_ = true;
    };

    explicit ConnectionTable(ConnectionLimits limits = {}) : limits_(limits) { }

    // A slot for a new connection from `address` (without port) on `descriptor`, after
    // closing the oldest idle connection where the limits demand it; nullptr when every
    // connection that would have to go is busy.
    std::unique_ptr<Slot> admit(std::string const& address, int descriptor);

    // Closes the idle connections beyond their address's share that are past the grace,
    // oldest first; gives when the next of those left will be, if any.
    std::optional<std::chrono::steady_clock::time_point> sweep();

    std::size_t size() const { return slots_.size(); }

private:
    // Shuts the oldest idle connection down (its coroutine ends on its next read); false
    // when none of those that match is idle.
    template <class Matches> bool evict_oldest_idle(Matches matches);
    // Shuts the connection down and takes it out of the table; the slot after it.
    std::list<Slot*>::iterator close_for_room(std::list<Slot*>::iterator slot);

    ConnectionLimits limits_;
    std::list<Slot*> slots_;  // oldest first
};

}  // namespace http

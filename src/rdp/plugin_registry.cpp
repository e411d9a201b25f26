/*
 * Keeps a list of live connections behind one mutex and finds them by init handle, open handle or
 * id. A connection is registered first and marked later, once it has an open handle. The list
 * holds bare pointers that the searches dereference, so a connection must be unregistered before
 * it is destroyed.
 */
#include "plugin_registry.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "connection.h"

namespace orvan::rdp {

namespace {

struct Entry {
    Connection* connection;
    // False until RegisterOpenHandle, so that ConnectionByOpenHandle does not match a connection
    // by a handle it has not been given yet.
    bool hasOpenHandle;
};

std::mutex& RegistryLock() {
    static std::mutex lock;
    return lock;
}
std::vector<Entry>& Entries() {
    static std::vector<Entry> entries;
    return entries;
}
std::atomic<std::uint32_t> g_nextId{1};

}  // namespace

std::uint32_t NextConnectionId() { return g_nextId.fetch_add(1); }

void RegisterConnection(Connection* connection) {
    std::lock_guard<std::mutex> g(RegistryLock());
    Entries().push_back(Entry{connection, false});
}

void RegisterOpenHandle(Connection* connection) {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (Entry& e : Entries())
        if (e.connection == connection) e.hasOpenHandle = true;
}

void UnregisterConnection(Connection* connection) {
    std::lock_guard<std::mutex> g(RegistryLock());
    auto& all = Entries();
    all.erase(std::remove_if(all.begin(), all.end(), [connection](const Entry& e) { return e.connection == connection; }),
              all.end());
}

Connection* ConnectionByInitHandle(void* initHandle) {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (Entry& e : Entries())
        if (e.connection->api().initHandle == initHandle) return e.connection;
    return nullptr;
}

Connection* ConnectionByOpenHandle(std::uint32_t openHandle) {
    std::lock_guard<std::mutex> g(RegistryLock());
    for (Entry& e : Entries())
        if (e.hasOpenHandle && e.connection->openHandle() == openHandle) return e.connection;
    return nullptr;
}

std::int32_t ORVAN_CDECL AccessRequestFromDriver(std::uint32_t context, std::uint32_t code) {
    if (code != ACCESS_REQUEST_CODE) return 0;
    // Held while OnAccessRequest runs: the mutex is not recursive, so that method must not call
    // back into this registry, and UnregisterConnection waits until it has returned.
    std::lock_guard<std::mutex> g(RegistryLock());
    for (Entry& e : Entries())
        if (e.connection->id() == context) e.connection->OnAccessRequest();
    return 0;
}

}  // namespace orvan::rdp

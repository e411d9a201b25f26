// An installed plug-in as Remote Desktop Connection finds it: the path in
// Software\Microsoft\Terminal Server Client\Default\AddIns\orvan, value Name,
// of the current user or else of the machine (the registry view of this
// program's bitness, as a client of that bitness reads it). The plug-in is
// loaded into the client stand-in and one page is scanned through it, the
// driver and proxy that lie where the installer put them; the proxy serves
// its virtual scanner from settings written under the given work folder.
//   installed_plugin_session <work folder>
// Exit 0: the page arrived intact. 1: it did not. 2: no plug-in registered.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client_stand_in.h"
#include "protocol/twain_message.h"
#include "simulator/page_checker.h"
#include "simulator/proxy_settings.h"
#include "simulator/scan_session.h"
#include "simulator/server_channel.h"

using namespace orvan;
using namespace orvan::host;

namespace {

constexpr char kAddInKey[] = "Software\\Microsoft\\Terminal Server Client\\Default\\AddIns\\orvan";

std::string RegisteredPlugin(HKEY hive) {
    char value[MAX_PATH] = {};
    DWORD size = sizeof value;
    if (RegGetValueA(hive, kAddInKey, "Name", RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS) return {};
    return value;
}

bool WriteText(const std::string& path, const char* text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fputs(text, f);
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: installed_plugin_session <work folder>\n");
        return 1;
    }
    const std::string work = std::string(argv[1]) + "\\";
    std::string plugin = RegisteredPlugin(HKEY_CURRENT_USER);
    const char* hive = "HKCU";
    if (plugin.empty()) {
        plugin = RegisteredPlugin(HKEY_LOCAL_MACHINE);
        hive = "HKLM";
    }
    if (plugin.empty()) {
        std::printf("no plug-in registered under HKCU or HKLM\\%s\n", kAddInKey);
        return 2;
    }
    std::printf("plug-in %s (%s)\n", plugin.c_str(), hive);

    // The installed settings ask the user, whom no one plays here: allow.
    const std::string conf = work + "orvan-rdp.conf";
    if (!WriteText(conf, "access = allow\n")) {
        std::printf("cannot write %s\n", conf.c_str());
        return 1;
    }
    SetEnvironment("ORVAN_RDP_CONFIG", conf.c_str());
    SetEnvironment("ORVAN_RDP_LOG", (work + "orvan-rdp.log").c_str());
    ProxySettings proxy;
    proxy.sources = {"virtual"};
    std::string error;
    if (!InstallProxySettings(work, proxy, &error)) {
        std::printf("cannot write the proxy's settings: %s\n", error.c_str());
        return 1;
    }

    rdptest::ClientStandIn client;
    if (!client.Load(plugin, false, &error)) {
        std::printf("the plug-in did not load: %s\n", error.c_str());
        return 1;
    }
    client.Connect();
    ServerChannel server(client);
    Capabilities requested, offered;
    // A guard only: under wine the first window look-up of a prefix may start its desktop.
    if (!server.Bind(requested, &offered, 60000000)) {
        std::printf("the channel did not bind\n");
        return 1;
    }
    ScanOptions options;
    options.dpi = 75;
    options.writeFiles = false;
    PageChecker checker(1);
    SessionEvents events;
    ScanSession session(1, options, server, events, &checker);
    session.Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!session.Done() && std::chrono::steady_clock::now() < until) {
        server.Poll();
        checker.DeliverFinished();
        while (server.HasMessage()) {
            ReceivedMessage m = server.TakeMessage();
            if (m.payload.size() >= PAYLOAD_HEAD_SIZE && PayloadSubchannel(m.payload.data()) == session.subchannel())
                session.OnMessage(std::move(m));
        }
    }
    client.Terminate();
    if (!session.Done()) {
        std::printf("the session did not end: %s\n", session.WaitingFor().c_str());
        return 1;
    }
    bool intact = !session.Failed() && session.pages().size() == 1;
    for (const PageResult& p : session.pages()) intact = intact && p.digestOk && p.contentOk;
    std::printf("%s\n", intact ? "the page arrived intact" : ("the page did not arrive intact: " + session.error()).c_str());
    return intact ? 0 : 1;
}

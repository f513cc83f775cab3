// quv-signing-service: the reference signing service.
//
//   quv-signing-service --config FILE [--listen HOST:PORT] [--port-file FILE]
//                       [--max-lifetime SECONDS]
//   quv-signing-service --check-config FILE
//   quv-signing-service audit-verify FILE...
//
// Port 0 picks a free port; --port-file receives the bound port once the
// service accepts connections. SIGINT or SIGTERM stop it; --max-lifetime
// stops it after that many seconds whatever happens. SIGHUP reopens the audit
// log and reloads the configuration.

#include "audit.h"
#include "service_config.h"
#include "signing_service.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> reloadRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }
extern "C" void onHangUp(int) { reloadRequested = true; }

bool splitListen(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    const std::string portText = text.substr(colon + 1);
    if (portText.empty() || portText.size() > 5 ||
        portText.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    port = std::stoi(portText);
    return port <= 65535;
}

}  // namespace

int main(int argc, char** argv) {
    // --- operations: audit-verify and --check-config, file modes ---
    if (argc >= 2 && std::string(argv[1]) == "audit-verify") {
        if (argc < 3) {
            std::cerr << "usage: quv-signing-service audit-verify FILE...  (oldest file first)\n";
            return 2;
        }
        std::string report;
        const int result =
            quv_service::verifyAuditFiles(std::vector<std::string>(argv + 2, argv + argc), report);
        (result == 0 ? std::cout : std::cerr) << report;
        return result;
    }
    // Files the service creates (audit log, port file) are for its own user
    // only, whatever the umask; the audit log may grant its group read access.
    ::umask(::umask(0) | 077);
    // A file-size limit makes an audit write fail (and the request refused)
    // instead of killing the process.
    std::signal(SIGXFSZ, SIG_IGN);
    // --- end of operations ---

    CLI::App app{"Reference signing service: HTTPS with client certificates"};
    std::string configPath;
    std::string checkPath;
    std::string listen = "127.0.0.1:8443";
    std::string portFile;
    unsigned maxLifetime = 0;
    app.add_option("--config", configPath, "service configuration file (JSON)");
    app.add_option("--check-config", checkPath,
                   "check this configuration file (keys, CRL, TLS identity) and exit: 0 valid, 1 not");
    app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free one");
    app.add_option("--port-file", portFile, "file that receives the bound port");
    app.add_option("--max-lifetime", maxLifetime, "stop after this many seconds (0: never)");
    CLI11_PARSE(app, argc, argv);

    // --- operations: --check-config ---
    if (!checkPath.empty()) {
        std::string error;
        if (!quv_service::checkServiceConfig(checkPath, error)) {
            std::cerr << "quv-signing-service: " << checkPath << ": " << error << '\n';
            return 1;
        }
        std::cout << "quv-signing-service: " << checkPath << ": valid\n";
        return 0;
    }
    if (configPath.empty()) {
        std::cerr << "quv-signing-service: --config FILE is required\n";
        return 2;
    }
    // --- end of operations ---

    std::string host;
    int port = 0;
    if (!splitListen(listen, host, port)) {
        std::cerr << "quv-signing-service: --listen wants HOST:PORT\n";
        return 2;
    }
    quv_service::ServiceConfig config;
    std::string error;
    if (!quv_service::loadServiceConfig(configPath, config, error)) {
        std::cerr << "quv-signing-service: " << configPath << ": " << error << '\n';
        return 1;
    }
    quv_service::SigningService service(std::move(config), configPath);
    if (!service.init(error)) {
        std::cerr << "quv-signing-service: " << error << '\n';
        return 1;
    }
    const int bound = service.bind(host, port);
    if (bound <= 0) {
        std::cerr << "quv-signing-service: cannot listen on " << listen << '\n';
        return 1;
    }

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onHangUp);
    std::thread watcher([&service, maxLifetime] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxLifetime);
        while (!stopRequested && (maxLifetime == 0 || std::chrono::steady_clock::now() < deadline)) {
            // --- operations: SIGHUP reopens the audit log, reloads the configuration ---
            if (reloadRequested.exchange(false)) {
                std::string message;
                service.reload(message);
                std::cerr << "quv-signing-service: " << message << std::endl;
            }
            // --- end of operations ---
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        service.stop();
    });

    std::cout << "quv-signing-service: listening on " << host << ':' << bound << std::endl;
    if (!portFile.empty()) {
        // Written under a temporary name and renamed, so that a reader never
        // sees a partial number.
        const std::string temporary = portFile + ".tmp";
        {
            std::ofstream out(temporary, std::ios::trunc);
            out << bound << '\n';
        }
        std::rename(temporary.c_str(), portFile.c_str());
    }
    const bool served = service.run();
    stopRequested = true;
    watcher.join();
    return served || stopRequested ? 0 : 1;
}

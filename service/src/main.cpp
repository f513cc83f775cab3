// quv-signing-service: the reference signing service.
//
//   quv-signing-service --config FILE [--listen HOST:PORT] [--port-file FILE]
//                       [--max-lifetime SECONDS]
//
// Port 0 picks a free port; --port-file receives the bound port once the
// service accepts connections. SIGINT or SIGTERM stop it; --max-lifetime
// stops it after that many seconds whatever happens.

#include "service_config.h"
#include "signing_service.h"

#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

namespace {

std::atomic<bool> stopRequested{false};

extern "C" void onSignal(int) { stopRequested = true; }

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
    CLI::App app{"Reference signing service: HTTPS with client certificates"};
    std::string configPath;
    std::string listen = "127.0.0.1:8443";
    std::string portFile;
    unsigned maxLifetime = 0;
    app.add_option("--config", configPath, "service configuration file (JSON)")->required();
    app.add_option("--listen", listen, "HOST:PORT to listen on; port 0 picks a free one");
    app.add_option("--port-file", portFile, "file that receives the bound port");
    app.add_option("--max-lifetime", maxLifetime, "stop after this many seconds (0: never)");
    CLI11_PARSE(app, argc, argv);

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
    quv_service::SigningService service(std::move(config));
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
    std::thread watcher([&service, maxLifetime] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(maxLifetime);
        while (!stopRequested && (maxLifetime == 0 || std::chrono::steady_clock::now() < deadline)) {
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

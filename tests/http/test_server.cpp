// A small server for the end-to-end client tests and the load benchmark: a fixed 100-byte reply
// under /fixed and the request body echoed under /echo, on 127.0.0.1. Prints "listening on
// 127.0.0.1:<port>" once it listens and ends on SIGINT or SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.hpp"
#include "platform/process/process.hpp"

namespace {

namespace http = platform::http;

const std::string kFixedReply = std::string(99, 'x') + "\n";

struct Options {
    std::string port = "0";
    std::size_t threads = 0;
};

Options parseArguments(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        if (name == "--port") {
            options.port = argv[i + 1];
        } else if (name == "--threads") {
            options.threads = std::strtoul(argv[i + 1], nullptr, 10);
        }
    }
    return options;
}

// Lets one process hold as many connections as the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void registerRoutes(http::ServeMux& mux) {
    mux.Register("/fixed", [](http::ResponseWriter& writer, const http::Request&) {
        writer.Write(kFixedReply);
    });
    mux.Register("/echo", [](http::ResponseWriter& writer, const http::Request& request) {
        writer.Header().Set("Content-Type", "application/octet-stream");
        writer.Write(request.Body());
    });
}

}  // namespace

int main(int argc, char** argv) {
    platform::process::InstallUncaughtPolicy();
    raiseDescriptorLimit();
    const Options options = parseArguments(argc, argv);

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    http::ServeMux mux;
    registerRoutes(mux);
    http::Server server({.addr = "127.0.0.1:" + options.port,
                         .handler = mux.AsHandler(),
                         .threads = options.threads});
    if (const platform::Error error = server.Listen()) {
        platform::process::WriteStderr(*error + "\n");
        return 1;
    }
    platform::process::WriteStdout(fmt::format("listening on 127.0.0.1:{}\n", server.Port()));

    std::thread watcher = platform::process::Spawn([&] {
        int received = 0;
        sigwait(&signals, &received);
        server.Close();
    });
    const platform::Error error = server.Serve();
    watcher.join();
    if (error) {
        platform::process::WriteStderr(*error + "\n");
        return 1;
    }
    return 0;
}

// pelx-demo, behind `./dev demo [FILE]`: pelx-camera streams to pelx-viewer across two NATs on a lossy,
// slow internet that it makes in a private network, or on one LAN, and it says whether every frame arrived
// intact. ./dev check runs it on the LAN with a camera of another architecture under an emulator.
// One thread: the camera and the viewer are programs of their own, each on its host.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "node.h"
#include "private_network.h"
#include "world.h"

namespace demo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage = R"(Usage: pelx-demo [--lan] [--camera COMMAND] [FILE]

Makes an internet in a private network, with the stand-in servers and two sites behind port-restricted
NATs, 40 ms of round trip between them and 5% loss each way. pelx-camera logs in at one site and
pelx-viewer connects from the other; the camera streams over DTLS for some seconds, made-up frames that
carry their number and digest, or FILE, an H.264 Annex B file, and the viewer checks each frame. It ends
by saying whether every frame arrived intact, and exits with 0 only then.

  --lan            the viewer on the camera's LAN, with neither loss nor delay; the session must take
                   the LAN path
  --camera COMMAND runs the camera as COMMAND, words split at blanks, such as an emulator with its
                   options and another build's pelx-camera
)";

constexpr int kUsageError = 2;
constexpr auto kStreamSeconds = 10;
constexpr auto kShowEvery = 200ms;
/// The viewer's status line changes every second while it runs, so this long a silence means a hang.
constexpr auto kViewerSilence = 60s;
constexpr const char* kReceived = "received.h264";

/// Each packet passes both sites' links: 10 ms on each gives the round trip of 40 ms, and loss on one
/// of them alone gives 5% each way.
constexpr lab::Impairment kCameraLink{.loss = 0.05, .delay = 10ms};
constexpr lab::Impairment kViewerLink{.delay = 10ms};

/// Shows on standard error what a program has written since the last look, each line after its name. A
/// status line that the viewer keeps rewriting stays one line, until another program has something to say.
class Echo {
public:
    Echo(lab::Program& program, const char* name) : program_(program), name_(name) {}

    /// Whether there was anything new.
    bool show() {
        const std::string all = program_.output();
        if (shown_ == all.size()) return false;
        if (lineOpen_ != nullptr && lineOpen_ != this) std::fputc('\n', stderr);
        for (; shown_ < all.size(); ++shown_) {
            const char c = all[shown_];
            if (atLineStart_ && c != '\r' && c != '\n') std::fprintf(stderr, "%s: ", name_);
            std::fputc(c, stderr);
            atLineStart_ = c == '\n' || c == '\r';
        }
        lineOpen_ = all.back() == '\n' ? nullptr : this;
        std::fflush(stderr);
        return true;
    }

private:
    /// The program whose line the cursor is on.
    static inline Echo* lineOpen_ = nullptr;

    lab::Program& program_;
    const char* name_;
    size_t shown_ = 0;
    bool atLineStart_ = true;
};

/// A password for this run alone, as the camera and the viewer find it in their environment.
std::string makePassword() {
    std::random_device random;
    std::string password = "demo-";
    for (int i = 0; i < 4; ++i) password += std::to_string(random());
    return password;
}

bool sameBytes(const std::filesystem::path& one, const std::filesystem::path& other) {
    std::ifstream a(one, std::ios::binary);
    std::ifstream b(other, std::ios::binary);
    return a && b && std::equal(std::istreambuf_iterator<char>(a), {}, std::istreambuf_iterator<char>(b), {});
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> found;
    std::istringstream stream(text);
    for (std::string word; stream >> word;) found.push_back(word);
    return found;
}

struct Options {
    bool lan = false;
    std::vector<std::string> camera{PELX_CAMERA_PROGRAM};
    std::string file;
};

/// Nothing when the arguments are wrong.
std::optional<Options> parse(const std::vector<std::string>& arguments) {
    Options options;
    for (size_t at = 0; at < arguments.size(); ++at) {
        const std::string& argument = arguments[at];
        if (argument == "--lan") {
            options.lan = true;
        } else if (argument == "--camera" && at + 1 < arguments.size() && !words(arguments[at + 1]).empty()) {
            options.camera = words(arguments[++at]);
        } else if (!argument.starts_with("-") && options.file.empty()) {
            options.file = std::filesystem::absolute(argument).string();
        } else {
            return std::nullopt;
        }
    }
    return options;
}

int run(const std::vector<std::string>& arguments) {
    const bool help = arguments.size() == 1 && arguments[0] == "--help";
    const std::optional<Options> options = help ? std::nullopt : parse(arguments);
    if (!options) {
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? EXIT_SUCCESS : kUsageError;
    }
    const std::string& file = options->file;
    setenv("PELX_PASSWORD", makePassword().c_str(), 1);
    setenv("PELX_AUTH_KEY", lab::kKey, 1);

    lab::World world(options->lan ? lab::WorldOptions{}
                                  : lab::WorldOptions{.deviceLink = kCameraLink, .clientLink = kViewerLink});
    const lab::Host viewerHost = options->lan ? world.deviceSite.addHost() : world.client;
    std::vector<std::string> cameraCommand = options->camera;
    cameraCommand.insert(cameraCommand.end(), {"--seconds", std::to_string(kStreamSeconds), lab::kUid});
    if (!file.empty()) cameraCommand.push_back(file);
    lab::Program camera(world.device, cameraCommand);
    Echo cameraEcho(camera, "camera");
    camera.waitForLine("waiting for a viewer");
    cameraEcho.show();

    lab::Program viewer(viewerHost, {PELX_VIEWER_PROGRAM, lab::kUid, kReceived});
    Echo viewerEcho(viewer, "viewer");
    for (auto heard = std::chrono::steady_clock::now(); viewer.running();) {
        cameraEcho.show();
        if (viewerEcho.show()) heard = std::chrono::steady_clock::now();
        if (std::chrono::steady_clock::now() - heard > kViewerSilence) {
            throw std::runtime_error("the viewer has said nothing for a minute");
        }
        std::this_thread::sleep_for(kShowEvery);
    }
    const int viewerStatus = viewer.join();
    const int cameraStatus = camera.join();
    cameraEcho.show();
    viewerEcho.show();

    const bool sameFile = file.empty() || sameBytes(file, kReceived);
    // The status line begins with the path, after a carriage return.
    const bool rightPath = !options->lan || viewer.output().find("\rLAN ") != std::string::npos;
    if (!rightPath) std::puts("demo: the session did not take the LAN path");
    if (viewerStatus == 0 && cameraStatus == 0 && sameFile && rightPath) {
        std::puts(file.empty()
                      ? "demo: every frame arrived intact"
                      : "demo: every frame arrived intact, and the stream is the file byte for byte");
        return EXIT_SUCCESS;
    }
    std::printf("demo: NOT every frame arrived intact (viewer %d, camera %d%s)\n", viewerStatus, cameraStatus,
                sameFile ? "" : ", the stream differs from the file");
    return EXIT_FAILURE;
}

}  // namespace
}  // namespace demo

int main(int argc, char** argv) {
    try {
        lab::enterPrivateNetwork(argv);
        return demo::run({argv + 1, argv + argc});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelx-demo: %s\n", error.what());
        return EXIT_FAILURE;
    }
}

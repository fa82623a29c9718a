// pelx-demo, behind `./dev demo [FILE]`: pelx-camera streams to pelx-viewer across two NATs on a lossy,
// slow internet that it makes in a private network, and it says whether every frame arrived intact.
// One thread: the camera and the viewer are programs of their own, each on its host.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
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

constexpr const char* kUsage = R"(Usage: pelx-demo [FILE]

Makes an internet in a private network, with the stand-in servers and two sites behind port-restricted
NATs, 40 ms of round trip between them and 5% loss each way. pelx-camera logs in at one site and
pelx-viewer connects from the other; the camera streams over DTLS for some seconds, made-up frames that
carry their number and digest, or FILE, an H.264 Annex B file, and the viewer checks each frame. It ends
by saying whether every frame arrived intact, and exits with 0 only then.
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

int run(const std::vector<std::string>& arguments) {
    if (arguments.size() > 1 || (!arguments.empty() && arguments[0].starts_with("-"))) {
        std::fputs(kUsage, arguments.size() == 1 && arguments[0] == "--help" ? stdout : stderr);
        return arguments.size() == 1 && arguments[0] == "--help" ? EXIT_SUCCESS : kUsageError;
    }
    const std::string file = arguments.empty() ? "" : std::filesystem::absolute(arguments[0]).string();
    setenv("PELX_PASSWORD", makePassword().c_str(), 1);
    setenv("PELX_AUTH_KEY", lab::kKey, 1);

    lab::World world({.deviceLink = kCameraLink, .clientLink = kViewerLink});
    std::vector<std::string> cameraCommand{PELX_CAMERA_PROGRAM, "--seconds", std::to_string(kStreamSeconds),
                                           lab::kUid};
    if (!file.empty()) cameraCommand.push_back(file);
    lab::Program camera(world.device, cameraCommand);
    Echo cameraEcho(camera, "camera");
    camera.waitForLine("waiting for a viewer");
    cameraEcho.show();

    lab::Program viewer(world.client, {PELX_VIEWER_PROGRAM, lab::kUid, kReceived});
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
    if (viewerStatus == 0 && cameraStatus == 0 && sameFile) {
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

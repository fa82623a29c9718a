// The script viewer of the samples, run by Node, against the native camera across two NATs.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "node.h"
#include "program.h"
#include "world.h"

namespace {

constexpr char kPassword[] = "script viewer";
constexpr char kAuthKey[] = "k3y0f8ch";

class ScriptViewer : public testing::Test {
protected:
    void SetUp() override {
        setenv("PELX_PASSWORD", kPassword, 1);
        setenv("PELX_AUTH_KEY", kAuthKey, 1);
        setenv("PELX_LIBRARY", PELX_LIBRARY_FILE, 1);
    }
    void TearDown() override {
        unsetenv("PELX_PASSWORD");
        unsetenv("PELX_AUTH_KEY");
    }
};

TEST_F(ScriptViewer, LogsInOverDtlsReceivesEveryFrameIntactAndAnswersTheEndOfStream) {
    lab::World world;
    lab::Program camera(world.device,
                        {PELX_CAMERA_PROGRAM, "--seconds", "2", "--fps", "25", "--kbps", "800", lab::kUid});
    camera.waitForLine("waiting for a viewer");
    lab::Program viewer(world.client, {PELX_NODE, PELX_SAMPLES "/script-viewer.js", lab::kUid});
    const int viewerExit = viewer.join();
    const int cameraExit = camera.join();
    ASSERT_EQ(viewerExit, 0) << viewer.output() << camera.output();
    ASSERT_EQ(cameraExit, 0) << camera.output();
    EXPECT_NE(viewer.output().find("logged in, security 1, resend 1"), std::string::npos) << viewer.output();
    EXPECT_NE(viewer.output().find("damaged 0"), std::string::npos) << viewer.output();
    // The camera prints what the viewer said it got, which must be every frame sent.
    const std::string said = camera.output();
    const size_t sent = said.find("sent ");
    ASSERT_NE(sent, std::string::npos) << said;
    const std::string count = said.substr(sent + 5, said.find(' ', sent + 5) - sent - 5);
    EXPECT_NE(said.find("the viewer got " + count + " of them intact"), std::string::npos) << said;
    EXPECT_NE(viewer.output().find("intact " + count + " damaged 0 of " + count), std::string::npos)
        << viewer.output();
    // The buffer's share in use, asked of the live index before each take, lies within 0 to 1, and is above
    // 0 before some frame that was then taken.
    const std::string& seen = viewer.output();
    const size_t before = seen.find("buffer in use before ");
    ASSERT_NE(before, std::string::npos) << seen;
    EXPECT_GT(std::stoi(seen.substr(before + 21)), 0) << seen;
    EXPECT_NE(seen.find("out of range 0 times"), std::string::npos) << seen;
}

}  // namespace

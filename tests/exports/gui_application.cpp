// The exporters' test program runs without a display: its Qt GUI application, which the PDF writer
// needs, is on the offscreen platform. (The window tests, which share the exporters' readers,
// bring their own application on a private X server.)
#include <QGuiApplication>

#include <memory>

#include <gtest/gtest.h>

namespace {

class GuiApplication : public ::testing::Environment {
public:
    void SetUp() override {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "tindrel_exports_tests";
        static char* argv[] = {name, nullptr};
        application_ = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override { application_.reset(); }

private:
    std::unique_ptr<QGuiApplication> application_;
};

const auto* const gui = ::testing::AddGlobalTestEnvironment(new GuiApplication);

}  // namespace

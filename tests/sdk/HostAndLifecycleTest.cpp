/*
 * Tests how the SDK picks the view controller to present on, read through PyxSDKManagerAccess, and
 * that forwarded application lifecycle calls each log one line and give their answer. The
 * HostViewControllerTest fixture starts with no game window. Each test builds its own windows at
 * chosen levels with the window helper, which adds them to the application in creation order.
 */
#include <gtest/gtest.h>

#include "lomvex/PyxSDKManager.h"
#include "sdk/ManagerAccess.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

test::EnvironmentOptions noGameWindow() {
    test::EnvironmentOptions options;
    options.gameWindow = false;
    return options;
}

struct HostViewControllerTest : ::testing::Test {
    test::TestEnvironment env{noGameWindow()};
    Application& app = env.context().application();
    std::shared_ptr<PyxSDKManager> sdk = PyxSDKManager::sharedInstance();

    // Builds a phone-sized window at the given level, with a root controller only when one is
    // given, and adds it to the application without making it key.
    std::shared_ptr<Window> window(double level, std::shared_ptr<ViewController> root) {
        auto w = std::make_shared<Window>(makeRect(0, 0, 390, 844));
        w->setWindowLevel(level);
        if (root) w->setRootViewController(root);
        app.addWindow(w);
        return w;
    }
};

TEST_F(HostViewControllerTest, TheKeyWindowsBackmostSubviewsControllerIsTheHost) {
    auto root = ViewController::create();
    auto key = window(UIWindowLevelNormal, root);
    // With nothing in front of the root's view, both getCurrentViewController and vc answer with
    // the key window's root.
    app.makeKeyAndVisible(key);
    EXPECT_EQ(PyxSDKManagerAccess::getCurrentViewController(*sdk), root);
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), root);

    // A plain view at the back: the window's root controller answers instead.
    key->insertSubview(std::make_shared<View>(), 0);
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), root);

    // Another controller's view at the back is found through its next responder.
    auto presented = ViewController::create();
    key->insertSubview(presented->view(), 0);
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), presented);

    // The stored value is never used by the getter.
    PyxSDKManagerAccess::setVc(*sdk, ViewController::create());
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), presented);
}

TEST_F(HostViewControllerTest, AKeyWindowAboveTheNormalLevelDefersToTheFirstNormalWindow) {
    auto alertRoot = ViewController::create();
    auto alert = window(UIWindowLevelAlert, alertRoot);
    auto empty = window(UIWindowLevelStatusBar, nullptr);
    auto gameRoot = ViewController::create();
    window(UIWindowLevelNormal, gameRoot);
    window(UIWindowLevelNormal, ViewController::create());
    // The key window is at alert level, so the search moves to the first normal-level window in
    // the order the windows were added. The root-less status-bar window and the second normal
    // window are passed over.
    app.makeKeyAndVisible(alert);
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), gameRoot);

    // With no normal-level window the key window itself is searched.
    test::TestEnvironment alone{noGameWindow()};
    auto& lonely = alone.context().application();
    auto only = std::make_shared<Window>(makeRect(0, 0, 10, 10));
    only->setWindowLevel(UIWindowLevelAlert);
    auto onlyRoot = ViewController::create();
    only->setRootViewController(onlyRoot);
    lonely.makeKeyAndVisible(only);
    // The shared instance now answers from the second environment, where the lone alert window's
    // root is found.
    EXPECT_EQ(PyxSDKManagerAccess::vc(*PyxSDKManager::sharedInstance()), onlyRoot);
}

TEST_F(HostViewControllerTest, AWindowWithoutSubviewsOrNoKeyWindowGivesNoController) {
    // No window has been made key yet, so there is no controller.
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), nullptr);
    auto bare = window(UIWindowLevelNormal, nullptr);
    app.makeKeyAndVisible(bare);
    // A key window with neither a root controller nor subviews also gives null.
    EXPECT_EQ(PyxSDKManagerAccess::vc(*sdk), nullptr);
}

TEST(Lifecycle, ForwardedCallsLogTheirLineAndAnswer) {
    test::TestEnvironment env;
    auto sdk = PyxSDKManager::sharedInstance();
    Application* app = &env.context().application();
    auto window = env.gameWindow();

    // Each forwarded call logs one "PyxSDK test" line, in the order the calls were made; the
    // launch call answers true.
    EXPECT_TRUE(sdk->didFinishLaunchingWithOptions(app, Json::object()));
    sdk->applicationWillResignActive(app);
    sdk->applicationDidEnterBackground(app);
    sdk->applicationWillEnterForeground(app);
    sdk->applicationDidBecomeActive(app);
    sdk->applicationWillTerminate(app);
    EXPECT_EQ(env.logLines(), (std::vector<std::string>{
                                  "PyxSDK test didFinishLaunchingWithOptions",
                                  "PyxSDK test applicationWillResignActive",
                                  "PyxSDK test applicationDidEnterBackground",
                                  "PyxSDK test applicationWillEnterForeground",
                                  "PyxSDK test applicationDidBecomeActive",
                                  "PyxSDK test applicationWillTerminate",
                              }));
    // Clears the log so the orientation call's single line can be checked alone.
    env.clearLog();
    // A mask of real orientations (portrait, upside down, both landscapes).
    EXPECT_EQ(sdk->supportedInterfaceOrientationsForWindow(app, window.get()), 30u);
    EXPECT_EQ(env.logLines(), std::vector<std::string>{
                                  "PyxSDK test 横竖屏方向 application = " + app->description() +
                                  ", window = " + describeObject("Window", window.get())});
    EXPECT_TRUE(sdk->handleOpenURL(app, "pyxsdk://back"));
    EXPECT_TRUE(sdk->openURL(app, "pyxsdk://back", Json::object()));
    EXPECT_TRUE(sdk->openURL(app, "pyxsdk://back", "com.alipay", nullptr));
}

}  // namespace
}  // namespace lomvex

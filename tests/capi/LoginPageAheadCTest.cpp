// The login page loaded ahead, asked for through the C interface: the game's page handler
// hears the login page loaded before lomvex_sdk_login, and only when the game asked.
#include <gtest/gtest.h>

#include <lomvex/Json.h>
#include <lomvex/Log.h>
#include <lomvex/lomvex_c.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Sandbox.h"
#include "platform/foundation/PropertyList.h"
#include "support/TestEnvironment.h"

namespace lomvex {
namespace {

struct Seen {
    std::vector<std::string> pages;  // the pages loaded, in order
    int initialised = 0;
    int logins = 0;
};

TEST(CLoginPageAhead, TheLoginPageLoadsBeforeTheLoginOnlyWhenTheGameAsks) {
    // Passing a null device is checked before any backend or device exists, so the error result
    // needs no setup at all.
    EXPECT_EQ(lomvex_device_set_login_page_ahead(nullptr, 1), LOMVEX_ERROR_NULL_ARGUMENT);
    sandbox::Sandbox backend;
    ASSERT_TRUE(backend.start());
    // The sink that drops every line keeps SDK logging out of the test output; the returned
    // previous sink is put back after both passes.
    auto previousSink = setLogSink([](const std::string&) {});
    // The same flow runs twice, first with the page loaded ahead off (0) and then on (1), so the
    // expected page count before login equals `ahead`.
    for (const int ahead : {0, 1}) {
        test::TemporaryDirectory root;
        const std::string bundle = root.path() + "/Game.app";
        std::filesystem::create_directories(bundle);
        std::ofstream(bundle + "/Info.plist") << serializePropertyList(
            {{"PyxConfig", {{"AppId", "10001"}, {"domain", backend.baseUrl()}}}}, PlistFormat::Xml);
        lomvex_device* device =
            lomvex_device_create(bundle.c_str(), (root.path() + "/data").c_str(), 0);
        ASSERT_NE(device, nullptr) << lomvex_last_error();
        // A fresh Seen each pass, so page and callback counts from the first pass never leak into
        // the second.
        Seen seen;
        // Only page_loaded is set; the third member stays null, so calls from the page are not
        // heard here.
        const lomvex_page_handler pages{
            &seen, [](void* s, const char* url) { static_cast<Seen*>(s)->pages.push_back(url); },
            nullptr};
        ASSERT_EQ(lomvex_device_set_page_handler(device, &pages), LOMVEX_OK);
        ASSERT_EQ(lomvex_device_set_login_page_ahead(device, ahead), LOMVEX_OK);
        lomvex_sdk* sdk = lomvex_sdk_shared(device);
        // Main-run-loop delivery makes the delegate fire while the device runs its loop, with no
        // explicit draining of callbacks.
        ASSERT_EQ(lomvex_sdk_set_callback_delivery(sdk, LOMVEX_CALLBACKS_MAIN_RUN_LOOP), LOMVEX_OK);
        lomvex_delegate delegate{};
        delegate.user_data = &seen;
        delegate.on_init_success = [](void* s) { ++static_cast<Seen*>(s)->initialised; };
        delegate.on_login_success = [](void* s, const char*) { ++static_cast<Seen*>(s)->logins; };
        ASSERT_EQ(lomvex_sdk_init(sdk, &delegate), LOMVEX_OK);
        auto runUntil = [&](int (*done)(void*)) {
            return lomvex_device_run_until(device, done, &seen, 20);
        };
        ASSERT_EQ(runUntil([](void* s) { return static_cast<Seen*>(s)->initialised; }), LOMVEX_OK);
        // The extra 0.2 of running gives a load made ahead time to arrive, so with ahead 0 an
        // empty list means no load and not merely an early check.
        ASSERT_EQ(lomvex_device_run_for(device, 0.2), LOMVEX_OK);
        const std::string login = backend.baseUrl() + "/sdktools/login.aspx";
        ASSERT_EQ(seen.pages.size(), size_t(ahead)) << ahead;
        // rfind(login, 0) == 0 is a prefix test: the loaded URL starts with the login page and may
        // carry a query after it.
        if (ahead) EXPECT_EQ(seen.pages[0].rfind(login, 0), 0u);

        ASSERT_EQ(lomvex_sdk_login(sdk), LOMVEX_OK);
        // With ahead 1 the list is already non-empty and this returns at once; with ahead 0 it
        // waits for the page that lomvex_sdk_login loads.
        ASSERT_EQ(runUntil([](void* s) { return int(!static_cast<Seen*>(s)->pages.empty()); }),
                  LOMVEX_OK);
        // params is itself a dumped JSON string inside the body, not a nested object.
        const std::string body =
            Json{{"methodName", "sdk_login_success"}, {"params", Json{{"uid", "u-1"}}.dump()}}
                .dump();
        ASSERT_EQ(lomvex_device_post_to_page(device, login.c_str(), body.c_str()), LOMVEX_OK);
        ASSERT_EQ(runUntil([](void* s) { return static_cast<Seen*>(s)->logins; }), LOMVEX_OK);
        // One page either way: the one loaded ahead is the one shown.
        EXPECT_EQ(seen.pages.size(), 1u) << ahead;
        EXPECT_EQ(seen.logins, 1) << ahead;
        lomvex_device_destroy(device);
    }
    setLogSink(std::move(previousSink));
}

}  // namespace
}  // namespace lomvex
